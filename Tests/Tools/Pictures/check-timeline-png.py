#!/usr/bin/env python3
"""errlog-sim's timeline picture rendered by a real SVG renderer.

    check-timeline-png.py ERRLOG_SIM WORK_DIR [SCENARIO.json]

Runs the scenario (the built-in default without one) with --timeline, renders
the SVG with rsvg-convert, and reads the PNG back: it must have the size the
SVG declares and show, in pixels, the lanes' drawing: phases, bytes on the
wire, debug messages, the marker installations, and text.
"""
import os
import re
import struct
import subprocess
import sys
import zlib

from checks import arguments, finish

# Colours the picture draws with (Tools/Writers/TimelineSvg.cpp), by what they show.
DRAWN = {
    "phase": (0x4C, 0x72, 0xB0),
    "wire": (0x81, 0x72, 0xB2),
    "message": (0x55, 0xA8, 0x68),
    "marker": (0xFF, 0x7F, 0x0E),
    "text": (0x22, 0x22, 0x22),
}


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else (b if pb <= pc else c)


def read_png(path):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit(f"{path}: not a PNG")
    offset, idat, header = 8, b"", None
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        chunk = data[offset + 8:offset + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", chunk)
        elif kind == b"IDAT":
            idat += chunk
        offset += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        sys.exit(f"{path}: bit depth {depth}, colour type {colour}, interlace {interlace}: not read here")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    previous = bytearray(stride)
    rows = []
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = previous[i]
            c = previous[i - channels] if i >= channels else 0
            line[i] = (line[i] + (0, a, b, (a + b) // 2, paeth(a, b, c))[kind]) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        previous = line
    return width, height, rows


def main():
    errlog_sim, work_dir, scenario, name = arguments()
    svg, png = os.path.join(work_dir, name + ".svg"), os.path.join(work_dir, name + ".png")
    subprocess.run([errlog_sim, "run", *scenario, "--timeline", svg], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["rsvg-convert", svg, "-o", png], check=True)

    declared = re.search(r'<svg [^>]*width="([\d.]+)" height="([\d.]+)"', open(svg).read())
    width, height, rows = read_png(png)
    failures = []
    if (width, height) != (round(float(declared.group(1))), round(float(declared.group(2)))):
        failures.append(f"rendered {width}x{height}, the SVG declares {declared.group(1)}x{declared.group(2)}")
    counts = {}
    for row in rows:
        for pixel in row:
            counts[pixel] = counts.get(pixel, 0) + 1
    blank = counts.get((255, 255, 255), 0)
    if blank > 0.95 * width * height:
        failures.append(f"{blank} of {width * height} pixels are white")
    for what, colour in DRAWN.items():
        if counts.get(colour, 0) < 20:
            failures.append(f"{what}: {counts.get(colour, 0)} pixels of #{bytes(colour).hex()}")

    finish(name, failures, f"{width}x{height}, {width * height - blank} pixels drawn")


main()
