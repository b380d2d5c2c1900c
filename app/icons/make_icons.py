#!/usr/bin/env python3
"""Draws the program's three icon groups from its logo (the folder with cards on the violet
square that the windows show) and writes them as ICO files: 32-bit bitmaps of 16 to 128 pixels
and a 256-pixel PNG. Group 1 is the coloured picture, group 2 the same in greys (no connection),
group 3 the coloured one with a red dot in the lower right corner (needs attention). Standard
library only.   python3 make_icons.py DIR   writes DIR/veltrane-1.ico, -2.ico and -3.ico"""
import math
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from ico import write_ico  # noqa: E402

SIZES = [16, 20, 24, 32, 40, 48, 64, 128, 256]
SUB = 4  # samples per pixel along each axis


def rotated(points, degrees, cx, cy):
    a = math.radians(degrees)
    c, s = math.cos(a), math.sin(a)
    return [(cx + (x - cx) * c - (y - cy) * s, cy + (x - cx) * s + (y - cy) * c) for x, y in points]


def rect(x, y, w, h):
    return [(x, y), (x + w, y), (x + w, y + h), (x, y + h)]


class Rounded:
    """A convex polygon (clockwise on screen) with its corners rounded to radius r."""

    def __init__(self, points, r):
        self.r = r
        n = len(points)
        lines = []
        for i in range(n):
            (ax, ay), (bx, by) = points[i], points[(i + 1) % n]
            dx, dy = bx - ax, by - ay
            length = math.hypot(dx, dy)
            nx, ny = -dy / length, dx / length  # inward for clockwise order on screen
            lines.append((ax + nx * r, ay + ny * r, dx, dy))
        self.inner = []
        for i in range(n):
            x1, y1, dx1, dy1 = lines[i - 1]
            x2, y2, dx2, dy2 = lines[i]
            den = dx1 * dy2 - dy1 * dx2
            t = ((x2 - x1) * dy2 - (y2 - y1) * dx2) / den
            self.inner.append((x1 + t * dx1, y1 + t * dy1))
        xs = [p[0] for p in points]
        ys = [p[1] for p in points]
        self.box = (min(xs), min(ys), max(xs), max(ys))

    def contains(self, x, y):
        if not (self.box[0] <= x <= self.box[2] and self.box[1] <= y <= self.box[3]):
            return False
        inside = True
        best = float("inf")
        n = len(self.inner)
        for i in range(n):
            (ax, ay), (bx, by) = self.inner[i], self.inner[(i + 1) % n]
            dx, dy = bx - ax, by - ay
            if dx * (y - ay) - dy * (x - ax) < 0:
                inside = False
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            best = min(best, math.hypot(x - (ax + t * dx), y - (ay + t * dy)))
        return inside or best <= self.r


# The logo in its own 1024-unit square; later shapes are drawn over earlier ones.
BACKGROUND = (Rounded(rect(100, 100, 824, 824), 185), (0x6A, 0x35, 0xFF))
GROUP = [  # turned by -7 degrees about (512, 540) as a whole
    (Rounded(rect(250, 380, 524, 400), 30), (0x1C, 0x15, 0x33)),
    (Rounded([(250, 330), (430, 330), (480, 380), (480, 420), (250, 420)], 30), (0x1C, 0x15, 0x33)),
    (Rounded(rotated(rect(300, 300, 250, 170), -9, 425, 385), 16), (0xFF, 0x6F, 0x91)),
    (Rounded(rotated(rect(380, 280, 250, 170), 4, 505, 365), 16), (0xFF, 0xC5, 0x3D)),
    (Rounded(rotated(rect(460, 310, 250, 170), 12, 585, 395), 16), (0x36, 0xC5, 0xF0)),
    (Rounded([(236, 472), (788, 472), (762, 767), (260, 767)], 30), (0x9B, 0xE8, 0xA9)),
]
TURN = math.radians(7)  # the inverse turn, from the picture back into the group's frame
DOT = ((780, 780), 150, (0xE5, 0x1E, 0x25))
RING = 40  # clear margin around the dot, so it stands apart from the picture


def sample(x, y, group):
    """The colour at (x, y) of the 1024 square, or None where the picture is clear."""
    if group == 3:
        (cx, cy), r, colour = DOT
        d = math.hypot(x - cx, y - cy)
        if d <= r:
            return colour
        if d <= r + RING:
            return None
    if not BACKGROUND[0].contains(x, y):
        return None
    colour = BACKGROUND[1]
    c, s = math.cos(TURN), math.sin(TURN)
    gx = 512 + (x - 512) * c - (y - 540) * s
    gy = 540 + (x - 512) * s + (y - 540) * c
    for shape, fill in GROUP:
        if shape.contains(gx, gy):
            colour = fill
    if group == 2:
        v = int(round(0.3 * colour[0] + 0.59 * colour[1] + 0.11 * colour[2]))
        colour = (v, v, v)
    return colour


def pixels(n, group):
    rows = []
    for j in range(n):
        row = []
        for i in range(n):
            acc = [0.0, 0.0, 0.0]
            cover = 0
            for sj in range(SUB):
                for si in range(SUB):
                    c = sample(1024 * (i + (si + 0.5) / SUB) / n, 1024 * (j + (sj + 0.5) / SUB) / n, group)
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



if __name__ == "__main__":
    for group in (1, 2, 3):
        write_ico(os.path.join(sys.argv[1], f"veltrane-{group}.ico"), SIZES, lambda n: pixels(n, group))
