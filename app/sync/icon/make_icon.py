#!/usr/bin/env python3
"""Draws the folder icon and writes it as an ICO: 32-bit bitmaps of 16 to 128 pixels and a
256-pixel PNG. Standard library only.   python3 make_icon.py folder.ico"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
from ico import write_ico  # noqa: E402

SIZES = [16, 20, 24, 32, 40, 48, 64, 96, 128, 256]
SUB = 4  # samples per pixel along each axis

TOP = (0x3B, 0x82, 0xF0)
BOTTOM = (0x1D, 0x4E, 0xB8)
MARK = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, lo=0.06, hi=0.94, r=0.2):
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and lo <= x <= hi and lo <= y <= hi


def near_segment(x, y, ax, ay, bx, by, w):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return math.hypot(x - px, y - py) <= w


def in_mark(x, y):
    w = 0.075
    return near_segment(x, y, 0.29, 0.28, 0.5, 0.73, w) or near_segment(x, y, 0.71, 0.28, 0.5, 0.73, w)


def pixels(n):
    """Rows top to bottom of (r, g, b, a)."""
    rows = []
    for j in range(n):
        row = []
        for i in range(n):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sj in range(SUB):
                for si in range(SUB):
                    x = (i + (si + 0.5) / SUB) / n
                    y = (j + (sj + 0.5) / SUB) / n
                    if not in_rounded_square(x, y):
                        continue
                    cover += 1
                    if in_mark(x, y):
                        c = MARK
                    else:
                        c = tuple(TOP[k] + (BOTTOM[k] - TOP[k]) * y for k in range(3))
                    for k in range(3):
                        acc[k] += c[k]
            if cover:
                row.append(tuple(int(round(acc[k] / cover)) for k in range(3)) + (int(round(255 * cover / SUB ** 2)),))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows



def main(out):
    write_ico(out, SIZES, pixels)


if __name__ == "__main__":
    main(sys.argv[1])
