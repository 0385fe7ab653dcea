#!/usr/bin/env python3
"""Writes fuzz/corpus/matter_udp/case_sigma1*: a Sigma1 naming the fabric the matter_udp
target's node belongs to (its fixed root key, fabric id, node id and IPK epoch key), alone and
followed by a Sigma3 that does not decrypt. Needs python3-cryptography."""
import hashlib
import hmac
import os
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "matter_udp")
ROOT_KEY = bytes.fromhex("5d1e6c3a8b421790aa0123456789abcdef1032547698badcfe0f1e2d3c4b5a69")
EPOCH_KEY = bytes.fromhex("4a71cdd7b2a3ca9024f96f3c96a19dee")
FABRIC_ID = 0x2906C908D115D362
NODE_ID = 0xDEDEDEDE


def hkdf(secret, salt, info, length):
    return HKDF(hashes.SHA256(), length, salt, info).derive(secret)


def tlv_bytes(tag, value):
    if len(value) < 256:
        return bytes([0x30, tag, len(value)]) + value
    return bytes([0x31, tag]) + struct.pack("<H", len(value)) + value


def message(counter, exchange, opcode, payload):
    # Unsecured, with a source node id; initiator and reliable; secure channel protocol.
    header = struct.pack("<BHBIQ", 0x04, 0, 0, counter, 0xC0FFEE)
    payload_header = struct.pack("<BBHH", 0x05, opcode, exchange, 0)
    body = header + payload_header + payload
    return struct.pack("<H", len(body)) + body


root = ec.derive_private_key(int.from_bytes(ROOT_KEY, "big"), ec.SECP256R1())
root_pub = root.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)
compressed = hkdf(root_pub[1:], struct.pack(">Q", FABRIC_ID), b"CompressedFabric", 8)
ipk = hkdf(EPOCH_KEY, compressed, b"GroupKey v1.0", 16)
random = bytes(range(32))
destination = hmac.new(ipk, random + root_pub + struct.pack("<QQ", FABRIC_ID, NODE_ID), hashlib.sha256).digest()
ephemeral = ec.derive_private_key(12345, ec.SECP256R1()).public_key().public_bytes(
    Encoding.X962, PublicFormat.UncompressedPoint)
sigma1 = (b"\x15" + tlv_bytes(1, random) + b"\x25\x02" + struct.pack("<H", 0x0c0c) + tlv_bytes(3, destination) +
          tlv_bytes(4, ephemeral) + b"\x18")
sigma3 = b"\x15" + tlv_bytes(1, bytes(200)) + b"\x18"
with open(os.path.join(HERE, "case_sigma1"), "wb") as f:
    f.write(message(100, 9, 0x30, sigma1))
with open(os.path.join(HERE, "case_sigma1_sigma3"), "wb") as f:
    f.write(message(100, 9, 0x30, sigma1) + message(101, 9, 0x32, sigma3))
