#!/usr/bin/env python3
"""Draws the program's three icon groups and writes them as ICO files: 32-bit bitmaps of 16 to
128 pixels and a 256-pixel PNG. Group 1 is the coloured picture, group 2 the same in greys (no
connection), group 3 the coloured one with a red dot (needs attention). Standard library only.
    python3 make_icons.py DIR   writes DIR/veltrane-1.ico, veltrane-2.ico, veltrane-3.ico"""
import math
import os
import struct
import sys
import zlib

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
SUB = 4  # samples per pixel along each axis

TOP = (0x2F, 0x9C, 0xD8)
BOTTOM = (0x1A, 0x4F, 0xA8)
MARK = (0xFF, 0xFF, 0xFF)
DOT = (0xE0, 0x24, 0x24)


def in_circle(x, y, cx, cy, r):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_cloud(x, y):
    return (in_circle(x, y, 0.36, 0.52, 0.2) or in_circle(x, y, 0.58, 0.42, 0.25)
            or in_circle(x, y, 0.76, 0.58, 0.16) or (0.36 <= x <= 0.76 and 0.52 <= y <= 0.74))


def near_segment(x, y, ax, ay, bx, by, w):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= w


def in_mark(x, y):
    w = 0.055
    return near_segment(x, y, 0.42, 0.44, 0.54, 0.64, w) or near_segment(x, y, 0.68, 0.40, 0.54, 0.64, w)


def grey(c):
    v = int(round(0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]))
    return (v, v, v)


def sample(x, y, group):
    """The colour at (x, y) of the unit square, or None outside the picture."""
    if group == 3:
        if in_circle(x, y, 0.78, 0.78, 0.2):
            return DOT
        if in_circle(x, y, 0.78, 0.78, 0.26):
            return None  # a clear ring keeps the dot apart from the cloud
    if not in_cloud(x, y):
        return None
    c = MARK if in_mark(x, y) else tuple(TOP[k] + (BOTTOM[k] - TOP[k]) * y for k in range(3))
    return grey(c) if group == 2 else c


def pixels(n, group):
    rows = []
    for j in range(n):
        row = []
        for i in range(n):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sj in range(SUB):
                for si in range(SUB):
                    c = sample((i + (si + 0.5) / SUB) / n, (j + (sj + 0.5) / SUB) / n, group)
                    if c is None:
                        continue
                    cover += 1
                    for k in range(3):
                        acc[k] += c[k]
            if cover:
                row.append(tuple(int(round(acc[k] / cover)) for k in range(3)) + (int(round(255 * cover / SUB ** 2)),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def bitmap(n, group):
    rows = pixels(n, group)
    mask_stride = ((n + 31) // 32) * 4
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, 32, 0, n * n * 4 + mask_stride * n, 0, 0, 0, 0)
    data = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    return header + data + bytes(mask_stride * n)


def png(n, group):
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in pixels(n, group))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def write(path, group):
    images = [png(n, group) if n == 256 else bitmap(n, group) for n in SIZES]
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries = b""
    for n, img in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(img), offset)
        offset += len(img)
    with open(path, "wb") as f:
        f.write(head + entries + b"".join(images))


if __name__ == "__main__":
    for group in (1, 2, 3):
        write(os.path.join(sys.argv[1], f"veltrane-{group}.ico"), group)
