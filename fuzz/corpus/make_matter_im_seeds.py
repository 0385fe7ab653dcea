#!/usr/bin/env python3
"""Writes fuzz/corpus/matter_im/: message lists for the matter_im target (see its header for
the format) holding well-formed Interaction Model requests: reads, a subscription and its
reports' answers, writes (whole and chunked lists), invokes and a timed invoke."""
import os
import struct

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "matter_im")

# Message types.
STATUS, READ, SUBSCRIBE, WRITE, INVOKE, TIMED = 0x01, 0x02, 0x03, 0x06, 0x08, 0x0A


def ctl(kind, tag):
    """Control byte and tag bytes: anonymous (tag None) or context."""
    return bytes([kind]) if tag is None else bytes([kind | 0x20, tag])


def uint(tag, v):
    for width, code in ((1, 0x04), (2, 0x05), (4, 0x06), (8, 0x07)):
        if v < 1 << (8 * width):
            return ctl(code, tag) + v.to_bytes(width, "little")
    raise ValueError(v)


def boolean(tag, v):
    return ctl(0x09 if v else 0x08, tag)


def null(tag):
    return ctl(0x14, tag)


def text(tag, s):
    return ctl(0x0C, tag) + bytes([len(s)]) + s.encode()


def struct_(tag, *members):
    return ctl(0x15, tag) + b"".join(members) + b"\x18"


def array(tag, *members):
    return ctl(0x16, tag) + b"".join(members) + b"\x18"


def lst(tag, *members):
    return ctl(0x17, tag) + b"".join(members) + b"\x18"


def message(*members):
    return struct_(None, *members, uint(0xFF, 11))


def path(tag=None, endpoint=None, cluster=None, attribute=None, append=False):
    m = []
    if endpoint is not None:
        m.append(uint(2, endpoint))
    if cluster is not None:
        m.append(uint(3, cluster))
    if attribute is not None:
        m.append(uint(4, attribute))
    if append:
        m.append(null(5))
    return lst(tag, *m)


def record(kind, payload, exchange, initiator=True, case=False, end_session=False):
    flags = (1 if initiator else 0) | (2 if case else 0) | (4 if end_session else 0)
    return bytes([flags, kind]) + struct.pack("<HH", exchange, len(payload)) + payload


def read(*paths, filtered=True):
    return message(array(0, *paths), boolean(3, filtered))


def write(*entries, timed=False, more=False):
    body = [boolean(1, timed), array(2, *entries)]
    if more:
        body.append(boolean(3, True))
    return message(*body)


def entry(p, data):
    return struct_(None, p, data)


def invoke(endpoint, cluster, command, *fields, timed=False):
    cmd = struct_(None, lst(0, uint(0, endpoint), uint(1, cluster), uint(2, command)), struct_(1, *fields))
    return message(boolean(0, False), boolean(1, timed), array(2, cmd))


SUCCESS = message(uint(0, 0))

SEEDS = {
    # The controller answers each chunk on the exchange it opened.
    "read_wildcard": [record(READ, read(path()), 1)] + [record(STATUS, SUCCESS, 1)] * 6,
    "read_concrete_and_missing": [
        record(READ, read(path(None, 1, 6, 0), path(None, 2, 6, 0), path(None, 0, 0x28, 0x1234)), 2)],
    "read_on_case_with_filters": [record(READ, message(
        array(0, path(None, 1, 6)), boolean(3, False),
        array(4, struct_(None, lst(0, uint(1, 1), uint(2, 6)), uint(1, 5)))), 3, case=True)],
    "subscribe_and_answer": [
        record(SUBSCRIBE, message(boolean(0, False), uint(1, 0), uint(2, 2), array(3, path(None, 1, 6)),
                                  boolean(7, True)), 4),
        record(STATUS, SUCCESS, 4),
        record(INVOKE, invoke(1, 6, 2), 5),
        # An answer on an exchange the node opened (its ids are its own): refused, not taken.
        record(STATUS, SUCCESS, 0x8000, initiator=False),
    ],
    "subscribe_then_session_ends": [
        record(SUBSCRIBE, message(boolean(0, True), uint(1, 1), uint(2, 10), array(3, path(None, 1)),
                                  boolean(7, True)), 6, case=True),
        record(STATUS, SUCCESS, 6, case=True, end_session=True)],
    "write_values": [record(WRITE, write(
        entry(path(1, 1, 6, 0x4003), null(2)), entry(path(1, 1, 6, 0x4001), uint(2, 30)),
        entry(path(1, 0, 0x28, 5), text(2, "kitchen")), entry(path(1, 1, 3, 0), uint(2, 4))), 7)],
    "write_list_in_chunks": [
        record(WRITE, write(entry(path(1, 0, 0x3F, 0), array(2)),
                            entry(path(1, 0, 0x3F, 0, append=True), struct_(2, uint(1, 0x101), uint(2, 1))),
                            more=True), 8, case=True),
        record(WRITE, write(entry(path(1, 0, 0x3F, 0, append=True), struct_(2, uint(1, 0x102), uint(2, 1)))), 8,
               case=True)],
    "invoke_commands": [
        record(INVOKE, invoke(1, 6, 1), 9),
        record(INVOKE, invoke(1, 6, 0x42, uint(0, 0), uint(1, 20), uint(2, 10)), 10),
        record(INVOKE, invoke(1, 4, 0, uint(0, 0x101), text(1, "hall")), 11, case=True),
        record(INVOKE, invoke(0, 0x3F, 0, struct_(0, uint(0, 1), uint(1, 0), ctl(0x10, 2) + bytes([16]) + bytes(16),
                                                  uint(3, 1), null(4), null(5), null(6), null(7))), 12, case=True),
        record(INVOKE, invoke(0, 0x33, 1), 13)],
    "timed_invoke": [
        record(TIMED, message(uint(0, 500)), 14),
        record(INVOKE, invoke(0, 0x3C, 2, timed=True), 14)],
}


def main():
    os.makedirs(HERE, exist_ok=True)
    for name, records in SEEDS.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(b"".join(records))


if __name__ == "__main__":
    main()
