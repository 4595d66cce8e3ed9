#!/usr/bin/env python3
"""Draws the program icon at 16, 32 and 48 pixels: a serial connector
(a blue D-shaped shell with two rows of gold pins) and a green arrow
carrying data out of it. Writes XPM (compiled in) and PNG (installed)."""
import struct
import zlib

PALETTE = {
    ' ': None,                    # transparent
    'b': (0x1f, 0x4e, 0x8c),      # shell
    'B': (0x0f, 0x2a, 0x50),      # shell outline
    'g': (0xe8, 0xb9, 0x30),      # pins
    'a': (0x2e, 0xa8, 0x4a),      # arrow
    'A': (0x1b, 0x6b, 0x2e),      # arrow outline
}


def draw(size):
    px = [[' '] * size for _ in range(size)]
    s = size / 48.0

    def put(x, y, c):
        if 0 <= x < size and 0 <= y < size:
            px[y][x] = c

    # Connector shell: a trapezoid, wider at the top.
    top, bottom = int(6 * s), int(30 * s)
    for y in range(top, bottom + 1):
        t = (y - top) / max(1, bottom - top)
        inset = int(round((2 + 5 * t) * s))
        x0, x1 = inset, size - 1 - inset - int(10 * s)
        for x in range(x0, x1 + 1):
            edge = y in (top, bottom) or x in (x0, x1)
            put(x, y, 'B' if edge else 'b')
    # Pins: five over four, as on a 9-pin plug.
    width = size - int(10 * s)
    for row, count, yy in ((0, 5, 13), (1, 4, 22)):
        y = int(yy * s)
        span = width - int((12 + 6 * row) * s)
        for i in range(count):
            x = int((6 + 3 * row) * s + i * span / max(1, count - 1))
            r = max(0, int(1.5 * s))
            for dy in range(-r, r + 1):
                for dx in range(-r, r + 1):
                    put(x + dx, y + dy, 'g')
    # Arrow pointing right along the bottom: the data going out.
    ay = int(39 * s)
    half = max(1, int(2 * s))
    head = max(2, int(7 * s))
    x0, x1 = int(4 * s), size - 1 - head
    for x in range(x0, x1 + 1):
        for dy in range(-half, half + 1):
            put(x, ay + dy, 'A' if abs(dy) == half else 'a')
    for i in range(head + 1):
        h = head - i
        for dy in range(-h, h + 1):
            put(x1 + i, ay + dy, 'A' if abs(dy) == h else 'a')
    return px


def write_xpm(name, px):
    size = len(px)
    used = sorted({c for row in px for c in row})
    lines = ['/* XPM */', f'static const char* const {name}_xpm[] = {{',
             f'"{size} {size} {len(used)} 1",']
    for c in used:
        col = PALETTE[c]
        spec = 'None' if col is None else '#%02X%02X%02X' % col
        lines.append(f'"{c} c {spec}",')
    for i, row in enumerate(px):
        lines.append('"' + ''.join(row) + '"' + (',' if i < size - 1 else ''))
    lines.append('};')
    with open(f'{name}.xpm', 'w') as f:
        f.write('\n'.join(lines) + '\n')


def write_png(path, px):
    size = len(px)
    raw = b''
    for row in px:
        raw += b'\x00'
        for c in row:
            col = PALETTE[c]
            raw += bytes((0, 0, 0, 0)) if col is None else bytes(col + (255,))

    def chunk(tag, data):
        return struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data) & 0xffffffff)

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b'')
    with open(path, 'wb') as f:
        f.write(png)


for n in (16, 32, 48):
    pic = draw(n)
    write_xpm(f'nosk{n}', pic)
    write_png(f'nosk{n}.png', pic)
