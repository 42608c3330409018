#!/usr/bin/python3
"""Draws Lanvik's pictures: the window icon, the bitmap of the version dialog
and the "working" animation (an uncompressed 8-bit AVI that comctl32's
animation control plays without a codec).

usage: make_art.py <output folder>   (writes lanvik.ico, logo.bmp, working.avi)
"""
import math
import os
import struct
import sys

# Palette: 0 background (dialog grey), then the shades used below.
PALETTE = [
    (0xC0, 0xC0, 0xC0),  # 0 dialog grey
    (0x00, 0x3C, 0x78),  # 1 dark blue
    (0x1E, 0x78, 0xC8),  # 2 blue
    (0x8C, 0xC8, 0xFF),  # 3 light blue
    (0xFF, 0xFF, 0xFF),  # 4 white
    (0x40, 0x40, 0x40),  # 5 dark grey
    (0xF0, 0xA0, 0x00),  # 6 amber
]


def palette_bytes():
    out = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    return out + b"\0\0\0\0" * (256 - len(PALETTE))


def rows_bottom_up(pixels, width):
    """8-bit rows, bottom row first, each padded to 4 bytes."""
    pad = (-width) % 4
    return b"".join(bytes(row) + b"\0" * pad for row in reversed(pixels))


def bitmap_info(width, height, image_size):
    return struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, image_size, 2835, 2835, 256, 0)


def blank(width, height, colour=0):
    return [[colour] * width for _ in range(height)]


def fill_rect(pixels, x0, y0, x1, y1, colour):
    for y in range(max(0, y0), min(len(pixels), y1)):
        row = pixels[y]
        for x in range(max(0, x0), min(len(row), x1)):
            row[x] = colour


def disc(pixels, cx, cy, radius, colour):
    for y in range(int(cy - radius), int(cy + radius) + 1):
        for x in range(int(cx - radius), int(cx + radius) + 1):
            if 0 <= y < len(pixels) and 0 <= x < len(pixels[0]) and (x - cx) ** 2 + (y - cy) ** 2 <= radius**2:
                pixels[y][x] = colour


def draw_box(pixels, x, y, size):
    """The appliance: a box with a front panel and two lights."""
    fill_rect(pixels, x, y, x + size, y + size * 3 // 5, 1)
    fill_rect(pixels, x + 2, y + 2, x + size - 2, y + size * 3 // 5 - 2, 2)
    fill_rect(pixels, x + 4, y + size // 5, x + size * 3 // 5, y + size // 5 + 3, 3)
    disc(pixels, x + size - 8, y + size // 4, 2, 6)
    disc(pixels, x + size - 15, y + size // 4, 2, 4)


def write_bmp(path, pixels):
    height, width = len(pixels), len(pixels[0])
    data = rows_bottom_up(pixels, width)
    info = bitmap_info(width, height, len(data))
    offset = 14 + len(info) + 1024
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset))
        f.write(info + palette_bytes() + data)


def write_ico(path):
    size = 32
    pixels = blank(size, size)
    draw_box(pixels, 1, 8, 30)
    xor = rows_bottom_up(pixels, size)
    # AND mask: the grey background is transparent.
    mask_rows = []
    for row in reversed(pixels):
        bits = 0
        for x, colour in enumerate(row):
            if colour == 0:
                bits |= 1 << (31 - x)
        mask_rows.append(struct.pack(">I", bits))
    image = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 8, 0, 0, 0, 0, 256, 0)
    image += palette_bytes() + xor + b"".join(mask_rows)
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, 1))
        f.write(struct.pack("<BBBBHHII", size, size, 0, 0, 1, 8, len(image), 22))
        f.write(image)


def logo():
    width, height = 200, 80
    pixels = blank(width, height, 4)
    fill_rect(pixels, 0, 0, width, 6, 1)
    fill_rect(pixels, 0, height - 6, width, height, 1)
    draw_box(pixels, 16, 22, 48)
    # Network: a line from the box to three PCs.
    fill_rect(pixels, 64, 38, 150, 40, 5)
    for i, x in enumerate((90, 120, 150)):
        fill_rect(pixels, x - 1, 30, x + 1, 48, 5)
        fill_rect(pixels, x - 9, 48, x + 9, 60, 2 if i != 1 else 6)
        fill_rect(pixels, x - 7, 50, x + 7, 58, 3)
    return pixels


def frames(count, width, height):
    """A dot that travels along a line of packets from the PC to the box."""
    result = []
    for n in range(count):
        pixels = blank(width, height)
        fill_rect(pixels, 2, 4, 14, 12, 5)  # PC
        fill_rect(pixels, 4, 5, 12, 10, 3)
        fill_rect(pixels, width - 16, 3, width - 2, 13, 1)  # box
        fill_rect(pixels, width - 14, 5, width - 4, 11, 2)
        for i in range(6):
            x = 20 + i * (width - 40) // 5
            disc(pixels, x, 8, 1.5, 5)
        phase = n / count
        x = 20 + phase * (width - 40)
        disc(pixels, x, 8 + math.sin(phase * 2 * math.pi) * 2, 3, 6)
        result.append(pixels)
    return result


def chunk(tag, data):
    pad = b"\0" if len(data) % 2 else b""
    return tag + struct.pack("<I", len(data)) + data + pad


def riff_list(kind, tag, data):
    return kind + struct.pack("<I", len(data) + 4) + tag + data


def write_avi(path):
    width, height, count, rate = 80, 16, 16, 12
    images = [rows_bottom_up(p, width) for p in frames(count, width, height)]
    image_size = len(images[0])
    strf = bitmap_info(width, height, image_size) + palette_bytes()
    avih = struct.pack("<IIIIIIIIII4I", 1000000 // rate, image_size * rate, 0, 0x10, count, 0, 1,
                       image_size, width, height, 0, 0, 0, 0)
    strh = (b"vids" + b"DIB " + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, rate, 0, count,
                                               image_size, 0xFFFFFFFF, 0, 0, 0, width, height))
    strl = riff_list(b"LIST", b"strl", chunk(b"strh", strh) + chunk(b"strf", strf))
    hdrl = riff_list(b"LIST", b"hdrl", chunk(b"avih", avih) + strl)
    movi_body = b"".join(chunk(b"00db", image) for image in images)
    movi = riff_list(b"LIST", b"movi", movi_body)
    index = b""
    offset = 4
    for image in images:
        index += b"00db" + struct.pack("<III", 0x10, offset, len(image))
        offset += 8 + len(image) + (len(image) % 2)
    with open(path, "wb") as f:
        f.write(riff_list(b"RIFF", b"AVI ", hdrl + movi + chunk(b"idx1", index)))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    write_ico(os.path.join(out, "lanvik.ico"))
    write_bmp(os.path.join(out, "logo.bmp"), logo())
    write_avi(os.path.join(out, "working.avi"))


if __name__ == "__main__":
    main()
