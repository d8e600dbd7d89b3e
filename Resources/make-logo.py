#!/usr/bin/env python3
"""Draws Quorvane's 50 by 43 logo: an amber sound object inside a grey ring whose amber
tail makes a Q, with two waves going out to the right. Standard library only; run it from
anywhere to rewrite logo.png beside this script."""

import math
import os
import struct
import zlib

WIDTH, HEIGHT = 50, 43
SUPERSAMPLE = 4

GREY = (0xB4, 0xB4, 0xB4)
AMBER = (0xFF, 0xCC, 0x41)

CX, CY = 20.0, 21.5


def ring(x, y, inner, outer):
    d = math.hypot(x - CX, y - CY)
    return inner <= d <= outer


def disc(x, y, r):
    return math.hypot(x - CX, y - CY) <= r


def segment(x, y, ax, ay, bx, by, half_width):
    # Distance from the point to the segment, round caps.
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) <= half_width


def arc(x, y, radius, half_width, from_deg, to_deg):
    angle = math.degrees(math.atan2(y - CY, x - CX))
    return from_deg <= angle <= to_deg and abs(math.hypot(x - CX, y - CY) - radius) <= half_width


def sample(x, y):
    """Colour and opacity of one point; later layers cover earlier ones."""
    colour, alpha = None, 0.0
    if ring(x, y, 13.0, 16.5):
        colour, alpha = GREY, 1.0
    if arc(x, y, 20.5, 1.1, -50.0, 10.0):
        colour, alpha = GREY, 0.85
    if arc(x, y, 25.5, 1.1, -42.0, 2.0):
        colour, alpha = GREY, 0.55
    if disc(x, y, 6.0):
        colour, alpha = AMBER, 1.0
    if segment(x, y, 27.5, 29.0, 35.5, 37.0, 2.2):
        colour, alpha = AMBER, 1.0
    return colour, alpha


def render():
    rows = []
    n = SUPERSAMPLE * SUPERSAMPLE
    for py in range(HEIGHT):
        row = bytearray([0])  # PNG filter: none
        for px in range(WIDTH):
            r = g = b = a = 0.0
            for sy in range(SUPERSAMPLE):
                for sx in range(SUPERSAMPLE):
                    colour, alpha = sample(px + (sx + 0.5) / SUPERSAMPLE, py + (sy + 0.5) / SUPERSAMPLE)
                    if colour is not None:
                        r += colour[0] * alpha
                        g += colour[1] * alpha
                        b += colour[2] * alpha
                        a += alpha
            if a > 0.0:
                row += bytes([round(r / a), round(g / a), round(b / a), round(255 * a / n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    header = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(render(), 9)) + chunk(b"IEND", b"")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logo.png")
    with open(path, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
