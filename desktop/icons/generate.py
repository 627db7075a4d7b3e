#!/usr/bin/env python3
"""Draws the Vantrel application icon and writes every icon file plus the splash tile.

The artwork: a dark rounded square with a warm accent chevron ("V") and a thin light
baseline. Pure Python (zlib + struct), deterministic output; run it again after a change:

    python3 desktop/icons/generate.py
"""
import math
import struct
import zlib
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

INK_TOP = (0x2a, 0x2c, 0x30)
INK_BOTTOM = (0x12, 0x13, 0x15)
ACCENT = (0xd9, 0x45, 0x2b)
LIGHT = (0xf2, 0xf1, 0xed)


def rounded_rect_inside(x, y, radius):
    """Unit square [0,1]^2 with rounded corners of `radius`."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2 and 0 <= x <= 1 and 0 <= y <= 1


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    qx, qy = ax + t * dx, ay + t * dy
    return math.hypot(px - qx, py - qy)


def shade(x, y):
    """Colour and alpha of one sample point in unit coordinates."""
    if not rounded_rect_inside(x, y, 0.22):
        return (0, 0, 0, 0)
    colour = tuple(int(a + (b - a) * y) for a, b in zip(INK_TOP, INK_BOTTOM))
    # the chevron
    stroke = 0.075
    if (segment_distance(x, y, 0.28, 0.27, 0.5, 0.70) <= stroke
            or segment_distance(x, y, 0.72, 0.27, 0.5, 0.70) <= stroke):
        colour = ACCENT
    # the baseline under it
    elif 0.78 <= y <= 0.80 and 0.34 <= x <= 0.66:
        colour = LIGHT
    return colour + (255,)


def render(size, samples=4):
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            acc = [0, 0, 0, 0]
            for sj in range(samples):
                for si in range(samples):
                    x = (i + (si + 0.5) / samples) / size
                    y = (j + (sj + 0.5) / samples) / size
                    r, g, b, a = shade(x, y)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if acc[3]:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                              round(acc[2] / acc[3]), round(alpha)))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(size):
    rows = render(size)
    raw = b"".join(b"\0" + r for r in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    """ICO with PNG-compressed entries, `images` maps size to PNG bytes."""
    sizes = sorted(images)
    out = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    body = b""
    for s in sizes:
        data = images[s]
        dim = 0 if s >= 256 else s
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(images):
    """ICNS with PNG entries: icp5 (32), ic07 (128), ic08 (256)."""
    types = {32: b"icp5", 128: b"ic07", 256: b"ic08"}
    body = b"".join(types[s] + struct.pack(">I", 8 + len(images[s])) + images[s]
                    for s in sorted(types) if s in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    images = {s: png(s) for s in (16, 32, 48, 128, 184, 256)}
    (HERE / "32x32.png").write_bytes(images[32])
    (HERE / "128x128.png").write_bytes(images[128])
    (HERE / "128x128@2x.png").write_bytes(images[256])
    (HERE / "icon.ico").write_bytes(ico({s: images[s] for s in (16, 32, 48, 256)}))
    (HERE / "icon.icns").write_bytes(icns(images))
    (ROOT / "splash" / "app-tile.png").write_bytes(images[184])


if __name__ == "__main__":
    main()
