#!/usr/bin/env python3
"""Writes the seed inputs under fuzz/corpus/. Run again after changing them."""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent

LINK = bytes([0x02, 0x01, 0x03])
TIME = bytes([0x02, 0x03, 0x03])


def block(length, offset):
    return bytes([0x02, 0x02]) + struct.pack("<HI", length, offset) + bytes([0x03])


def arrive(data):
    """Stream records putting `data` in the driver queue, 63 bytes at most each."""
    out = b""
    for i in range(0, len(data), 63):
        piece = data[i:i + 63]
        out += bytes([len(piece)]) + piece
    return out


QUIET = bytes([0xF0])


def image(i):
    return bytes([0xF1, i])


def fail_write(k):
    return bytes([0xF2, k])


STREAM = {
    "link": arrive(LINK),
    "time": arrive(TIME),
    "block": arrive(block(512, 0)),
    "block-past-end": arrive(block(100, 2950)),
    "block-wraps-2-32": arrive(block(0x100, 0xFFFFFFF0)),
    "block-max-length": arrive(block(0xFFFF, 0)),
    "noise-then-frame": arrive(bytes([0x55, 0xAA, 0x03, 0x02, 0x07]) + LINK),
    "pipelined": arrive(LINK + block(64, 2990) + TIME + LINK),
    "split-frame": bytes([1, 0x02, 2, 0x02, 0x10, 6]) + block(16, 5)[3:],
    "partial-then-quiet": arrive(block(16, 0)[:5]) + QUIET + arrive(LINK),
    "image-switch": arrive(block(40, 2980)) + image(2) + arrive(block(40, 11990)) + image(1)
    + arrive(block(8, 0)),
    "write-fails": fail_write(1) + arrive(block(30000, 100) + LINK),
}

RESPONDER = {
    "link": LINK,
    "time": TIME,
    "block": block(512, 0),
    "block-past-end": block(100, 2950),
    "block-wraps-2-32": block(0x100, 0xFFFFFFF0),
    "block-two-pieces": block(10241, 0),
    "block-long-frame": block(16, 8) + bytes([0x55, 0x03]),
    "too-long": bytes([0x02, 0x01]) + bytes(18) + bytes([0x03]),
    "bad-etx": bytes([0x02, 0x01, 0x04]),
    "short-block": bytes([0x02, 0x02, 0x03]),
}

for name, seeds in (("stream", STREAM), ("responder", RESPONDER)):
    d = HERE / "corpus" / name
    d.mkdir(parents=True, exist_ok=True)
    for seed, data in seeds.items():
        (d / seed).write_bytes(data)
