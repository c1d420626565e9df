#!/usr/bin/python3
"""An independent reading and writing of the encrypted-frame and data-packet formats, on Python's
`cryptography`, for cross-checking the C++ cryptors.

Usage: crosscheck.py IN.json OUT.json
IN holds the key material and salt, frames and packets sealed by the C++ side (to open and compare
with their plaintext), and plaintexts to seal here (for the C++ side to open)."""
import json
import os
import struct
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF


def derive_key(material, salt):
    return HKDF(algorithm=hashes.SHA256(), length=16, salt=salt, info=bytes(128)).derive(material)


def nal_headers(frame):
    """Positions of the byte after each 00 00 01 start code."""
    i = 0
    while True:
        i = frame.find(b"\x00\x00\x01", i)
        if i < 0 or i + 3 >= len(frame):
            return
        yield i + 3
        i += 3


def clear_bytes(kind, codec, key_frame, frame):
    if kind == "audio":
        return 1
    if codec == "vp8":
        return 10 if key_frame else 3
    if codec in ("h264", "h265"):
        for pos in nal_headers(frame):
            b = frame[pos]
            if codec == "h264":
                slice_ = (b & 0x1F) in (1, 5)
            else:
                t = (b >> 1) & 0x3F
                slice_ = t < 10 or 16 <= t <= 21
            if slice_:
                n = pos + 2
                return n if n <= 255 else 0
        return 0
    return 0


def escape(data):
    out = bytearray()
    zeros = 0
    for b in data:
        if zeros >= 2 and b <= 3:
            out.append(3)
            zeros = 0
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def unescape(data):
    out = bytearray()
    zeros = 0
    for b in data:
        if zeros >= 2 and b == 3:
            zeros = 0
            continue
        out.append(b)
        zeros = zeros + 1 if b == 0 else 0
    return bytes(out)


def open_frame(key, f):
    frame = bytes.fromhex(f["encrypted"])
    kind, codec = f["kind"], f.get("codec", "")
    n = clear_bytes(kind, codec, f.get("key_frame", False), frame)
    header, rest = frame[:n], frame[n:]
    if codec in ("h264", "h265"):
        rest = unescape(rest)
    iv_len, key_index = rest[-2], rest[-1]
    assert iv_len == 12, "iv length %d" % iv_len
    iv = rest[-2 - iv_len:-2]
    body = rest[:-2 - iv_len]
    return header + AESGCM(key).decrypt(iv, body, header), key_index


def seal_frame(key, f, counter):
    plain = bytes.fromhex(f["plain"])
    kind, codec = f["kind"], f.get("codec", "")
    n = clear_bytes(kind, codec, f.get("key_frame", False), plain)
    ssrc, ts = f.get("ssrc", 0x1234ABCD), f.get("timestamp", 90000)
    iv = struct.pack(">III", ssrc, ts, (ts - counter % 65535) & 0xFFFFFFFF)
    header = plain[:n]
    tail = AESGCM(key).encrypt(iv, plain[n:], header) + iv + bytes([12, f["key_index"] & 0xFF])
    if codec in ("h264", "h265"):
        tail = escape(tail)
    return header + tail


def main():
    with open(sys.argv[1]) as fh:
        job = json.load(fh)
    key = derive_key(bytes.fromhex(job["material"]), bytes.fromhex(job["salt"]))
    ratchet = HKDF(algorithm=hashes.SHA256(), length=32, salt=bytes.fromhex(job["salt"]), info=bytes(128))
    out = {"key": key.hex(), "next_material": ratchet.derive(bytes.fromhex(job["material"])).hex(), "frames_ok": [], "encrypted": [], "packets_ok": [], "packets": []}
    for f in job.get("frames", []):
        try:
            plain, key_index = open_frame(key, f)
            out["frames_ok"].append(plain.hex() == f["plain"] and key_index == f["key_index"])
        except Exception as e:  # noqa: BLE001 - a failure is a result here
            print("frame failed:", repr(e), file=sys.stderr)
            out["frames_ok"].append(False)
    counter = int.from_bytes(os.urandom(4), "big")
    for f in job.get("to_encrypt", []):
        out["encrypted"].append(seal_frame(key, f, counter).hex())
        counter += 1
    for p in job.get("packets", []):
        try:
            plain = AESGCM(key).decrypt(bytes.fromhex(p["iv"]), bytes.fromhex(p["data"]), None)
            out["packets_ok"].append(plain.hex() == p["plain"])
        except Exception as e:  # noqa: BLE001
            print("packet failed:", repr(e), file=sys.stderr)
            out["packets_ok"].append(False)
    for p in job.get("packets_to_encrypt", []):
        iv = os.urandom(4) + struct.pack(">II", 123456, 123456 - 7)
        data = AESGCM(key).encrypt(iv, bytes.fromhex(p["plain"]), None)
        out["packets"].append({"data": data.hex(), "iv": iv.hex(), "key_index": p["key_index"]})
    with open(sys.argv[2], "w") as fh:
        json.dump(out, fh)


if __name__ == "__main__":
    main()
