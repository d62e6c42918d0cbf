#!/usr/bin/env python3
"""Checks the JSON writer byte for byte against json.dumps.

Usage: writer_diff_check.py FILE

FILE holds pairs of lines: a lossless description of a value, then the text
the writer gave for it ("!refused: <message>" when it refused the value).
A description is JSON in which
  {"n": null} is None, {"b": true} a bool, {"i": "<decimal>"} an int,
  {"f": "<16 hex digits>"} the double with that big-endian bit pattern,
  {"s": "<hex>"} the string whose UTF-8 bytes those are (ill-formed bytes
  decode to U+FFFD as errors="replace" does),
  {"a": [<description>, ...]} a list and
  {"o": [["<key hex>", <description>], ...]} a dict in that order.
Each value is rebuilt and serialized with
json.dumps(value, ensure_ascii=True, allow_nan=False); a value that it refuses
must have been refused by the writer too. Prints the first mismatches and the
counts (values, values of each kind at any depth, refusals); exits 0 only
when every value matches.
"""

import collections
import json
import struct
import sys

SHOWN = 10
EXCERPT = 400


def rebuild(description, kinds):
    ((kind, x),) = description.items()
    kinds[kind] += 1
    if kind == "n":
        return None
    if kind == "b":
        return bool(x)
    if kind == "i":
        return int(x)
    if kind == "f":
        return struct.unpack(">d", bytes.fromhex(x))[0]
    if kind == "s":
        return bytes.fromhex(x).decode("utf-8", "replace")
    if kind == "a":
        return [rebuild(element, kinds) for element in x]
    if kind == "o":
        result = {}
        for key_hex, member in x:
            key = bytes.fromhex(key_hex).decode("utf-8", "replace")
            if key in result:
                raise ValueError(f"duplicate key {key!r}: a dict cannot hold it")
            result[key] = rebuild(member, kinds)
        return result
    raise ValueError(f"unknown kind {kind!r}")


def excerpt(text):
    return text if len(text) <= EXCERPT else text[:EXCERPT] + "..."


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        lines = f.read().split(b"\n")
    if lines and lines[-1] == b"":
        lines.pop()
    if len(lines) % 2:
        print(f"odd number of lines ({len(lines)}): every value needs two")
        return 2

    mismatches = 0
    refused = 0
    kinds = collections.Counter()
    for n in range(0, len(lines), 2):
        description, ours = lines[n], lines[n + 1]
        try:
            value = rebuild(json.loads(description), kinds)
        except ValueError as e:
            print(f"line {n + 1}: bad description: {e}: {excerpt(description.decode())}")
            return 2
        try:
            python = json.dumps(value, ensure_ascii=True, allow_nan=False).encode("ascii")
        except ValueError:
            python = None
            refused += 1
        if python is None:
            same = ours.startswith(b"!refused")
        else:
            same = ours == python
        if same:
            continue
        mismatches += 1
        if mismatches <= SHOWN:
            expected = "(refused)" if python is None else python.decode("ascii")
            print(f"line {n + 1}: {excerpt(description.decode())}")
            print(f"  python: {excerpt(expected)}")
            print(f"  ours:   {excerpt(ours.decode('ascii', 'backslashreplace'))}")
    counts = ", ".join(f"{kind}={kinds[kind]}" for kind in "fisabno" if kinds[kind])
    print(f"compared {len(lines) // 2} values ({counts}; {refused} refused), "
          f"{mismatches} mismatches")
    return 0 if mismatches == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
