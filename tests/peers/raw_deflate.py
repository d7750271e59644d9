#!/usr/bin/python3
"""Raw deflate (RFC 1951, no header or trailer) done by Python's own zlib, so the program's
frame codec can be checked against an implementation it does not share code paths with.

usage: raw_deflate.py inflate|deflate LEVEL  < input > output
"""
import sys
import zlib


def main() -> int:
    mode = sys.argv[1]
    data = sys.stdin.buffer.read()
    if mode == "inflate":
        inflater = zlib.decompressobj(wbits=-15)
        out = inflater.decompress(data) + inflater.flush()
        if not inflater.eof:
            print("stream did not finish", file=sys.stderr)
            return 1
    elif mode == "deflate":
        level = int(sys.argv[2]) if len(sys.argv) > 2 else 6
        deflater = zlib.compressobj(level, zlib.DEFLATED, -15)
        out = deflater.compress(data) + deflater.flush()
    else:
        print(f"unknown mode {mode}", file=sys.stderr)
        return 2
    sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
