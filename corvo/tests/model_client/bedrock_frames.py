#!/usr/bin/env python3
# Writes a Bedrock ConverseStream reply in the binary event-stream framing, for the model client's
# tests: each message is total length, header length, CRC32 of those 8 bytes, typed string
# headers, the JSON payload and the CRC32 of everything before it (zlib's CRC32, big-endian).
# Usage: bedrock_frames.py <kind> <out-file>; kinds: good, bad_crc, cut, exception, oversized,
# short_length.
import json
import struct
import sys
import zlib


def header(name, value):
    n = name.encode()
    v = value.encode()
    return bytes([len(n)]) + n + bytes([7]) + struct.pack(">H", len(v)) + v


def message(headers, payload):
    hs = b"".join(header(n, v) for n, v in headers)
    total = 12 + len(hs) + len(payload) + 4
    prelude = struct.pack(">II", total, len(hs))
    prelude += struct.pack(">I", zlib.crc32(prelude))
    body = prelude + hs + payload
    return body + struct.pack(">I", zlib.crc32(body))


def event(event_type, body):
    return message([(":event-type", event_type), (":content-type", "application/json"), (":message-type", "event")],
                   json.dumps(body, separators=(",", ":")).encode())


def reply():
    return [
        event("messageStart", {"role": "assistant", "p": "abcd"}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"text": "think"}}}),
        event("contentBlockDelta", {"contentBlockIndex": 0, "delta": {"reasoningContent": {"signature": "sig"}}}),
        event("contentBlockStop", {"contentBlockIndex": 0}),
        event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"text": "Hel"}}),
        event("contentBlockDelta", {"contentBlockIndex": 1, "delta": {"text": "lo \u00e9"}}),
        event("contentBlockDelta", {"contentBlockIndex": 2, "delta": {"toolUse": {"input": "{}"}}}),
        event("contentBlockStop", {"contentBlockIndex": 1}),
        event("messageStop", {"stopReason": "end_turn"}),
        event("metadata", {"usage": {"inputTokens": 3, "outputTokens": 4, "totalTokens": 7}}),
    ]


kind = sys.argv[1]
frames = reply()
if kind == "bad_crc":
    broken = bytearray(frames[4])
    broken[-6] ^= 0x01
    frames[4] = bytes(broken)
elif kind == "cut":
    frames = frames[:5]
    frames[4] = frames[4][: len(frames[4]) // 2]
elif kind == "exception":
    frames = frames[:2] + [message([(":exception-type", "throttlingException"), (":content-type", "application/json"),
                                    (":message-type", "exception")], b'{"message":"slow down"}')]
elif kind in ("oversized", "short_length"):
    total = 17 * 1024 * 1024 if kind == "oversized" else 8
    prelude = struct.pack(">II", total, 0)
    frames = frames[:2] + [prelude + struct.pack(">I", zlib.crc32(prelude))]
with open(sys.argv[2], "wb") as out:
    out.write(b"".join(frames))
