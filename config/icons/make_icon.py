#!/usr/bin/env python3
"""Draws the program icon and writes icon.ico: 32-bit images of 16, 32 and 48 pixels
(BMP with AND mask) and 256 pixels (PNG), the sizes the system asks for."""
import struct
import zlib


def pixel(x, y, n):
    # A violet disc with a white "Z"; the edge is antialiased by 4x4 supersampling.
    cov_disc = cov_z = 0
    for sy in range(4):
        for sx in range(4):
            u = (x + (sx + 0.5) / 4) / n * 2 - 1
            v = (y + (sy + 0.5) / 4) / n * 2 - 1
            if u * u + v * v <= 0.92:
                cov_disc += 1
                t = 0.16
                top = -0.45 <= v <= -0.45 + t * 1.4 and -0.42 <= u <= 0.42
                bottom = 0.45 - t * 1.4 <= v <= 0.45 and -0.42 <= u <= 0.42
                diag = -0.45 <= v <= 0.45 and abs(u + v) <= t
                if top or bottom or diag:
                    cov_z += 1
    a = cov_disc * 255 // 16
    if a == 0:
        return (0, 0, 0, 0)
    w = cov_z / max(cov_disc, 1)
    r = int(0x6a + (255 - 0x6a) * w)
    g = int(0x3d + (255 - 0x3d) * w)
    b = int(0xe8 + (255 - 0xe8) * w)
    return (r, g, b, a)


def bmp_entry(n):
    rows = [[pixel(x, y, n) for x in range(n)] for y in range(n)]
    header = struct.pack('<IiiHHIIiiII', 40, n, n * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b''.join(bytes((b, g, r, a)) for row in reversed(rows) for (r, g, b, a) in row)
    stride = ((n + 31) // 32) * 4
    mask = b''
    for row in reversed(rows):
        bits = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bytes(bits)
    return header + colour + mask


def png_entry(n):
    raw = b''.join(b'\0' + b''.join(bytes(pixel(x, y, n)) for x in range(n)) for y in range(n))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))

    ihdr = struct.pack('>IIBBBBB', n, n, 8, 6, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', ihdr) + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')


def main():
    images = [(16, bmp_entry(16)), (32, bmp_entry(32)), (48, bmp_entry(48)), (256, png_entry(256))]
    out = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, data in images:
        out += struct.pack('<BBBBHHII', n % 256, n % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b''.join(data for _, data in images)
    with open('icon.ico', 'wb') as f:
        f.write(out)


if __name__ == '__main__':
    main()
