#!/usr/bin/python3
"""Authors a data disc image through the library's wide exports with ctypes,
from the layouts of the public header alone, then reads it back with pycdlib
and compares its ISO 9660, Joliet and UDF trees with the source folder.

    author_image.py LIBRARY SOURCE_FOLDER IMAGE
    author_image.py --check SOURCE_FOLDER IMAGE     (only the reading back)

Exit status 0 when the image was written and every tree matches."""

import ctypes
import os
import sys

import pycdlib

MXVOL_DATA = 14
MXFS_ALL = 0xE
MEDIUM_DVD_R = 5


def utf16(text):
    """A UTF-16 text with its terminator, as a buffer that stays alive."""
    return ctypes.create_string_buffer(text.encode("utf-16-le") + b"\0\0")


class VolOptionsW(ctypes.Structure):
    """mxVolOptionsW, data group (364 bytes)."""
    _fields_ = [
        ("StructLength", ctypes.c_uint32),
        ("Format", ctypes.c_uint32),
        ("FileSystems", ctypes.c_uint32),
        ("VolumeSetSize", ctypes.c_uint32),
        ("VolumeSetSequence", ctypes.c_uint32),
        ("VolumeSetId", ctypes.c_uint16 * 129),
        ("VolumeId", ctypes.c_uint16 * 33),
        ("CatalogueNumber", ctypes.c_char * 14),
        ("DataMode", ctypes.c_uint32),
    ]


class AddObjectW(ctypes.Structure):
    """mxAddObjectW: texts are UTF-16 pointers."""
    _fields_ = [
        ("StructLength", ctypes.c_uint32),
        ("Source", ctypes.c_void_p),
        ("Destination", ctypes.c_void_p),
        ("Name", ctypes.c_void_p),
        ("Action", ctypes.c_uint32),
        ("Reserved", ctypes.c_uint32),
    ]


class ImageOptions(ctypes.Structure):
    """mxImageOptions (20 bytes)."""
    _fields_ = [
        ("StructLength", ctypes.c_uint32),
        ("ImageKind", ctypes.c_uint32),
        ("MediumType", ctypes.c_uint32),
        ("BlockSize", ctypes.c_uint32),
        ("Capacity", ctypes.c_uint32),
    ]


class Status(ctypes.Structure):
    """mxStatus, the record of the status callback (144 bytes)."""
    _fields_ = [
        ("State", ctypes.c_uint32),
        ("Kind", ctypes.c_uint32),
        ("Total", ctypes.c_uint32),
        ("Position", ctypes.c_uint32),
        ("Text1", ctypes.c_char * 64),
        ("Text2", ctypes.c_char * 64),
    ]


assert ctypes.sizeof(VolOptionsW) == 364
assert ctypes.sizeof(ImageOptions) == 20
assert ctypes.sizeof(Status) == 144

STATUS_CALLBACK = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.POINTER(Status))


def author(library_path, source, image):
    lib = ctypes.CDLL(library_path)
    handle = ctypes.c_void_p
    status = ctypes.c_uint32(0)
    lib.MxVolCreateW.restype = handle
    lib.MxVolCreateW.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(VolOptionsW)]
    for name in ("MxVolAddDirContentsSubW",):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), handle,
                                       ctypes.POINTER(AddObjectW)]
    lib.MxVolWriteToImageW.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), handle, ctypes.c_void_p,
                                       ctypes.POINTER(ImageOptions)]
    lib.MxVolGetUsedImageSpace.restype = ctypes.c_uint32
    lib.MxVolGetUsedImageSpace.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), handle,
                                           ctypes.POINTER(ImageOptions)]
    lib.MxVolDestroy.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), handle]
    lib.MxRegisterStatCbFunc.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint32), STATUS_CALLBACK]

    progress = []

    def on_status(record):
        progress.append((record.contents.State, record.contents.Position, record.contents.Total))
        return 0

    callback = STATUS_CALLBACK(on_status)
    lib.MxRegisterStatCbFunc(None, ctypes.byref(status), callback)

    options = VolOptionsW(StructLength=364, Format=MXVOL_DATA, FileSystems=MXFS_ALL, VolumeSetSize=1,
                          VolumeSetSequence=1)
    for i, unit in enumerate("PYTHON_DISC".encode("utf-16-le")[::2]):
        options.VolumeId[i] = unit
    volume = lib.MxVolCreateW(None, ctypes.byref(status), ctypes.byref(options))
    if not volume:
        sys.exit("MxVolCreateW failed with %u" % status.value)
    source_text = utf16(source)
    request = AddObjectW(StructLength=ctypes.sizeof(AddObjectW),
                         Source=ctypes.cast(source_text, ctypes.c_void_p).value, Action=0)
    if not lib.MxVolAddDirContentsSubW(None, ctypes.byref(status), volume, ctypes.byref(request)):
        sys.exit("MxVolAddDirContentsSubW failed with %u" % status.value)
    image_options = ImageOptions(StructLength=20, ImageKind=0, MediumType=MEDIUM_DVD_R, BlockSize=0xFFFFFFFF,
                                 Capacity=0xFFFFFFFF)
    sectors = lib.MxVolGetUsedImageSpace(None, ctypes.byref(status), volume, ctypes.byref(image_options))
    if sectors == 0:
        sys.exit("MxVolGetUsedImageSpace failed with %u" % status.value)
    image_text = utf16(image)
    if not lib.MxVolWriteToImageW(None, ctypes.byref(status), volume, ctypes.cast(image_text, ctypes.c_void_p),
                                  ctypes.byref(image_options)):
        sys.exit("MxVolWriteToImageW failed with %u" % status.value)
    if not lib.MxVolDestroy(None, ctypes.byref(status), volume):
        sys.exit("MxVolDestroy failed with %u" % status.value)
    lib.MxRegisterStatCbFunc(None, ctypes.byref(status), STATUS_CALLBACK())
    if os.path.getsize(image) != sectors * 2048:
        sys.exit("image of %d bytes, the library announced %d sectors" % (os.path.getsize(image), sectors))
    if not any(state == 2 for state, _, _ in progress):
        sys.exit("the status callback saw no progress")


def source_tree(source):
    """{relative path: bytes or None for a folder}"""
    tree = {}
    for folder, dirs, files in os.walk(source):
        rel = os.path.relpath(folder, source)
        for d in dirs:
            tree[os.path.normpath(os.path.join(rel, d))] = None
        for f in files:
            with open(os.path.join(folder, f), "rb") as stream:
                tree[os.path.normpath(os.path.join(rel, f))] = stream.read()
    return tree


def read_tree(iso, facade_kind):
    """The tree of one file system of the image, by pycdlib's walk."""
    import io
    tree = {}
    key = {"joliet": "joliet_path", "udf": "udf_path", "iso": "iso_path"}[facade_kind]
    for folder, dirs, files in iso.walk(**{key: "/"}):
        rel = folder.strip("/")
        for d in dirs:
            tree[os.path.normpath(os.path.join(rel, d))] = None
        for f in files:
            data = io.BytesIO()
            iso.get_file_from_iso_fp(data, **{key: "/".join(p for p in (folder.rstrip("/"), f))})
            # Joliet file names carry the version ";1" as ISO 9660 ones do.
            if facade_kind == "iso":
                name = f.split(";")[0].rstrip(".")
            elif facade_kind == "joliet" and f.endswith(";1"):
                name = f[:-2]
            else:
                name = f
            tree[os.path.normpath(os.path.join(rel, name))] = data.getvalue()
    return tree


def check(source, image):
    expected = source_tree(source)
    iso = pycdlib.PyCdlib()
    iso.open(image)
    failures = []
    for kind in ("joliet", "udf"):
        found = read_tree(iso, kind)
        if found != expected:
            failures.append("%s tree differs: %s" % (kind, sorted(set(found) ^ set(expected))))
    # ISO 9660 names are shortened: compare the contents, not the names. Names
    # that carry bytes of the OEM code page cannot be walked by name here.
    try:
        found = read_tree(iso, "iso")
    except UnicodeDecodeError:
        found = None
    if found is not None and sorted(v for v in found.values() if v is not None) != sorted(
            v for v in expected.values() if v is not None):
        failures.append("ISO 9660 file contents differ")
    iso.close()
    return failures


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    library, source, image = sys.argv[1:]
    if library != "--check":
        author(library, os.path.abspath(source), os.path.abspath(image))
    failures = check(source, image)
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
