#!/usr/bin/env python3
"""Draws the Tavoro POS icons with the standard library only and writes them beside this
script: 32x32.png, 128x128.png, 128x128@2x.png, icon.ico (16, 32, 48 and 256 pixels) and
16x16.rgba, the raw 16x16 RGBA image compiled into the program as its default window icon.
Run it again after changing the drawing; the outputs are committed."""

import os
import struct
import zlib

GOLD = (184, 150, 62)
DARK = (17, 17, 17)
PAPER = (238, 238, 238)


def coverage(inside, x, y, samples=4):
    """Fraction of the pixel (x, y) that the shape covers, by supersampling."""
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def draw(size):
    s = float(size)

    def badge(px, py):  # rounded square filling the canvas
        r = 0.22 * s
        cx = min(max(px, r), s - r)
        cy = min(max(py, r), s - r)
        return (px - cx) ** 2 + (py - cy) ** 2 <= r * r

    def receipt(px, py):  # a paper slip with a zig-zag lower edge
        left, right, top, bottom = 0.30 * s, 0.70 * s, 0.18 * s, 0.80 * s
        if not (left <= px <= right and top <= py <= bottom):
            return False
        tooth = (right - left) / 4
        phase = ((px - left) % tooth) / tooth
        edge = bottom - 0.06 * s * (1 - abs(2 * phase - 1))
        return py <= edge

    def lines(px, py):  # three printed lines on the slip
        if not (0.37 * s <= px <= 0.63 * s):
            return False
        for top in (0.30, 0.42, 0.54):
            if top * s <= py <= (top + 0.05) * s:
                return True
        return False

    pixels = bytearray()
    for y in range(size):
        for x in range(size):
            a_badge = coverage(badge, x, y)
            a_receipt = coverage(receipt, x, y)
            a_lines = coverage(lines, x, y)
            colour = [GOLD[k] for k in range(3)]
            colour = [colour[k] * (1 - a_receipt) + PAPER[k] * a_receipt for k in range(3)]
            colour = [colour[k] * (1 - a_lines) + DARK[k] * a_lines for k in range(3)]
            alpha = a_badge
            pixels += bytes(int(round(c)) for c in colour) + bytes([int(round(alpha * 255))])
    return bytes(pixels)


def png(size, rgba):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + rgba[y * size * 4:(y + 1) * size * 4] for y in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) +
            chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return header + entries + blobs


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    drawn = {size: draw(size) for size in (16, 32, 48, 128, 256)}

    def write(name, data):
        with open(os.path.join(here, name), "wb") as out:
            out.write(data)

    write("32x32.png", png(32, drawn[32]))
    write("128x128.png", png(128, drawn[128]))
    write("128x128@2x.png", png(256, drawn[256]))
    write("icon.ico", ico([(size, png(size, drawn[size])) for size in (16, 32, 48, 256)]))
    write("16x16.rgba", drawn[16])


if __name__ == "__main__":
    main()
