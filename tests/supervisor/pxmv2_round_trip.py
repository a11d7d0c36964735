#!/usr/bin/python3
"""One pxmv2 put and get against a running agent, with the independent
client of the Protobuf service's wire tests.

Usage: pxmv2_round_trip.py --port PORT --proto-dir DIR
Exits 0 when the item read back equals the one written.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "pbservice"))
import wire_test  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--proto-dir", required=True)
    args = parser.parse_args()
    wire_test.load_messages(args.proto_dir)
    cs = wire_test.CS
    client = wire_test.Client(args.port)
    client.handshake()
    # Larger than one piece, so the answer comes in chunks.
    data = os.urandom(wire_test.PIECE * 2 + 17)
    put, _ = client.put(1, "py", "round-trip", data)
    if put.code != cs.PutResponse.OK:
        sys.exit("put answered %s" % put)
    first, got, _ = client.get(2, "py", "round-trip")
    if first.code != cs.GetResponse.OK or got != data:
        sys.exit("get answered code %s with %d bytes, want %d" % (first.code, len(got), len(data)))
    client.close()
    print("round trip of %d bytes: ok" % len(data))


if __name__ == "__main__":
    main()
