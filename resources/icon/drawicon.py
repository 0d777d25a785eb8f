#!/usr/bin/env python3
"""Draws the application icon (a quadcopter carrying an upload arrow) and writes it as m9ico.ico.

The icon is kept as a 32-bpp device-independent bitmap with an AND mask rather than PNG, because the
same file feeds both the Windows resource script and the Qt resource bundle, and every reader of ICO
files understands the bitmap form. Shapes are signed distance fields so that edges get anti-aliased
alpha without supersampling, and the output is byte-for-byte reproducible.

Usage: drawicon.py [output.ico]   (default: ../images/m9ico.ico next to this script)
       drawicon.py --png PIXELS output.png   the same drawing at another size, as PNG (the web page's icons)
"""

import math
import os
import struct
import sys
import zlib

SIZE = 256


def hex_colour(text):
    return tuple(int(text[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, half_width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - half_width


def capsule(ax, ay, bx, by, r):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy

    def sdf(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / length2))
        return math.hypot(x - ax - t * dx, y - ay - t * dy) - r

    return sdf


def rounded_box(cx, cy, half_w, half_h, r):
    def sdf(x, y):
        qx = abs(x - cx) - half_w + r
        qy = abs(y - cy) - half_h + r
        outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
        return outside + min(max(qx, qy), 0.0) - r

    return sdf


def convex_polygon(points):
    """Points in clockwise order on screen (y down); exact near edges, which is all anti-aliasing needs."""
    edges = []
    for (ax, ay), (bx, by) in zip(points, points[1:] + points[:1]):
        length = math.hypot(bx - ax, by - ay)
        # Outward normal of a clockwise (y-down) polygon edge.
        edges.append((ax, ay, (by - ay) / length, -(bx - ax) / length))

    def sdf(x, y):
        return max((x - ax) * nx + (y - ay) * ny for ax, ay, nx, ny in edges)

    return sdf


def union(*shapes):
    return lambda x, y: min(shape(x, y) for shape in shapes)


def scene():
    """Layers from bottom to top: (signed distance, colour, opacity, bounding box)."""
    centre = SIZE / 2
    rotor_offset = 68
    rotor_radius = 46
    rotors = [(centre + sx * rotor_offset, centre + sy * rotor_offset) for sy in (-1, 1) for sx in (-1, 1)]
    frame = hex_colour("#263238")
    layers = []

    def add(sdf, colour, opacity, box):
        layers.append((sdf, hex_colour(colour) if isinstance(colour, str) else colour, opacity, box))

    def around(cx, cy, reach):
        return (cx - reach, cy - reach, cx + reach, cy + reach)

    for cx, cy in rotors:
        add(capsule(centre, centre, cx, cy, 9), "#455A64", 1.0, (0, 0, SIZE, SIZE))
    for index, (cx, cy) in enumerate(rotors):
        reach = rotor_radius + 6
        add(circle(cx, cy, rotor_radius), "#81D4FA", 0.45, around(cx, cy, reach))
        add(ring(cx, cy, rotor_radius, 4), frame, 1.0, around(cx, cy, reach))
        angle = math.radians(25 + 50 * index)
        bx, by = 37 * math.cos(angle), 37 * math.sin(angle)
        add(capsule(cx - bx, cy - by, cx + bx, cy + by, 4), "#ECEFF1", 0.9, around(cx, cy, reach))
        add(circle(cx, cy, 8), frame, 1.0, around(cx, cy, 10))

    add(rounded_box(centre, centre, 46, 46, 20), frame, 1.0, around(centre, centre, 48))
    add(rounded_box(centre, centre, 40, 40, 16), "#37474F", 1.0, around(centre, centre, 42))
    arrow_head = convex_polygon([(centre, 90), (centre + 31, 127), (centre - 31, 127)])
    arrow_shaft = rounded_box(centre, 143, 11, 19, 3)
    add(union(arrow_head, arrow_shaft), "#FFA000", 1.0, around(centre, centre, 42))
    return layers


def render(size=SIZE):
    """Straight (not premultiplied) RGBA floats, rows from the top. The drawing is made for SIZE pixels;
    another size samples it at that scale."""
    scale = SIZE / size
    pixels = [[(0.0, 0.0, 0.0, 0.0)] * size for _ in range(size)]
    for sdf, (r, g, b), opacity, (x0, y0, x1, y1) in scene():
        for py in range(max(0, int(y0 / scale)), min(size, int(math.ceil(y1 / scale)))):
            row = pixels[py]
            for px in range(max(0, int(x0 / scale)), min(size, int(math.ceil(x1 / scale)))):
                coverage = min(1.0, max(0.0, 0.5 - sdf((px + 0.5) * scale, (py + 0.5) * scale) / scale))
                if coverage <= 0.0:
                    continue
                src_a = coverage * opacity
                dr, dg, db, da = row[px]
                out_a = src_a + da * (1.0 - src_a)
                keep = da * (1.0 - src_a)
                row[px] = ((r * src_a + dr * keep) / out_a, (g * src_a + dg * keep) / out_a,
                           (b * src_a + db * keep) / out_a, out_a)
    return pixels


def to_byte(value):
    return max(0, min(255, int(round(value * 255.0))))


def encode_ico(pixels):
    xor_rows = []
    and_rows = []
    for row in reversed(pixels):  # DIB rows run bottom-up
        bgra = bytearray()
        mask = bytearray(SIZE // 8)  # 256 bits: already a multiple of 32, so no padding needed
        for x, (r, g, b, a) in enumerate(row):
            alpha = to_byte(a)
            if alpha == 0:
                bgra += b"\0\0\0\0"
                mask[x // 8] |= 0x80 >> (x % 8)
            else:
                bgra += bytes((to_byte(b), to_byte(g), to_byte(r), alpha))
        xor_rows.append(bytes(bgra))
        and_rows.append(bytes(mask))
    bitmap = b"".join(xor_rows) + b"".join(and_rows)
    # BITMAPINFOHEADER: the height counts the XOR and AND halves together.
    info = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 32, 0, len(bitmap), 0, 0, 0, 0)
    image = info + bitmap
    header = struct.pack("<HHH", 0, 1, 1)
    # Width and height 0 stand for 256 in an ICO directory entry.
    entry = struct.pack("<BBBBHHII", 0, 0, 0, 0, 1, 32, len(image), len(header) + 16)
    return header + entry + image


def encode_png(pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    size = len(pixels)
    raw = b"".join(b"\0" + bytes(to_byte(v) for pixel in row for v in pixel) for row in pixels)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def main(argv):
    if len(argv) == 4 and argv[1] == "--png":
        with open(argv[3], "wb") as out:
            out.write(encode_png(render(int(argv[2]))))
        return 0
    here = os.path.dirname(os.path.abspath(__file__))
    target = argv[1] if len(argv) > 1 else os.path.join(here, os.pardir, "images", "m9ico.ico")
    with open(target, "wb") as out:
        out.write(encode_ico(render()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
