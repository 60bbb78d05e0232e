#!/usr/bin/env python3
"""An independent check of device-signed receipts, on Python's cryptography package.

Reads one JSON object on standard input:
  {"receipt": {"body", "signature"}, "device_key", "network", "device", "subject", "id",
   "request_hash"}
and writes "valid <state> <code> <payload base64 or null>" or "invalid <reason>".
"""
import base64
import binascii
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

RECEIPT_KEYS = ["version", "kind", "network", "device", "subject", "id", "request_hash",
                "policy_revision", "outcome"]
OUTCOME_KEYS = ["state", "code", "payload"]


def decode(text):
    return base64.b64decode(text, validate=True)


def check(spec):
    try:
        body = decode(spec["receipt"]["body"])
        signature = decode(spec["receipt"]["signature"])
        key = Ed25519PublicKey.from_public_bytes(decode(spec["device_key"]))
    except (binascii.Error, ValueError) as e:
        return "invalid encoding: %s" % e
    try:
        key.verify(signature, body)
    except InvalidSignature:
        return "invalid signature"
    receipt = json.loads(body.decode("utf-8"))
    if list(receipt) != RECEIPT_KEYS or list(receipt["outcome"]) != OUTCOME_KEYS:
        return "invalid key order"
    if json.dumps(receipt, separators=(",", ":")).encode("utf-8") != body:
        return "invalid: body is not compact JSON"
    wanted = {"version": 1, "kind": "receipt"}
    for name in ("network", "device", "subject", "id", "request_hash"):
        wanted[name] = spec[name]
    for name, value in wanted.items():
        if receipt[name] != value:
            return "invalid %s" % name
    if not isinstance(receipt["policy_revision"], int) or receipt["policy_revision"] < 1:
        return "invalid policy_revision"
    outcome = receipt["outcome"]
    payload = outcome["payload"]
    return "valid %s %s %s" % (outcome["state"], outcome["code"], "null" if payload is None else payload)


if __name__ == "__main__":
    print(check(json.load(sys.stdin)))
