#!/usr/bin/env python3
"""Checks provider signatures with Python's cryptography package, apart from our own Ed25519.

Reads a JSON list of {"key", "body", "signature"} (standard base64) on standard input and writes a
JSON list with, for each entry, {"valid": the signature verifies under the key, "sorted": the body
is compact JSON with its top-level members in ascending order, "document": the body as JSON}.
"""
import base64
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey


def check(entry):
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(entry["key"], validate=True))
    body = base64.b64decode(entry["body"], validate=True)
    try:
        key.verify(base64.b64decode(entry["signature"], validate=True), body)
        valid = True
    except InvalidSignature:
        valid = False
    document = json.loads(body.decode("utf-8"))
    names = list(document)
    compact = json.dumps(document, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    return {"valid": valid, "sorted": names == sorted(names) and compact == body, "document": document}


def main():
    json.dump([check(e) for e in json.load(sys.stdin)], sys.stdout)


if __name__ == "__main__":
    main()
