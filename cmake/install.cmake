# Installing the library for applications: the public header, the library
# (Linux: libqnapi32.so.8.0.179 with its links libqnapi32.so.8 and
# libqnapi32.so, and the audio decoder module beside it; Windows:
# QNAPI32.DLL, its import library QNAPI32.LIB and the module definition file),
# a pkg-config file and a CMake package configuration that gives the imported
# target TarvoQuillon::qnapi32.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QN_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/TarvoQuillon)

install(FILES ${CMAKE_SOURCE_DIR}/api/qnapi32.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

if(WIN32)
  install(TARGETS qnapi32 RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${QN_IMPORT_LIB} ${CMAKE_SOURCE_DIR}/api/qnapi32.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  set(QN_PC_LIBS "\${libdir}/QNAPI32.LIB")
  set(QN_CONFIG_LOCATION "\${_qn_prefix}/${CMAKE_INSTALL_BINDIR}/QNAPI32.DLL")
  set(QN_CONFIG_LINKING "IMPORTED_IMPLIB \"\${_qn_prefix}/${CMAKE_INSTALL_LIBDIR}/QNAPI32.LIB\"")
else()
  install(TARGETS qnapi32 LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The library loads its decoder module from its own folder.
  if(TARGET qndec)
    install(TARGETS qndec LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
  set(QN_PC_LIBS "-L\${libdir} -lqnapi32")
  set(QN_CONFIG_LOCATION "\${_qn_prefix}/${CMAKE_INSTALL_LIBDIR}/libqnapi32.so.${PROJECT_VERSION}")
  set(QN_CONFIG_LINKING "IMPORTED_SONAME libqnapi32.so.${PROJECT_VERSION_MAJOR}")
endif()

# Both files find the prefix from where they lie, so that an installed tree can move.
file(RELATIVE_PATH QN_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
file(RELATIVE_PATH QN_PACKAGE_TO_PREFIX "/${QN_PACKAGE_DIR}" "/")
string(REGEX REPLACE "/$" "" QN_PC_TO_PREFIX "${QN_PC_TO_PREFIX}")
string(REGEX REPLACE "/$" "" QN_PACKAGE_TO_PREFIX "${QN_PACKAGE_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/qnapi32.pc.in ${CMAKE_BINARY_DIR}/qnapi32.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/qnapi32.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

configure_file(${CMAKE_SOURCE_DIR}/cmake/TarvoQuillonConfig.cmake.in
               ${CMAKE_BINARY_DIR}/TarvoQuillonConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/TarvoQuillonConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/TarvoQuillonConfig.cmake ${CMAKE_BINARY_DIR}/TarvoQuillonConfigVersion.cmake
        DESTINATION ${QN_PACKAGE_DIR})
