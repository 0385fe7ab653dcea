#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/ from valid messages of the link,
the Cli channel, the StatusLights channel and the terminal. Run it after changing a format;
the files are checked in."""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def crc16(data):
    crc = 0
    for b in data:
        a = (b ^ (crc >> 8)) & 0xFF
        crc = (a ^ (a << 1) ^ (a << 2) ^ (crc << 8)) & 0xFFFF
    return crc


def frame(channel, payload):
    head = bytes([channel]) + struct.pack("<H", len(payload)) + payload
    return head + bytes(1022 - len(head)) + struct.pack("<H", crc16(head))


def wifi(k, payload):
    return bytes([k]) + struct.pack("<H", len(payload)) + payload


def wifi_request(kind, ssid=b"", passphrase=b"", security=0):
    return bytes([kind]) + ssid.ljust(34, b"\0")[:34] + passphrase.ljust(64, b"\0")[:64] + bytes([security])


STATION = bytes.fromhex("96171c96ef4c")
ROUTER = bytes.fromhex("02aa00000001")
ARP = (b"\xff" * 6 + STATION + b"\x08\x06" + bytes.fromhex("0001080006040001") + STATION +
       bytes([192, 0, 2, 17]) + bytes(6) + bytes([192, 0, 2, 1]))
IPV4_PING = (ROUTER + STATION + b"\x08\x00" + bytes.fromhex("4500001c00010000400100000000000000000000") +
             bytes.fromhex("0800f7ff00000000"))


def cli_data(text):
    out = b""
    for at in range(0, len(text), 63):
        piece = text[at:at + 63]
        out += bytes([0x80 | len(piece)]) + piece
    return out


LIGHTS_RED = bytes([0, 1, 0, 0, 255, 255])


def slot(key_type, key_id, data, flags=0, crc=None):
    """A key-store slot: 28-byte header (CRC over bytes 0-23 and the data zero-extended to
    996 bytes), then the data."""
    head = struct.pack("<IHHIIII", 0x5453594B, 0xFFFF, len(data), key_type, flags, key_id, 0xFFFFFFFF)
    if crc is None:
        crc = zlib.crc32(data + bytes(996 - len(data)), zlib.crc32(head))
    return head + struct.pack("<I", crc) + data


def at(offset, data, base=b""):
    """data placed at offset of the common flash, erased bytes before it."""
    return base + b"\xff" * (offset - len(base)) + data
SEEDS = {
    "frame": {
        "heartbeat": frame(11, b"\x01\x00"),
        "channel_ready_cli": frame(11, b"\x00\x04"),
        "cli_spawn": frame(4, b"\x00"),
        "cli_help": frame(4, b"\x85help\r"),
        "lights_red": frame(3, LIGHTS_RED),
    },
    # h (channel h % 12), meta: type and channel byte; else length and payload.
    "link": {
        "heartbeat": bytes([11, 1, 0]),
        "channel_ready": bytes([11, 0, 4, 11, 0, 3]),
        "lights_red": bytes([3, 6]) + LIGHTS_RED,
        "cli_session": bytes([4, 1, 0x00, 4, 6]) + b"\x85help\r" + bytes([4, 1, 0x40]),
        "other_channels": bytes([0, 2, 1, 0, 1, 3, 1, 2, 3, 2, 0, 5, 1, 0, 8, 1, 7, 10, 0]),
    },
    # Cli messages on an open session: header byte (type << 6 | length) and the bytes.
    "cli": {
        "help": cli_data(b"help\r"),
        "echo": cli_data(b"echo hello world\r"),
        "top": cli_data(b"top 0\r"),
        "log": cli_data(b"log debug\r") + cli_data(b"\x03"),
        "commands": cli_data(b"uptime\rfree\rfree_blocks\rdevice_info\rcrypto\rnetstat\r"),
        "complete": cli_data(b"fr\t\t\x1b[B\r\r"),
        "history": cli_data(b"echo a\recho b\r\x1b[A\x1b[A\r"),
        "respawn": bytes([0x40, 0x00]) + cli_data(b"help\r"),
        "exit": cli_data(b"exit\r"),
        "long_line": cli_data(b"echo " + b"x" * 2100 + b"\t\r"),
        "malformed": bytes([0xC2, 0x00, 0x01, 0xC1, 0xC0, 0x41, 0x00]),
    },
    # k: payload length in bits 0-3, the time after it in bits 4-7.
    "status_lights": {
        "static_red": bytes([0x76]) + LIGHTS_RED,
        "presets": bytes([0x86, 0, 2, 0, 0, 255, 0, 0x86, 0, 3, 0, 0, 0, 0,
                          0x86, 0, 4, 255, 0, 0, 0]),
        "notification": bytes([0xE6, 0, 5, 0, 255, 0, 255]),
        "brightness": bytes([0x36]) + LIGHTS_RED + bytes([0x36, 1, 50, 0, 0, 0, 0]),
        "off": bytes([0x76]) + LIGHTS_RED + bytes([0x16, 0, 0, 0, 0, 0, 0]),
    },
    # First byte: piece size (bits 0-4) and pause (bits 5-7); then the terminal's bytes.
    "shell": {
        "help": b"\x1f" + b"help\r",
        "commands": b"\x1f" + b"echo one two\rdevice_info x\ruptime\rfree\rfree\r",
        "history": b"\x1f" + b"echo a\recho b\r\x1b[A\x1b[A\x1b[B\r",
        "complete": b"\x1f" + b"f\t\t\x1b[B\x1b[A\x1b[C\x1b[D\r\t\r",
        "editing": b"\x1f" + b"echo one two\x1b[1;5D\x17\x1b[1;5C\x1b[H\x1b[Fx\x08\x7f\x0c\r",
        "log_ctrl_c": b"\x1f" + b"log\r\x03",
        "lone_escape": bytes([0xA0]) + b"f\t\x1b",
        "ctrl_d": b"\x1f" + b"ec\x04",
        # 0xFF n c: (n + 1) * 16 bytes c; 2064 characters pass the line's limit of 2048.
        "long_line": b"\x1f" + b"echo " + b"\xff\x80a" + b"\x1b[H\x1b[1;5C\t\r",
    },
    # k >= 0x80: type, id (2), key id, length (4), then message bytes; k < 0x80: raw bytes.
    "tls_crypto": {
        "get_certificate": bytes([0x80, 0, 7, 0, 1, 0, 0, 0, 0]),
        "sign": bytes([0x80, 1, 8, 0, 1, 5, 0, 0, 0]) + b"hello",
        "sign_intermediate_empty": bytes([0x80, 1, 9, 0, 0, 0, 0, 0, 0]),
        "refused": bytes([0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0x80, 2, 2, 0, 1, 0, 0, 0, 0,
                          0xC0, 1, 3, 0, 1, 0x21, 3, 0, 0, 0x80, 1, 4, 0, 3, 1, 0, 0, 0, 0x41]),
        "wrong_size": bytes([0x65]) + bytes(808),
    },
    # k >= 0x80: cmd, address (4), size (3), then data bytes; k < 0x80: raw bytes.
    "crypto_backup": {
        "read": bytes([0x80, 0, 0, 0, 0, 0, 0, 0, 0]),
        "wipe_write": bytes([0x80, 4, 0, 0, 0, 0, 0, 0, 0, 0x80, 1, 2, 0, 0, 0, 16, 0, 0]) + bytes(range(16)),
        "init_deinit_unknown": bytes([0x80, 2, 0, 0, 0, 0, 0, 0, 0, 0x80, 3, 0, 0, 0, 0, 0, 0, 0,
                                      0x80, 7, 0, 0, 0, 0, 0, 0, 0]),
        "outside": bytes([0xC0, 1, 0, 0x4F, 0, 0, 0, 2, 0, 0x90, 1, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF]),
        "wrong_size": bytes([0x41]) + bytes(520),
    },
    # k (bit 0: 0 WifiControl, 1 WifiData; bits 4-7: time after), 16-bit length, payload.
    "wifi": {
        "init": wifi(0x30, wifi_request(0)),
        "scan": wifi(0xE0, wifi_request(1)),
        "connect_open": wifi(0xF0, wifi_request(2, b"VaroGuest", b"", 0)) + wifi(0x61, ARP),
        "connect_wpa2": wifi(0xF0, wifi_request(2, b"VaroLab", b"varo-lab-2024", 2)) +
                        wifi(0x61, IPV4_PING) + wifi(0x30, wifi_request(3)),
        "connect_wrong": wifi(0xF0, wifi_request(2, b"VaroLab", b"wrong-wrong", 2)),
        "bad_requests": wifi(0x10, wifi_request(4)) + wifi(0x10, wifi_request(2, b"x" * 34, b"", 0)) +
                        wifi(0x10, wifi_request(0)[:99]) + wifi(0x10, wifi_request(2, b"a", b"", 8)),
        "short_frames": wifi(0x11, b"\x01" * 10) + wifi(0x11, b""),
    },
}

# Contents of the common flash from 0x0000 (main partition; user partition at 0x4000).
PRIV = bytes(range(1, 33))
SEEDS["key_store"] = {
    "erased": b"",
    "device_keys": slot(8, 17, PRIV) + slot(10, 17, b"\x04" + bytes(range(64))) + slot(12, 17, bytes(600)),
    "bad_crc_in_the_middle": slot(0, 1, bytes(16)) + slot(8, 17, PRIV, crc=1) + slot(0, 3, bytes(16)),
    "garbage_header": slot(0, 1, bytes(16)) + b"\x12\x34\x56\x78" + bytes(40),
    "half_written": slot(0, 1, bytes(16)) + slot(8, 17, PRIV)[:14],
    "user_partition": at(0x4000, slot(13, 1, bytes(300)) + slot(14, 1, bytes(100)) + slot(15, 1, bytes(200))),
    "past_the_end": at(0x4FF0, slot(12, 1, bytes(996))[:16], slot(0, 1, bytes(16))),
    "main_full": b"".join(slot(12, i, bytes([i]) * 900) for i in range(17)),
    "wrapped": slot(8, 17, bytes(32), flags=1),
}

# Ble channel: k (bits 0-1 the frame kind, bits 4-7 time after), then as fuzz/ble_frames_fuzz.cpp.
def ble_system(command, data=b"", t=7, response=False):
    return bytes([0x01 | (4 if response else 0) | t << 4, command, len(data)]) + data


def ble_service(service, command, entries, t=7, extra=False, zero_result=False):
    out = bytes([0x02 | (4 if extra else 0) | (8 if zero_result else 0) | t << 4, service, command, len(entries)])
    for index, kind, seq, value in entries:
        out += bytes([index, kind, seq, len(value)]) + value
    return out


def ble_raw(frame_bytes, t=7):
    return bytes([0x00 | t << 4, len(frame_bytes) & 0xFF, len(frame_bytes) >> 8]) + frame_bytes


def ble_frame(result, command, service, source, kind, data):
    return struct.pack("<BBHIBBI", result, command, service, 0, source, kind, len(data)) + data


SEEDS["ble_frames"] = {
    "status": ble_system(5),
    "disable_enable": ble_system(4) + ble_system(3) + ble_system(5),
    "deinit_init": ble_system(2) + ble_system(1) + ble_system(3),
    "forget": ble_system(7, b"\x01\x02"),
    "host_response": ble_system(5, response=True) + ble_system(6),
    "update_values": ble_service(4, 4, [(1, 1, 1, b"hello"), (2, 1, 1, b"\x00\x00\x00\x01")]) +
                     ble_service(3, 4, [(0, 1, 1, b"\x32")]) + ble_service(0, 4, [(0, 1, 1, b"VARO")]),
    "service_init_again": ble_service(5, 1, [(0, 1, 0, b"a"), (1, 1, 0, b"b")]),
    "acknowledgements": bytes([0x73, 4, 0x73, 0]),
    "bad_entries": ble_service(4, 4, [(3, 1, 0, b"x")]) + ble_service(4, 4, [(0, 1, 0, b"")]) +
                   ble_service(4, 4, [(1, 1, 1, b"y")], extra=True) + ble_service(2, 4, [(0, 1, 0, b"z")], zero_result=True) +
                   ble_service(6, 4, []) + ble_service(1, 5, []),
    "raw_frames": ble_raw(ble_frame(1, 5, 0, 1, 1, b"")) + ble_raw(ble_frame(1, 5, 0, 1, 1, b"")[:10]) +
                  ble_raw(ble_frame(1, 4, 4, 2, 1, struct.pack("<I", 1) + struct.pack("<HHBI", 1, 200, 1, 0) + b"q")) +
                  ble_raw(bytes(1004)),
}

# The air: k (bit 0: 0 ATT, 1 SMP; bits 1-3 the firmware's next step; bits 4-7 seconds after),
# a length, the PDU (see fuzz/ble_air_fuzz.cpp; the table has services at 1 and 6).
def air(k, pdu):
    return bytes([k, len(pdu)]) + pdu


SEEDS["ble_air"] = {
    "discovery": air(0, b"\x02\xf7\x00") + air(0, b"\x10\x01\x00\xff\xff\x00\x28") +
                 air(0, b"\x08\x01\x00\xff\xff\x03\x28") + air(0, b"\x04\x01\x00\xff\xff") +
                 air(0, b"\x06\x01\x00\xff\xff\x00\x28\x0f\x18"),
    "reads": air(0, b"\x0a\x03\x00") + air(0x22, b"\x0a\x05\x00") + air(0, b"\x0c\x0d\x00\x16\x00") +
             air(0x06, b"\x0a\x0f\x00") + air(0, b"\x0a\x99\x00"),
    "writes": air(0x04, b"\x12\x08\x00hi") + air(0, b"\x52\x08\x00cmd") + air(0x06, b"\x12\x0f\x00x"),
    "indications": air(0x04, b"\x12\x0b\x00\x02\x00") + air(0x0a, b"\x1e") + air(0, b"\x1e") +
                   air(0x04, b"\x12\x0b\x00\x01\x00") + air(0x08, b"\x02\x40\x00"),
    "prepared_writes": air(0, b"\x16\x08\x00\x00\x00" + b"a" * 10) + air(0, b"\x16\x08\x00\x0a\x00" + b"b" * 10) +
                       air(0x04, b"\x18\x01") + air(0, b"\x16\x0d\x00\x00\x00zz") + air(0, b"\x18\x00"),
    "legacy_pairing": air(0x01, b"\x01\x03\x00\x01\x10\x03\x03") + air(0x0d, b"") +
                      air(0x01, b"\x03" + bytes(16)) + air(0x01, b"\x04" + bytes(16)),
    "sc_pairing": air(0x01, b"\x01\x03\x00\x09\x10\x03\x03") + air(0x0d, b"") + air(0x01, b"\x0c" + bytes(64)),
    "pairing_times_out": air(0x01, b"\x01\x03\x00\x01\x10\x03\x03") + air(0xfc, b"") + air(0xf0, b"") +
                         air(0x01, b"\x03" + bytes(16)),
    "encryption": air(0x01, b"\x01\x03\x00\x01\x10\x03\x03") + air(0x0d, b"") + air(0x0f, b"") +
                  air(0x01, b"\x06" + bytes(16)) + air(0x01, b"\x07" + bytes(10)),
}

for target, seeds in SEEDS.items():
    directory = os.path.join(HERE, target)
    os.makedirs(directory, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(directory, name), "wb") as f:
            f.write(data)
