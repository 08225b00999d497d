#!/usr/bin/env python3
"""Wraps a PNG picture in an icon file (.ico) that holds it as its one image.

Icon files may carry PNG data as they are; browsers and the desktop read them so.

usage: png_icon.py PNG ICO
"""
import struct
import sys

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def icon_of(png):
    if not png.startswith(PNG_SIGNATURE) or png[12:16] != b"IHDR":
        raise ValueError("not a PNG picture")
    width, height = struct.unpack(">II", png[16:24])
    if not 0 < width <= 256 or not 0 < height <= 256:
        raise ValueError(f"an icon is at most 256 pixels wide and high, not {width}x{height}")
    header = struct.pack("<HHH", 0, 1, 1)  # reserved, type icon, one image
    # A side of 256 is written as 0; colour count 0, reserved 0, one plane, 32 bits per pixel.
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(png), 6 + 16)
    return header + entry + png


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    with open(argv[1], "rb") as source:
        icon = icon_of(source.read())
    with open(argv[2], "wb") as target:
        target.write(icon)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
