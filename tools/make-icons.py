#!/usr/bin/env python3
"""Draws the application icons into icons/: PNGs at 32, 128 and 256 pixels,
icon.ico and icon.icns holding PNGs, and 32x32.rgba (the raw pixels of the
32-pixel icon, built into the program as the default window icon)."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "..", "icons")

BG = (0x17, 0x17, 0x1C)
EDGE = (0x26, 0x26, 0x2C)
ORANGE_HI = (0xFF, 0xC0, 0x78)
ORANGE_LO = (0xD7, 0x6B, 0x12)


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def pixel(x, y, size):
    """Colour and coverage of one sample: a rounded square with a ring and a tail."""
    u, v = (x / size) * 2 - 1, (y / size) * 2 - 1
    r = 0.22  # corner radius
    qx, qy = max(abs(u) - (1 - r), 0), max(abs(v) - (1 - r), 0)
    if math.hypot(qx, qy) > r:
        return None
    colour = BG if math.hypot(qx, qy) < r - 0.06 else EDGE
    d = math.hypot(u, v + 0.04)
    ring = 0.40 <= d <= 0.62
    tail = abs((u - 0.30) - (v - 0.30)) < 0.11 and 0.18 < u < 0.72 and 0.18 < v < 0.72
    if ring or tail:
        colour = mix(ORANGE_HI, ORANGE_LO, (v + 1) / 2)
    return colour


def render(size, samples=4):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(samples):
                for sx in range(samples):
                    c = pixel(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples, size)
                    if c:
                        hits += 1
                        for i in range(3):
                            acc[i] += c[i]
            if hits:
                row += bytes([round(acc[0] / hits), round(acc[1] / hits), round(acc[2] / hits),
                              round(255 * hits / samples ** 2)])
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return rows


def png(rows, size):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    os.makedirs(OUT, exist_ok=True)
    images = {}
    for size in (32, 128, 256):
        rows = render(size)
        images[size] = png(rows, size)
        if size == 32:
            with open(os.path.join(OUT, "32x32.rgba"), "wb") as f:
                f.write(b"".join(rows))
    names = {32: "32x32.png", 128: "128x128.png", 256: "128x128@2x.png"}
    for size, name in names.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(images[size])
    # ICO with PNG entries
    entries = [(32, images[32]), (128, images[128]), (256, images[256])]
    header = struct.pack("<HHH", 0, 1, len(entries))
    offset = 6 + 16 * len(entries)
    dirs, blobs = b"", b""
    for size, data in entries:
        dim = 0 if size >= 256 else size
        dirs += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    with open(os.path.join(OUT, "icon.ico"), "wb") as f:
        f.write(header + dirs + blobs)
    # ICNS: ic07 = 128 px PNG, ic08 = 256 px PNG
    body = b""
    for kind, size in ((b"ic07", 128), (b"ic08", 256)):
        body += kind + struct.pack(">I", 8 + len(images[size])) + images[size]
    with open(os.path.join(OUT, "icon.icns"), "wb") as f:
        f.write(b"icns" + struct.pack(">I", 8 + len(body)) + body)


if __name__ == "__main__":
    main()
