#!/usr/bin/env python3
"""An independent reader of an action journal folder.

Checks every line of actions.log (member names and order, canonical form, sequence, the SHA-256
chain over whole lines), opens each row with AES-256-GCM under the given key and its
{"sequence","previous"} additional data, and prints each row's plaintext record on its own line.
Exits 1 with a message on standard error at the first fault.

usage: journal_reader.py <journal folder> <key as hex>
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM


class Fault(Exception):
    pass


def canonical(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False)


def strict_b64(text, length=None):
    try:
        raw = base64.b64decode(text, validate=True)
    except ValueError as e:
        raise Fault(f"bad base64: {e}")
    if base64.b64encode(raw).decode() != text:
        raise Fault("non-canonical base64")
    if length is not None and len(raw) != length:
        raise Fault(f"{len(raw)} bytes where {length} are wanted")
    return raw


def read(folder, key):
    aead = AESGCM(key)
    with open(os.path.join(folder, "actions.log"), "rb") as f:
        data = f.read()
    if data and not data.endswith(b"\n"):
        raise Fault("last line has no line feed")
    previous = ""
    records = []
    for sequence, line in enumerate(data.splitlines(keepends=True), start=1):
        members = json.loads(line, object_pairs_hook=lambda pairs: pairs)
        if [k for k, _ in members] != ["sequence", "previous", "nonce", "data"]:
            raise Fault(f"row {sequence}: members {[k for k, _ in members]}")
        row = dict(members)
        if (canonical(row) + "\n").encode() != line:
            raise Fault(f"row {sequence}: not in canonical form")
        if row["sequence"] != sequence:
            raise Fault(f"row {sequence}: sequence {row['sequence']}")
        if row["previous"] != previous:
            raise Fault(f"row {sequence}: chain broken")
        aad = canonical({"sequence": sequence, "previous": previous}).encode()
        try:
            plain = aead.decrypt(strict_b64(row["nonce"], 12), strict_b64(row["data"]), aad)
        except InvalidTag:
            raise Fault(f"row {sequence}: authentication failed")
        record = json.loads(plain, object_pairs_hook=lambda pairs: pairs)
        if not record or record[0][0] != "kind":
            raise Fault(f"row {sequence}: record without kind first")
        records.append(plain.decode())
        previous = hashlib.sha256(line).hexdigest()
    return records


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        for record in read(argv[1], bytes.fromhex(argv[2])):
            print(record)
    except (Fault, ValueError, KeyError) as e:
        print(f"journal fault: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
