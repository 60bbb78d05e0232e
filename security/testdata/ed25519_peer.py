#!/usr/bin/env python3
"""An independent peer for the envelope tests, on Python's cryptography package.

  sign    reads {"network","device","now","payload"} and writes {"owner_key","request"}: a fresh
          owner key grants a fresh subject key "agent.run" on "project-1", and the subject signs
          a command over the payload.
  verify  reads {"key","body","signature"} (standard base64) and writes "valid" or "invalid".
"""
import base64
import hashlib
import json
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat


def b64(data):
    return base64.b64encode(data).decode("ascii")


def public(key):
    return key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def envelope(key, body):
    data = json.dumps(body, separators=(",", ":")).encode("utf-8")
    return {"body": b64(data), "signature": b64(key.sign(data))}


def sign(spec):
    owner = Ed25519PrivateKey.generate()
    subject = Ed25519PrivateKey.generate()
    now = spec["now"]
    grant = {
        "version": 1, "kind": "grant", "network": spec["network"], "id": "grant-py",
        "revision": 1, "subject": "console-py", "subject_key": b64(public(subject)),
        "target": spec["device"], "actions": ["agent.run"], "resources": ["project-1"],
        "not_before": now - 100, "expires": now + 3600,
    }
    command = {
        "version": 1, "kind": "command", "network": spec["network"], "id": "cmd-py",
        "subject": "console-py", "target": spec["device"], "grant_id": "grant-py",
        "grant_revision": 1, "action": "agent.run", "resource": "project-1", "epoch": 0,
        "issued": now, "expires": now + 60,
        "payload_hash": hashlib.sha256(spec["payload"].encode("utf-8")).hexdigest(),
    }
    return {"owner_key": b64(public(owner)),
            "request": {"grant": envelope(owner, grant), "command": envelope(subject, command)}}


def verify(spec):
    key = Ed25519PublicKey.from_public_bytes(base64.b64decode(spec["key"], validate=True))
    try:
        key.verify(base64.b64decode(spec["signature"], validate=True),
                   base64.b64decode(spec["body"], validate=True))
    except InvalidSignature:
        return "invalid"
    return "valid"


def main():
    spec = json.load(sys.stdin)
    if sys.argv[1:] == ["sign"]:
        json.dump(sign(spec), sys.stdout)
    elif sys.argv[1:] == ["verify"]:
        sys.stdout.write(verify(spec))
    else:
        sys.exit("usage: ed25519_peer.py sign|verify < request.json")


if __name__ == "__main__":
    main()
