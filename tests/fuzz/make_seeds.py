#!/usr/bin/env python3
"""Writes the packet fuzzer's first inputs into the folder given: one of each
form the judges take, each judged ours, so that mutation starts where a
wrong verdict would show.

    make_seeds.py FOLDER
"""
import os
import struct
import sys

US, HOST = bytes([127, 0, 0, 1]), bytes([127, 0, 0, 2])
IDENTIFIER, SEQUENCE = 0x4E49, 0x0102


def checksum(data: bytes) -> int:
    data += b"\0" * (len(data) % 2)
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def icmp(kind: int, code: int, rest: bytes) -> bytes:
    return struct.pack("!BBH", kind, code, checksum(struct.pack("!BBH", kind, code, 0) + rest)) + rest


def ip(source: bytes, destination: bytes, payload: bytes) -> bytes:
    return struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), 0, 0, 64, 1, 0, source, destination) + payload


def main() -> int:
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    echo = struct.pack("!HH", IDENTIFIER, SEQUENCE)
    request = icmp(8, 0, echo)
    seeds = {
        "raw-reply": ip(HOST, US, icmp(0, 0, echo)),
        "raw-error": ip(bytes([127, 0, 0, 9]), US, icmp(3, 1, b"\0" * 4 + ip(US, HOST, request))),
        "datagram-reply": icmp(0, 0, echo),
        "queued-error": bytes([11, 0, 0]) + request,
    }
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as seed:
            seed.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
