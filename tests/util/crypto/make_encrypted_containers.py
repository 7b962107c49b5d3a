#!/usr/bin/python3
"""Writes encrypted model containers ("TVRE") from their byte layout with
python3-cryptography, independently of the library's own AES, SHA-256 and
elliptic-curve code: the built-in private scalar is unsealed with AES-128,
the shared point comes from secp256k1 scalar multiplication, the stream key
and nonce from SHA-256, and the payload is AES-128 counter mode with the
block index XORed big-endian into nonce bytes 8-15.

Usage: make_encrypted_containers.py OUT_DIR KEY_BLOCK_HEX KEY_SEAL_HEX PLAIN_ONNX PLAIN_CAFFE
Writes builtin.tvre (the ONNX file, built-in key), appkey.tvre and
appkey.key (the Caffe file, for an application key; the header holds another
valid point) and odd.tvre (1000 bytes, a plain size that is no multiple of 16,
header length 32 units so that the payload starts at byte 256)."""
import hashlib
import os
import random
import struct
import sys
import zlib

from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# secp256k1 group order.
N = 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141


def ecb_encrypt(key, data):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(data) + e.finalize()


def ecb_decrypt(key, data):
    d = Cipher(algorithms.AES(key), modes.ECB()).decryptor()
    return d.update(data) + d.finalize()


def point_of(scalar):
    """(x, y) of scalar * G, each 32 bytes big-endian."""
    numbers = ec.derive_private_key(scalar % N, ec.SECP256K1()).public_key().public_numbers()
    return numbers.x.to_bytes(32, "big"), numbers.y.to_bytes(32, "big")


def keystream(key, nonce, first_block, count):
    counters = b""
    for i in range(first_block, first_block + count):
        tail = int.from_bytes(nonce[8:], "big") ^ i
        counters += nonce[:8] + tail.to_bytes(8, "big")
    return ecb_encrypt(key, counters)


def xor(a, b):
    return bytes(x ^ y for x, y in zip(a, b))


def container(plain, private_scalar, ephemeral, header_point, rng, header_units=30):
    """plain wrapped for the peer point ephemeral * G; the header carries
    header_point (the peer point itself for the built-in key)."""
    sx, sy = point_of(private_scalar * ephemeral)
    digest = hashlib.sha256(sx + sy).digest()
    key, nonce = digest[:16], digest[16:]

    payload_offset = header_units * 8
    padded = plain + bytes(rng.randrange(256) for _ in range(-len(plain) % 16))
    total = payload_offset + len(padded)
    assert payload_offset % 16 == 0 and total % 8 == 0

    header = bytearray(payload_offset)
    header[0:4] = b"TVRE"
    header[4] = 2
    header[6:8] = struct.pack(">H", header_units)
    header[8:12] = struct.pack(">I", total // 8)
    header[12:16] = struct.pack(">I", len(plain))
    header[16:160] = bytes(rng.randrange(256) for _ in range(144))
    header[160:224] = header_point[0] + header_point[1]
    for i in range(240, payload_offset):
        header[i] = rng.randrange(256)
    # Code sign: CRC-32 of the 240 header bytes with byte 5 and 224-239 zero.
    sign = zlib.crc32(bytes(header[:240])) & 0xFFFFFFFF
    sealed = bytes(rng.randrange(256) for _ in range(12)) + struct.pack(">I", sign)
    header[224:240] = xor(sealed, keystream(key, nonce, 0, 1))
    header[5] = (0xFF - sum(header[:240])) % 256
    assert sum(header[:240]) % 256 == 0xFF

    body = xor(padded, keystream(key, nonce, 0, len(padded) // 16))
    return bytes(header) + body


def main():
    out_dir, block_hex, seal_hex, onnx_path, caffe_path = sys.argv[1:6]
    os.makedirs(out_dir, exist_ok=True)
    private_scalar = int.from_bytes(ecb_decrypt(bytes.fromhex(seal_hex), bytes.fromhex(block_hex)), "big")
    rng = random.Random(20261219)

    with open(onnx_path, "rb") as f:
        onnx_plain = f.read()
    with open(caffe_path, "rb") as f:
        caffe_plain = f.read()

    e = rng.randrange(1, N)
    with open(os.path.join(out_dir, "builtin.tvre"), "wb") as f:
        f.write(container(onnx_plain, private_scalar, e, point_of(e), rng))

    e = rng.randrange(1, N)
    peer = point_of(e)
    other = point_of(rng.randrange(1, N))
    with open(os.path.join(out_dir, "appkey.tvre"), "wb") as f:
        f.write(container(caffe_plain, private_scalar, e, other, rng))
    with open(os.path.join(out_dir, "appkey.key"), "w") as f:
        f.write((peer[0] + peer[1]).hex().upper())

    e = rng.randrange(1, N)
    odd = bytes(rng.randrange(256) for _ in range(1000))
    with open(os.path.join(out_dir, "odd.plain"), "wb") as f:
        f.write(odd)
    with open(os.path.join(out_dir, "odd.tvre"), "wb") as f:
        f.write(container(odd, private_scalar, e, point_of(e), rng, header_units=32))


if __name__ == "__main__":
    main()
