#!/usr/bin/env python3
"""Draws the program's icons: an upward arrow over a bar on a rounded square.

Run by hand when the design changes (python3 make_icons.py in this folder); the files it
writes are committed. Only the standard library is used.
"""
import struct
import zlib


def png(size, pixel):
    """A PNG of size x size RGBA pixels; pixel(x, y) gives (r, g, b, a) for a pixel centre."""
    rows = bytearray()
    for y in range(size):
        rows.append(0)
        for x in range(size):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
            + chunk(b"IEND", b""))


def inside_rounded_square(u, v, radius):
    cu = min(max(u, radius), 1 - radius)
    cv = min(max(v, radius), 1 - radius)
    return (u - cu) ** 2 + (v - cv) ** 2 <= radius ** 2


def inside_arrow(u, v):
    # Shaft and head of an arrow pointing up, centred.
    if 0.43 <= u <= 0.57 and 0.40 <= v <= 0.74:
        return True
    return 0.22 <= v <= 0.46 and abs(u - 0.5) <= (v - 0.22) * 1.05


def inside_bar(u, v):
    return 0.26 <= u <= 0.74 and 0.79 <= v <= 0.86


def shade(size, sample):
    """Anti-aliased drawing: sample(u, v) gives (r, g, b, a) at a point of the unit square."""
    n = 4

    def pixel(x, y):
        acc = [0, 0, 0, 0]
        for i in range(n):
            for j in range(n):
                r, g, b, a = sample((x + (i + 0.5) / n) / size, (y + (j + 0.5) / n) / size)
                acc[0] += r * a
                acc[1] += g * a
                acc[2] += b * a
                acc[3] += a
        if acc[3] == 0:
            return (0, 0, 0, 0)
        return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(acc[3] / (n * n)))

    return pixel


def app_icon(u, v):
    if not inside_rounded_square(u, v, 0.22):
        return (0, 0, 0, 0)
    if inside_arrow(u, v):
        return (255, 255, 255, 255)
    if inside_bar(u, v):
        return (255, 255, 255, 255)
    t = (u + v) / 2
    return (round(24 + 40 * t), round(170 - 90 * t), round(160 + 80 * t), 255)


def tray_icon(u, v):
    # A template image: black shapes, the system tints them.
    if inside_arrow(u, v) or inside_bar(u, v):
        return (0, 0, 0, 255)
    return (0, 0, 0, 0)


def ico(images):
    """An ICO whose entries are PNG images, as Windows has read them since Vista."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset + len(body))
        body += data
    return out + body


def icns(images):
    body = b""
    for kind, data in images:
        body += kind + struct.pack(">I", 8 + len(data)) + data
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    sizes = {s: png(s, shade(s, app_icon)) for s in (16, 32, 48, 128, 256)}
    with open("icon.png", "wb") as f:
        f.write(sizes[256])
    with open("icon.ico", "wb") as f:
        f.write(ico([(s, sizes[s]) for s in (16, 32, 48, 256)]))
    with open("icon.icns", "wb") as f:
        f.write(icns([(b"ic07", sizes[128]), (b"ic08", sizes[256])]))
    with open("trayTemplate.png", "wb") as f:
        f.write(png(16, shade(16, tray_icon)))
    with open("trayTemplate@2x.png", "wb") as f:
        f.write(png(32, shade(32, tray_icon)))
    # The folder-view file the macOS desktop would keep here; ours holds nothing but its name.
    with open(".DS_Store", "wb") as f:
        f.write(b"tessoruploader resources\n")


if __name__ == "__main__":
    main()
