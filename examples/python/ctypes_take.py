#!/usr/bin/env python3
"""take ADDRESS N [NAME] through the C face (telvane.h) with ctypes alone.

Works on any Python 3 that can load libtelvane.so, with no compiled
module: it prints "ID COUNT FIRST-VALUE" for each of N streams, and, when
the library refuses, the library's line, returning 2. Set TELVANE_LIBRARY
to the library's path when it is not where the loader looks.
"""
import ctypes
import ctypes.util
import os
import sys

OK, TIMED_OUT = 0, 1
# Waits are cut into slices so that Python's Ctrl-C is seen between them.
SLICE_MS = 200


def load():
    path = os.environ.get("TELVANE_LIBRARY") or ctypes.util.find_library("telvane")
    if path is None:
        sys.exit("ctypes_take: libtelvane.so not found; set TELVANE_LIBRARY")
    lib = ctypes.CDLL(path)
    u64, i32, f64 = ctypes.c_uint64, ctypes.c_int32, ctypes.c_double
    lib.telvane_last_error.restype = ctypes.c_char_p
    lib.telvane_open_reader.argtypes = [ctypes.c_char_p] * 4 + [i32, ctypes.POINTER(u64)]
    lib.telvane_take_view.argtypes = [u64, i32, ctypes.POINTER(ctypes.c_void_p)]
    lib.telvane_close_reader.argtypes = [u64]
    for name, result in (("id", i32), ("count", i32), ("value", f64)):
        accessor = getattr(lib, "telvane_stream_" + name)
        accessor.argtypes, accessor.restype = [ctypes.c_void_p], result
    lib.telvane_stream_values.argtypes = [ctypes.c_void_p]
    lib.telvane_stream_values.restype = ctypes.POINTER(f64)
    return lib


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit("usage: ctypes_take.py ADDRESS N [NAME]")
    lib = load()
    name = argv[3].encode() if len(argv) == 4 else None
    reader = ctypes.c_uint64(0)
    if lib.telvane_open_reader(argv[1].encode(), name, None, None, 10000,
                               ctypes.byref(reader)) != OK:
        print(lib.telvane_last_error().decode(errors="replace"), file=sys.stderr)
        return 2
    try:
        stream = ctypes.c_void_p()
        taken = 0
        while taken < int(argv[2]):
            status = lib.telvane_take_view(reader, SLICE_MS, ctypes.byref(stream))
            if status == TIMED_OUT:
                continue
            if status != OK:
                print(lib.telvane_last_error().decode(errors="replace"), file=sys.stderr)
                return 2
            count = lib.telvane_stream_count(stream)
            first = f"{lib.telvane_stream_values(stream)[0]:g}" if count else "-"
            print(lib.telvane_stream_id(stream), count, first)
            taken += 1
    finally:
        lib.telvane_close_reader(reader)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
