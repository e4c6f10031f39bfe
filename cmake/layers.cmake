# The library in layers, one static library per layer, each linking the layers
# it may use:
#
#   qnpublic    the public header (api/qnapi32.h), which every layer may use
#   qnplatform  platform/   the stand-ins of the maker's libraries
#   qnbase      base/       runtime services          uses qnplatform
#   qndevice    device/     devices                   uses qnbase
#   qnengine    engine/     recording engine          uses qndevice
#   qnfs        fs/         what the file systems share (the time value)
#                                                     uses qnbase
#   qnfs_iso    fs/iso/     ISO 9660 and Joliet       uses qnengine qnfs
#   qnfs_udf    fs/udf/     UDF                       uses qnengine qnfs
#   qnvolume    volume/     volumes                   uses qnfs_iso qnfs_udf
#   qnvcd       vcd/        Video CD authoring        uses qnvolume
#   qndvd       dvd/        DVD-Video authoring       uses qnvolume
#   qnapi       api/        the exports               uses qnvcd qndvd
#
# A target sees the headers of the layers it links and no others: each layer's
# headers are reached through a folder of links of its own in the build tree
# (never through the source tree), so an include of a layer that is not linked
# (a layer above, or beside) fails to compile. Each layer also compiles all its
# headers in one file, so that a header of a layer that includes a layer above
# fails too, even when only higher layers use that header.
#
# A layer's sources are every .cpp of its folder that is target-neutral or of
# this target (name_posix.cpp or name_win32.cpp): adding a file needs no edit.

set(QN_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)

# Links the headers of `folder` into the include root of `layer`, as <folder>/<name>.h.
function(qn_layer_link_headers layer folder out_headers)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.h)
  set(linked "")
  file(MAKE_DIRECTORY ${QN_LAYER_ROOT}/${layer}/${folder})
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    file(CREATE_LINK ${header} ${QN_LAYER_ROOT}/${layer}/${folder}/${name} SYMBOLIC)
    if(NOT name MATCHES "_(posix|win32)\\.h$" OR name MATCHES "_${QN_TARGET_SUFFIX}\\.h$")
      list(APPEND linked ${folder}/${name})
    endif()
  endforeach()
  set(${out_headers} ${linked} PARENT_SCOPE)
endfunction()

# qn_add_layer(name FOLDERS folder... [HEADER_FOLDERS folder...] USES layer...)
function(qn_add_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "FOLDERS;HEADER_FOLDERS;USES")
  file(REMOVE_RECURSE ${QN_LAYER_ROOT}/${name})   # links of headers that are gone
  set(sources "")
  set(headers "")
  foreach(folder ${LAYER_FOLDERS} ${LAYER_HEADER_FOLDERS})
    qn_layer_link_headers(${name} ${folder} folder_headers)
    list(APPEND headers ${folder_headers})
  endforeach()
  foreach(folder ${LAYER_FOLDERS})
    file(GLOB folder_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
    foreach(src ${folder_sources})
      if(src MATCHES "_(posix|win32)\\.cpp$" AND NOT src MATCHES "_${QN_TARGET_SUFFIX}\\.cpp$")
        continue()
      endif()
      if(src MATCHES "/dll_entry_")   # the load hooks go into the shared library only
        continue()
      endif()
      list(APPEND sources ${src})
    endforeach()
  endforeach()

  # Every header of the layer in one file, compiled with the layer's own view.
  set(check_text "// Generated: the headers of ${name}, compiled with what ${name} may see.\n")
  foreach(header ${headers})
    string(APPEND check_text "#include \"${header}\"\n")
  endforeach()
  set(check ${QN_LAYER_ROOT}/${name}_headers.cpp)
  file(WRITE ${check}.new "${check_text}")
  configure_file(${check}.new ${check} COPYONLY)   # rewritten only when it changes

  add_library(${name} STATIC ${sources} ${check})
  target_include_directories(${name} PUBLIC ${QN_LAYER_ROOT}/${name})
  target_link_libraries(${name} PUBLIC ${LAYER_USES})
  target_compile_options(${name} PRIVATE ${QN_WARNINGS} $<$<COMPILE_LANGUAGE:CXX>:${QN_CXX_ONLY_FLAGS}>)
endfunction()

# The public header and what every compilation of the library shares.
file(REMOVE_RECURSE ${QN_LAYER_ROOT}/qnpublic)
file(MAKE_DIRECTORY ${QN_LAYER_ROOT}/qnpublic)
file(CREATE_LINK ${CMAKE_SOURCE_DIR}/api/qnapi32.h ${QN_LAYER_ROOT}/qnpublic/qnapi32.h SYMBOLIC)
add_library(qnpublic INTERFACE)
target_include_directories(qnpublic INTERFACE ${QN_LAYER_ROOT}/qnpublic)
target_compile_definitions(qnpublic INTERFACE QNAPI_BUILD)
if(WIN32)
  target_compile_definitions(qnpublic INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601 UNICODE_NOT_DEFAULT)
  target_link_libraries(qnpublic INTERFACE advapi32 user32 kernel32)
else()
  find_package(Threads REQUIRED)
  target_link_libraries(qnpublic INTERFACE Threads::Threads rt ${CMAKE_DL_LIBS})
endif()

qn_add_layer(qnplatform FOLDERS platform HEADER_FOLDERS platform/decoder USES qnpublic)
qn_add_layer(qnbase FOLDERS base USES qnplatform)
qn_add_layer(qndevice FOLDERS device USES qnbase)
qn_add_layer(qnengine FOLDERS engine USES qndevice)
qn_add_layer(qnfs FOLDERS fs USES qnbase)
qn_add_layer(qnfs_iso FOLDERS fs/iso USES qnengine qnfs)
qn_add_layer(qnfs_udf FOLDERS fs/udf USES qnengine qnfs)
qn_add_layer(qnvolume FOLDERS volume USES qnfs_iso qnfs_udf)
qn_add_layer(qnvcd FOLDERS vcd USES qnvolume)
qn_add_layer(qndvd FOLDERS dvd USES qnvolume)
qn_add_layer(qnapi FOLDERS api USES qnvcd qndvd)

# The layers from the top, lowest last: the shared library takes each whole.
set(QN_LAYERS qnapi qnvcd qndvd qnvolume qnfs_udf qnfs_iso qnfs qnengine qndevice qnbase qnplatform)

# The whole library for the tests, benchmarks and fuzz targets, which link it
# directly so that they reach its inner classes.
add_library(qncore INTERFACE)
target_link_libraries(qncore INTERFACE qnapi)
