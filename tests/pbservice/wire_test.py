#!/usr/bin/python3
"""Wire tests of the Protobuf cache service, from an independent client.

The message classes are generated at test time with protoc --python_out
from the schema files; frames, preambles and the expected answers of the
edge cases are written out by hand as bytes.

Usage: wire_test.py --server PATH --proto-dir DIR [unittest args]
"""

import argparse
import collections
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import zlib

import warnings

import xxhash

ARGS = None
Rpc = None
CS = None
Any = None

PIECE = 65536
URL = "type.googleapis.com/"


def load_messages(proto_dir):
    global Rpc, CS, Any
    out = tempfile.mkdtemp(prefix="pbwire_py_")
    for sub, name in (("Rpc", "rpc.proto"), ("CacheServer", "cacheserver.proto")):
        src = os.path.join(proto_dir, sub)
        subprocess.check_call(["protoc", "--python_out=" + out, "-I", src, os.path.join(src, name)])
    sys.path.insert(0, out)
    import rpc_pb2
    import cacheserver_pb2
    from google.protobuf import any_pb2
    Rpc, CS, Any = rpc_pb2, cacheserver_pb2, any_pb2.Any


def blob_hash(data):
    h = xxhash.xxh64(data, seed=0).intdigest()
    return 1 if h == 0 else h


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


def preamble(name=b"ORVANE_CACHE", version=1):
    return name.ljust(16, b"\0")[:16] + struct.pack("<I", version)


def answer_bytes(text):
    return text.encode().ljust(20, b"\0")


class Server:
    """The test server on a free port over a fresh store directory."""

    def __init__(self, *flags):
        self.dir = tempfile.mkdtemp(prefix="pbwire_store_")
        self.log = open(os.path.join(self.dir, "server.log"), "wb")
        self.proc = subprocess.Popen([ARGS.server, "--dir", os.path.join(self.dir, "cache")] + list(flags),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.log)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"PORT (\d+)", line)
        if not m:
            raise RuntimeError("server did not start: %r" % line)
        self.port = int(m.group(1))

    def command(self, cmd):
        self.proc.stdin.write((cmd + "\n").encode())
        self.proc.stdin.flush()

    def metrics(self):
        self.command("metrics")
        values = {}
        while True:
            line = self.proc.stdout.readline().decode()
            if not line or line.strip() == "END":
                return values
            if line.startswith("#") or not line.strip():
                continue
            name, value = line.rsplit(" ", 1)
            values[name] = float(value)

    def wait_metric(self, name, at_least, timeout=30.0):
        """Polls the metrics until `name` reaches `at_least`; its last value."""
        deadline = time.time() + timeout
        while True:
            value = self.metrics().get(name, 0)
            if value >= at_least or time.time() > deadline:
                return value
            time.sleep(0.02)

    def wait_metrics(self, want, timeout=30.0):
        """Polls the metrics until every value in `want` is reached (counters
        may be counted just after the answer left); the last metrics."""
        deadline = time.time() + timeout
        while True:
            m = self.metrics()
            if all(m.get(k) == v for k, v in want.items()) or time.time() > deadline:
                return m
            time.sleep(0.05)

    def read_line(self):
        return self.proc.stdout.readline().decode().strip()

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def connect(self, handshake=True):
        c = Client(self.port)
        if handshake:
            c.handshake()
        return c


class Client:
    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.lock = threading.Lock()
        self.sent = 0
        self.received = 0

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        with self.lock:
            self.sock.sendall(data)
            self.sent += len(data)

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(buf), n))
            buf += chunk
        self.received += n
        return bytes(buf)

    def handshake(self):
        self.send_raw(preamble())
        assert self.recv_exact(20) == answer_bytes("OK")

    def send_segment(self, seg):
        body = seg.SerializeToString()
        self.send_raw(struct.pack("<I", len(body)) + body)

    def send(self, sid, msg, continues=False, type_url=None):
        seg = Rpc.Segment(id=sid, continues=continues)
        seg.payload.type_url = type_url or URL + msg.DESCRIPTOR.full_name
        seg.payload.value = msg.SerializeToString()
        self.send_segment(seg)

    def recv_frame_bytes(self):
        head = self.recv_exact(4)
        (n,) = struct.unpack("<I", head)
        return head + self.recv_exact(n)

    def recv_segment(self):
        raw = self.recv_frame_bytes()
        seg = Rpc.Segment()
        seg.ParseFromString(raw[4:])
        return seg

    def is_closed(self, timeout=30.0):
        """True when the service closed the connection without sending more."""
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return False
        try:
            return self.sock.recv(1) == b""
        except ConnectionResetError:
            return True

    # --- exchanges -------------------------------------------------------

    def put_frames(self, sid, ns, key, data, blob=None, creation_ns=0, retention=0, pieces=None):
        """Segments of a put, as the client sends them."""
        size = len(data)
        out = []
        if size <= PIECE:
            req = CS.PutRequest(nspace=ns, key=key, size=size, value=data, checksum=crc(data),
                                creationNS=creation_ns, retention=retention,
                                blobHash=blob_hash(data) if blob is None else blob)
            out.append((req, False))
            return out
        first = data[:PIECE]
        req = CS.PutRequest(nspace=ns, key=key, size=size, value=first, checksum=crc(first),
                            creationNS=creation_ns, retention=retention, blobHash=1)
        out.append((req, True))
        off = PIECE
        bh = blob_hash(data) if blob is None else blob
        while off < size:
            piece = data[off:off + PIECE]
            end = off + len(piece)
            ch = Rpc.Chunk(offset=off, value=piece, checksum=crc(piece), blobHash=bh if end >= size else 0)
            out.append((ch, end < size))
            off = end
        return out

    def put(self, sid, ns, key, data, **kw):
        for msg, cont in self.put_frames(sid, ns, key, data, **kw):
            self.send(sid, msg, cont)
        return self.expect(sid, CS.PutResponse)

    def expect(self, sid, cls):
        seg = self.recv_segment()
        assert seg.id == sid, (seg.id, sid)
        assert seg.payload.type_url == URL + cls.DESCRIPTOR.full_name, seg.payload.type_url
        msg = cls()
        msg.ParseFromString(seg.payload.value)
        return msg, seg

    def report_lines(self, sid, cls):
        """The JSON lines of a push or pull answer, up to its last one."""
        lines = []
        while True:
            msg, seg = self.expect(sid, cls)
            lines.append(json.loads(msg.detail, object_pairs_hook=collections.OrderedDict))
            if not seg.continues:
                return lines

    def get(self, sid, ns, key):
        """(GetResponse of the first segment, data, list of (segment, message))."""
        self.send(sid, CS.GetRequest(nspace=ns, key=key))
        first, seg = self.expect(sid, CS.GetResponse)
        parts = [(seg, first)]
        data = bytearray(first.value)
        while parts[-1][0].continues:
            s = self.recv_segment()
            assert s.id == sid
            if s.payload.type_url == URL + "Rpc.Chunk":
                ch = Rpc.Chunk()
                ch.ParseFromString(s.payload.value)
                parts.append((s, ch))
                data += ch.value
            else:
                r = CS.GetResponse()
                r.ParseFromString(s.payload.value)
                parts.append((s, r))
        return first, bytes(data), parts


class ServerTest(unittest.TestCase):
    flags = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.flags)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


class PreambleTest(unittest.TestCase):
    def test_answers(self):
        cases = [
            ("correct", preamble(), "OK", False),
            ("NUL then junk", b"ORVANE_CACHE\0\0XY" + struct.pack("<I", 1), "OK", False),
            ("16 non-NUL bytes", b"ORVANE_CACHEXXXX" + struct.pack("<I", 1), "ERR VERSION", True),
            ("version 0", preamble(version=0), "ERR VERSION", True),
            ("version 2", preamble(version=2), "ERR VERSION", True),
            ("lower-case name", preamble(b"orvane_cache"), "ERR VERSION", True),
        ]
        server = Server()
        try:
            for name, data, text, closed in cases:
                with self.subTest(name):
                    c = Client(server.port)
                    c.send_raw(data)
                    self.assertEqual(c.recv_exact(20), answer_bytes(text))
                    # A close is seen at once; the wait only bounds a slow machine.
                    self.assertEqual(c.is_closed(30.0 if closed else 0.3), closed)
                    c.close()
        finally:
            server.stop()

    def test_tls_required(self):
        server = Server("--tls-required")
        try:
            c = Client(server.port)
            c.send_raw(preamble())
            got = c.recv_exact(20)
            self.assertEqual(got, b"ERR TLS_REQUIRED\0\0\0\0")
            self.assertTrue(c.is_closed())
            # A wrong version is still reported as such first.
            c = Client(server.port)
            c.send_raw(preamble(version=2))
            self.assertEqual(c.recv_exact(20), answer_bytes("ERR VERSION"))
        finally:
            server.stop()


def error_frame(sid, code, details):
    """A hand-encoded frame of an Rpc.Error answer."""
    def varint(v):
        out = bytearray()
        while True:
            b = v & 0x7F
            v >>= 7
            if v:
                out.append(b | 0x80)
            else:
                out.append(b)
                return bytes(out)

    err = b""
    if code:
        err += b"\x08" + varint(code)
    if details:
        err += b"\x12" + varint(len(details)) + details.encode()
    url = b"type.googleapis.com/Rpc.Error"
    anyb = b"\x0a" + varint(len(url)) + url + b"\x12" + varint(len(err)) + err
    seg = b""
    if sid:
        seg += b"\x08" + varint(sid)
    seg += b"\x12" + varint(len(anyb)) + anyb
    return struct.pack("<I", len(seg)) + seg


class FrameTest(ServerTest):
    def padded_segment(self, total):
        seg = Rpc.Segment(id=7)
        seg.payload.type_url = URL + "Test.Padding"
        seg.payload.value = b""
        pad = total - seg.ByteSize()
        while True:
            seg.payload.value = b"x" * pad
            size = seg.ByteSize()
            if size == total:
                return seg.SerializeToString()
            pad -= size - total

    def test_largest_frame_is_read(self):
        c = self.server.connect()
        body = self.padded_segment(131072)
        self.assertEqual(len(body), 131072)
        c.send_raw(struct.pack("<I", len(body)) + body)
        self.assertEqual(c.recv_frame_bytes(), error_frame(7, 2, ""))

    def test_one_byte_more_closes(self):
        c = self.server.connect()
        c.send_raw(struct.pack("<I", 131073))
        self.assertTrue(c.is_closed())

    def test_edge_frames(self):
        c = self.server.connect()
        # Empty frame: a segment without payload under id 0.
        c.send_raw(b"\0\0\0\0")
        self.assertEqual(c.recv_frame_bytes(), error_frame(0, 1, "segment with no payload"))
        # Unknown type: NOT_IMPLEMENTED with empty details.
        c.send_raw(struct.pack("<I", 0))
        c.recv_frame_bytes()
        seg = Rpc.Segment(id=5)
        seg.payload.type_url = URL + "CacheServer.Nope"
        c.send_segment(seg)
        self.assertEqual(c.recv_frame_bytes(), error_frame(5, 2, ""))
        # The URL is compared whole: another prefix is unknown too.
        c.send(6, CS.GetRequest(nspace="n", key="k"), type_url="example.com/CacheServer.GetRequest")
        self.assertEqual(c.recv_frame_bytes(), error_frame(6, 2, ""))
        # A stray chunk gets no answer: the next answer is the Head's.
        c.send(99, Rpc.Chunk(offset=3, value=b"abc", checksum=crc(b"abc")))
        c.send(8, CS.HeadRequest(nspace="n", key="missing"))
        head, _ = c.expect(8, CS.HeadResponse)
        self.assertEqual(head.code, CS.HeadResponse.KEY_NOT_FOUND)
        self.assertEqual((head.nspace, head.key), ("n", "missing"))
        # A payload that does not decode as its type.
        seg = Rpc.Segment(id=9)
        seg.payload.type_url = URL + "CacheServer.GetRequest"
        seg.payload.value = b"\xff"
        c.send_segment(seg)
        s = c.recv_segment()
        err = Rpc.Error()
        err.ParseFromString(s.payload.value)
        self.assertEqual((s.id, s.payload.type_url, err.code), (9, URL + "Rpc.Error", Rpc.Error.ERROR))
        self.assertTrue(err.details.startswith("error unmarshaling payload: "), err.details)
        # Still usable afterwards.
        c.send(10, Rpc.InfoRequest(info="not json"))
        info, _ = c.expect(10, Rpc.InfoResponse)
        self.assertRegex(info.info, r'^\{"agent_version":"[^"]+","load":\d+\}$')

    def test_garbage_body_closes(self):
        c = self.server.connect()
        c.send_raw(struct.pack("<I", 3) + b"\xff\xff\xff")
        self.assertTrue(c.is_closed())
        # Other connections are unaffected.
        d = self.server.connect()
        d.send(1, CS.HeadRequest(nspace="n", key="k"))
        head, _ = d.expect(1, CS.HeadResponse)
        self.assertEqual(head.code, CS.HeadResponse.KEY_NOT_FOUND)


class PlaceholderCheck:
    """A split put whose last piece never carries the real blob hash."""

    def test_placeholder_never_replaced(self):
        c = self.server.connect()
        data = os.urandom(PIECE + 10)
        frames = c.put_frames(1, "ph", "k", data, blob=0)
        self.assertEqual(frames[0][0].blobHash, 1)
        for msg, cont in frames:
            c.send(1, msg, cont)
        put, _ = c.expect(1, CS.PutResponse)
        self.assertEqual(put.code, CS.PutResponse.OK)
        first, got, _ = c.get(2, "ph", "k")
        self.assertEqual(got, data)
        self.assertEqual(first.blobHash, self.placeholder_stored_as(data))


class RoundTripTest(ServerTest, PlaceholderCheck):
    # Recorded as announced: the hash in force is the placeholder.
    placeholder_stored_as = staticmethod(lambda data: 1)

    SIZES = [0, 1, 65535, 65536, 65537, 131072, 10 * 1024 * 1024 + 3, 200 * 1024 * 1024]

    def check_get(self, first, data, parts, want):
        size = len(want)
        self.assertEqual(first.code, CS.GetResponse.OK)
        self.assertEqual(first.size, size)
        self.assertEqual(first.blobHash, blob_hash(want))
        self.assertEqual(data, want)
        self.assertEqual(first.checksum, crc(first.value))
        offset = 0  # bytes in the parts before this one
        for i, (seg, msg) in enumerate(parts):
            last = i == len(parts) - 1
            value = msg.value  # a copy on each access: read it once
            self.assertEqual(seg.continues, not last, i)
            self.assertLessEqual(len(value), PIECE)
            if i:
                self.assertIsInstance(msg, Rpc.Chunk)
                self.assertEqual(msg.checksum, crc(value), i)
                self.assertEqual(msg.offset, offset)
                self.assertEqual(msg.blobHash, blob_hash(want) if last else 0, i)
            offset += len(value)
        if size <= PIECE:
            self.assertEqual(len(parts), 1)

    def test_round_trips(self):
        sizes = self.SIZES
        if ARGS.max_size:
            sizes = sorted(set([s for s in sizes if s <= ARGS.max_size] + [ARGS.max_size]))
        c = self.server.connect()
        for i, size in enumerate(sizes):
            with self.subTest(size=size):
                data = os.urandom(size)
                put, _ = c.put(100 + i, "rt", "k%d" % size, data)
                self.assertEqual(put.code, CS.PutResponse.OK)
                first, got, parts = c.get(200 + i, "rt", "k%d" % size)
                self.check_get(first, got, parts, data)
                del data, got, parts

    def test_put_frames_shape(self):
        # The client side of the piece rules, checked on our own encoder.
        c = Client.__new__(Client)
        exact = c.put_frames(1, "n", "k", b"a" * 65536)
        self.assertEqual(len(exact), 1)
        self.assertFalse(exact[0][1])
        split = c.put_frames(1, "n", "k", b"a" * 65537)
        self.assertEqual([cont for _, cont in split], [True, False])
        self.assertEqual(split[0][0].blobHash, 1)
        self.assertEqual(split[1][0].blobHash, blob_hash(b"a" * 65537))

    def test_failed_puts_store_nothing(self):
        data = os.urandom(3 * PIECE)
        cases = {
            "offset gap": lambda f: f[2][0].__setattr__("offset", f[2][0].offset + 1),
            "bad crc": lambda f: f[1][0].__setattr__("checksum", f[1][0].checksum ^ 1),
        }
        c = self.server.connect()
        for n, (name, spoil) in enumerate(cases.items()):
            with self.subTest(name):
                frames = c.put_frames(300 + n, "fail", name, data)
                spoil(frames)
                for msg, cont in frames:
                    c.send(300 + n, msg, cont)
                put, _ = c.expect(300 + n, CS.PutResponse)
                self.assertEqual(put.code, CS.PutResponse.ERROR)
        # Size mismatch: the stream ends before the announced size.
        frames = c.put_frames(310, "fail", "short", data)
        c.send(310, frames[0][0], True)
        c.send(310, frames[1][0], False)
        put, _ = c.expect(310, CS.PutResponse)
        self.assertEqual(put.code, CS.PutResponse.ERROR)
        # A foreign segment type inside the stream closes the connection.
        d = self.server.connect()
        frames = d.put_frames(320, "fail", "foreign", data)
        d.send(320, frames[0][0], True)
        d.send(320, CS.HeadRequest(nspace="fail", key="x"), True)
        put, _ = d.expect(320, CS.PutResponse)
        self.assertEqual(put.code, CS.PutResponse.ERROR)
        self.assertTrue(d.is_closed())
        time.sleep(0.2)
        for key in ["offset gap", "bad crc", "short", "foreign"]:
            c.send(330, CS.GetRequest(nspace="fail", key=key))
            got, _ = c.expect(330, CS.GetResponse)
            self.assertEqual(got.code, CS.GetResponse.KEY_NOT_FOUND, key)

    def test_superceded_and_replacement(self):
        c = self.server.connect()
        t = 1_700_000_000 * 10**9
        put, _ = c.put(1, "sup", "k", b"first", creation_ns=t)
        self.assertEqual(put.code, CS.PutResponse.OK)
        put, _ = c.put(2, "sup", "k", b"second", creation_ns=t)
        self.assertEqual(put.code, CS.PutResponse.SUPERCEDED)
        put, _ = c.put(3, "sup", "k", b"older", creation_ns=t - 10**9)
        self.assertEqual(put.code, CS.PutResponse.SUPERCEDED)
        put, _ = c.put(4, "sup", "k", b"third", creation_ns=t + 10**9)
        self.assertEqual(put.code, CS.PutResponse.OK)
        _, data, _ = c.get(5, "sup", "k")
        self.assertEqual(data, b"third")

    def test_nul_namespace_refused(self):
        c = self.server.connect()
        put, _ = c.put(1, "a\0b", "k", b"x")
        self.assertEqual(put.code, CS.PutResponse.ERROR)
        big = CS.PutRequest(nspace="n", key="huge", size=2**64 - 1, value=b"x", checksum=crc(b"x"))
        c.send(2, big, True)
        put, _ = c.expect(2, CS.PutResponse)
        self.assertEqual(put.code, CS.PutResponse.ERROR)

    def test_interleaved_streams(self):
        c = self.server.connect()
        stored = {}
        for i in range(25):
            data = os.urandom(PIECE * 2 + i)
            stored["g%d" % i] = data
            put, _ = c.put(1000 + i, "mix", "g%d" % i, data)
            self.assertEqual(put.code, CS.PutResponse.OK)
        puts = {}
        frames = []
        for i in range(25):
            data = os.urandom(PIECE * 2 + 7 * i)
            puts[2000 + i] = ("p%d" % i, data)
            frames.append([(2000 + i, m, cont) for m, cont in c.put_frames(2000 + i, "mix", "p%d" % i, data)])
            frames.append([(3000 + i, CS.GetRequest(nspace="mix", key="g%d" % i), False)])
        # Round-robin, one frame of each stream at a time.
        pending = [list(f) for f in frames]
        while any(pending):
            for f in pending:
                if f:
                    sid, msg, cont = f.pop(0)
                    c.send(sid, msg, cont)
        answers = {}
        gets = {}
        want_gets = set(range(3000, 3025))
        while len(answers) < 25 or want_gets - set(k for k, v in gets.items() if v[-1][0].continues is False):
            s = c.recv_segment()
            if 2000 <= s.id < 2025:
                r = CS.PutResponse()
                r.ParseFromString(s.payload.value)
                answers[s.id] = r.code
            else:
                self.assertIn(s.id, want_gets)
                cls = CS.GetResponse if s.id not in gets else Rpc.Chunk
                m = cls()
                m.ParseFromString(s.payload.value)
                gets.setdefault(s.id, []).append((s, m))
        self.assertEqual(set(answers.values()), {CS.PutResponse.OK})
        for sid, parts in gets.items():
            data = b"".join(m.value for _, m in parts)
            self.assertEqual(data, stored["g%d" % (sid - 3000)])
        for sid, (key, data) in puts.items():
            _, got, _ = c.get(sid, "mix", key)
            self.assertEqual(got, data)


class FollowTest(ServerTest, PlaceholderCheck):
    flags = ("--validate-puts",)
    # The store checks hashes of writes: the digest of what was written.
    placeholder_stored_as = staticmethod(blob_hash)

    def test_get_follows_slow_put(self):
        data = os.urandom(20 * 1024 * 1024)
        w = self.server.connect()
        frames = w.put_frames(1, "follow", "big", data)
        segments = self.server.metrics().get("zoq_agent_protobuf_segments_in", 0)
        for msg, cont in frames[:4]:
            w.send(1, msg, cont)
        # The service has read the first pieces (a busy machine may take a
        # while), and has had a moment to create the item.
        self.assertGreaterEqual(self.server.wait_metric("zoq_agent_protobuf_segments_in", segments + 4), segments + 4)
        time.sleep(0.3)
        r = self.server.connect()
        result = {}

        def reader():
            result["get"] = r.get(2, "follow", "big")

        t = threading.Thread(target=reader)
        t.start()
        for i, (msg, cont) in enumerate(frames[4:]):
            w.send(1, msg, cont)
            if i % 20 == 0:
                time.sleep(0.02)
        put, _ = w.expect(1, CS.PutResponse)
        self.assertEqual(put.code, CS.PutResponse.OK)
        t.join(120)
        first, got, parts = result["get"]
        self.assertEqual(first.code, CS.GetResponse.OK)
        self.assertEqual(first.size, len(data))
        # A write in progress reports the hash its writer announced: a
        # split put's first piece announces 1.
        self.assertEqual(first.blobHash, 1)
        self.assertEqual(got, data)
        self.assertFalse(parts[-1][0].continues)
        for seg, m in parts[1:]:
            self.assertEqual(m.checksum, crc(m.value))
        # Once committed the real hash is known.
        time.sleep(0.2)
        head_c = self.server.connect()
        head_c.send(3, CS.HeadRequest(nspace="follow", key="big"))
        head, _ = head_c.expect(3, CS.HeadResponse)
        self.assertEqual((head.code, head.size, head.blobHash), (CS.HeadResponse.OK, len(data), blob_hash(data)))

    def test_get_follows_put_on_the_same_connection(self):
        # A small item still being written: its reader waits for pieces that
        # come through this very connection, so the get must not hold up
        # the connection's reading.
        data = os.urandom(PIECE + 1000)
        c = self.server.connect()
        frames = c.put_frames(1, "follow", "same", data)
        c.send(1, *frames[0])
        # The put's task creates the item while the connection reads on.
        deadline = time.time() + 30
        while True:
            c.send(2, CS.HeadRequest(nspace="follow", key="same"))
            head, _ = c.expect(2, CS.HeadResponse)
            if head.code != CS.HeadResponse.KEY_NOT_FOUND or time.time() > deadline:
                break
            time.sleep(0.01)
        self.assertEqual((head.code, head.size), (CS.HeadResponse.OK, len(data)))
        segments = self.server.metrics().get("zoq_agent_protobuf_segments_in", 0)
        c.send(3, CS.GetRequest(nspace="follow", key="same"))
        # The get is read (and waits for the data) before the rest comes.
        self.assertGreaterEqual(self.server.wait_metric("zoq_agent_protobuf_segments_in", segments + 1), segments + 1)
        for msg, cont in frames[1:]:
            c.send(1, msg, cont)
        answers = {}
        data_got = bytearray()
        while 1 not in answers or 3 not in answers:
            s = c.recv_segment()
            if s.id == 1:
                answers[1] = CS.PutResponse.FromString(s.payload.value)
            elif s.payload.type_url == URL + "Rpc.Chunk":
                data_got += Rpc.Chunk.FromString(s.payload.value).value
                if not s.continues:
                    answers[3] = True
            else:
                first = CS.GetResponse.FromString(s.payload.value)
                self.assertEqual((first.code, first.size), (CS.GetResponse.OK, len(data)))
                data_got += first.value
                if not s.continues:
                    answers[3] = True
        self.assertEqual(answers[1].code, CS.PutResponse.OK)
        self.assertEqual(bytes(data_got), data)


class RecordedBlobHashTest(unittest.TestCase):
    """A recorded blob hash of 1 (the digest of content whose XXH64 is 0 or
    1) is reported and replicated as recorded, never as 0."""

    def setUp(self):
        # Committed at once, so that listings see every item.
        self.a = Server("--max-pending", "0")
        self.b = Server("--max-pending", "0")
        self.c = Server("--max-pending", "0")

    def tearDown(self):
        for s in (self.a, self.b, self.c):
            s.stop()

    def head_and_get(self, server, key, data):
        c = server.connect()
        c.send(1, CS.HeadRequest(nspace="one", key=key))
        head, _ = c.expect(1, CS.HeadResponse)
        first, got, parts = c.get(2, "one", key)
        c.close()
        return (head.code, head.blobHash), (first.code, first.blobHash, parts[-1][1].blobHash, got == data)

    def test_hash_one_is_kept(self):
        small = b"small item"
        large = os.urandom(PIECE + 100)
        c = self.a.connect()
        for sid, (key, data) in enumerate((("small", small), ("large", large)), start=1):
            put, _ = c.put(sid, "one", key, data, blob=1)
            self.assertEqual(put.code, CS.PutResponse.OK)
        c.close()
        for key, data in (("small", small), ("large", large)):
            self.assertEqual(self.head_and_get(self.a, key, data),
                             ((CS.HeadResponse.OK, 1), (CS.GetResponse.OK, 1, 1, True)), key)

        # B pulls from A, A pushes to C: both keep the hash.
        b = self.b.connect()
        b.send(3, CS.PullRequest(endpoints=["protobuf://127.0.0.1:%d/one" % self.a.port]))
        lines = b.report_lines(3, CS.PullResponse)
        self.assertEqual(lines[-1]["msg"], "pull completed", lines)
        self.assertEqual((lines[-1]["keys"], lines[-1]["errors"]), (2, 0), lines)
        a = self.a.connect()
        a.send(4, CS.PushRequest(destination="127.0.0.1:%d" % self.c.port))
        lines = a.report_lines(4, CS.PushResponse)
        self.assertEqual(lines[-1]["msg"], "push completed", lines)
        self.assertEqual((lines[-1]["keys"], lines[-1]["errors"]), (2, 0), lines)
        for server in (self.b, self.c):
            for key, data in (("small", small), ("large", large)):
                self.assertEqual(self.head_and_get(server, key, data),
                                 ((CS.HeadResponse.OK, 1), (CS.GetResponse.OK, 1, 1, True)), key)


class PullEndpointTest(ServerTest):
    def test_endpoint_without_slashes_is_a_pull_error(self):
        c = self.server.connect()
        c.send(1, CS.PullRequest(endpoints=["protobuf:127.0.0.1:%d" % self.server.port]))
        lines = c.report_lines(1, CS.PullResponse)
        self.assertEqual([l["msg"] for l in lines], ["pull error", "pull completed"], lines)
        self.assertEqual(list(lines[0].keys()), ["msg", "error"])
        self.assertEqual((lines[-1]["namespaces"], lines[-1]["keys"], lines[-1]["errors"]), (1, 1, 1), lines)


class KeysSinceTest(ServerTest):
    def test_paging_visits_every_key_once(self):
        c = self.server.connect()
        base = 1_600_000_000 * 10**9
        keys = {}
        for i in range(2500):
            ts = base + (i % 10) * 10**9
            key = "key%05d" % ((i * 7919) % 2500)
            keys[key] = ts
            c.send(i + 1, CS.PutRequest(nspace="ks", key=key, size=1, value=b"x", checksum=crc(b"x"),
                                        creationNS=ts))
        for i in range(2500):
            s = c.recv_segment()
            m = CS.PutResponse()
            m.ParseFromString(s.payload.value)
            self.assertEqual(m.code, CS.PutResponse.OK)
        deadline = time.time() + 30
        seen = []
        while time.time() < deadline:
            seen = self.page_all(c, 100)
            if len(seen) >= 2500:
                break
            time.sleep(0.5)
        self.assertEqual(len(seen), 2500)
        self.assertEqual(sorted(k for k, _ in seen), sorted(keys))
        self.assertEqual(dict(seen), keys)
        self.assertEqual(seen, sorted(seen, key=lambda kt: (kt[1], kt[0])))
        # A namespace listing sees the one namespace.
        c.send(9000, CS.ListNamespacesRequest(marker="", count=10))
        ln, _ = c.expect(9000, CS.ListNamespacesResponse)
        self.assertEqual(list(ln.namespaces), ["ks"])
        c.send(9001, CS.ListNamespacesRequest(marker="", count=0))
        ln, _ = c.expect(9001, CS.ListNamespacesResponse)
        self.assertEqual((ln.code, list(ln.namespaces)), (0, []))
        c.send(9002, CS.KeysSinceRequest(namespace="nothing", count=5))
        ks, _ = c.expect(9002, CS.KeysSinceResponse)
        self.assertEqual((ks.code, ks.namespace, list(ks.keys)), (0, "nothing", []))

    def page_all(self, c, count):
        marker, ts, out = "", 0, []
        sid = 5000
        while True:
            sid += 1
            c.send(sid, CS.KeysSinceRequest(namespace="ks", marker=marker, timestampNS=ts, count=count))
            r, _ = c.expect(sid, CS.KeysSinceResponse)
            self.assertEqual(r.code, CS.KeysSinceResponse.OK)
            self.assertEqual(r.namespace, "ks")
            self.assertEqual(len(r.keys), len(r.timestampNSes))
            out += list(zip(r.keys, r.timestampNSes))
            if len(r.keys) < count:
                return out
            marker, ts = r.keys[-1], r.timestampNSes[-1]


class GracefulStopTest(unittest.TestCase):
    def test_running_put_finishes(self):
        server = Server()
        try:
            busy = server.connect()
            idle = server.connect()
            data = os.urandom(PIECE * 4)
            frames = busy.put_frames(1, "gs", "k", data)
            busy.send(1, frames[0][0], True)
            # The put is under way before the stop: its first segment was
            # read (the two preambles are not segments).
            self.assertEqual(server.wait_metric("zoq_agent_protobuf_segments_in", 1), 1)
            time.sleep(0.3)
            server.command("shutdown")
            # The idle connection closes at once.
            self.assertTrue(idle.is_closed(5))
            # A new request on the busy connection is refused.
            busy.send(2, CS.HeadRequest(nspace="gs", key="k"))
            self.assertEqual(busy.recv_frame_bytes(), error_frame(2, 1, "shutting down"))
            # Shutdown has not returned while the put runs.
            r, _, _ = select.select([server.proc.stdout], [], [], 0.5)
            self.assertEqual(r, [])
            for msg, cont in frames[1:]:
                busy.send(1, msg, cont)
            put, _ = busy.expect(1, CS.PutResponse)
            self.assertEqual(put.code, CS.PutResponse.OK)
            self.assertTrue(busy.is_closed())
            self.assertTrue(server.read_line().startswith("STOPPED"))
            with self.assertRaises(OSError):
                Client(server.port).handshake()
        finally:
            server.stop()

    def test_close_drops_connections(self):
        server = Server()
        try:
            busy = server.connect()
            frames = busy.put_frames(1, "gs", "k", os.urandom(PIECE * 4))
            busy.send(1, frames[0][0], True)
            time.sleep(0.2)
            server.command("close")
            self.assertTrue(server.read_line().startswith("STOPPED"))
            self.assertTrue(busy.is_closed())
        finally:
            server.stop()


class CountersTest(unittest.TestCase):
    def test_scripted_session(self):
        server = Server()
        try:
            c = server.connect()
            put, _ = c.put(1, "m", "k", b"0123456789")
            self.assertEqual(put.code, CS.PutResponse.OK)
            first, data, _ = c.get(2, "m", "k")
            self.assertEqual(data, b"0123456789")
            c.send(3, CS.GetRequest(nspace="m", key="missing"))
            miss, _ = c.expect(3, CS.GetResponse)
            self.assertEqual(miss.code, CS.GetResponse.KEY_NOT_FOUND)
            c.send(4, CS.HeadRequest(nspace="m", key="k"))
            head, _ = c.expect(4, CS.HeadResponse)
            self.assertEqual((head.code, head.size, head.blobHash), (0, 10, blob_hash(b"0123456789")))
            c.send_raw(b"\0\0\0\0")
            c.recv_frame_bytes()
            c.send(5, CS.DeleteRequest(nspace="m", key="k"))
            dl, _ = c.expect(5, CS.DeleteResponse)
            self.assertEqual(dl.code, 0)
            p = "zoq_agent_protobuf_"
            m = server.wait_metrics({p + "segments_out": 6, p + "bytes_out": c.received,
                                     p + 'requests{code="0",method="delete"}': 1})
            self.assertEqual(m[p + "connects"], 1)
            self.assertEqual(m[p + "segments_in"], 6)
            self.assertEqual(m[p + "segments_out"], 6)
            self.assertEqual(m[p + "bytes_in"], c.sent)
            self.assertEqual(m[p + "bytes_out"], c.received)
            for labels, want in [('code="0",method="put"', 1), ('code="0",method="get"', 1),
                                 ('code="3",method="get"', 1), ('code="0",method="head"', 1),
                                 ('code="0",method="delete"', 1)]:
                self.assertEqual(m[p + "requests{" + labels + "}"], want, labels)
            self.assertEqual(m[p + "cache_hits"], 2)
            self.assertEqual(m[p + "cache_misses"], 1)
            self.assertEqual(m[p + "cache_bytes_in"], 10)
            self.assertEqual(m[p + "cache_bytes_out"], 10)
        finally:
            server.stop()


class AuthTest(unittest.TestCase):
    def test_auth_required(self):
        server = Server("--auth-required")
        try:
            c = server.connect()
            c.send_raw(b"\0\0\0\0")
            self.assertEqual(c.recv_frame_bytes(), error_frame(0, 1, "segment with no payload"))
            c.send(1, CS.HeadRequest(nspace="n", key="k"))
            self.assertEqual(c.recv_frame_bytes(), error_frame(1, 3, "authorization required"))
            c.send(2, Rpc.Chunk(offset=1))
            self.assertEqual(c.recv_frame_bytes(), error_frame(2, 3, "authorization required"))
            c.send(3, Rpc.AuthRequest(token="Basic:user:pass"))
            r, _ = c.expect(3, Rpc.AuthResponse)
            self.assertEqual((r.code, r.details), (Rpc.AuthResponse.ERROR, "Invalid basic auth; not a test build."))
            c.send(4, Rpc.AuthRequest(token="weird token"))
            r, _ = c.expect(4, Rpc.AuthResponse)
            self.assertEqual(r.details, 'Invalid auth; unsure how to handle auth type "weird".')
        finally:
            server.stop()


I64_MAX = 2**63 - 1
I64_MIN = -2**63
# The largest Unix seconds whose nanoseconds fit in a signed 64-bit count.
MAX_SECONDS = 9223372036


class TimeRangeTest(ServerTest):
    """A put's times must fit the store's signed 64-bit nanoseconds; one that
    does not is refused and nothing is written."""

    CASES = [
        # name, time fields of the PutRequest, stored
        ("expiration 2^62 s", dict(expiration=2**62), False),
        ("creation 2^62 s", dict(creation=2**62), False),
        ("expiration -2^62 s", dict(expiration=-2**62), False),
        ("creation 2^40 s", dict(creation=2**40), False),
        ("creation largest int64 s", dict(creation=I64_MAX), False),
        ("expiration smallest int64 s", dict(expiration=I64_MIN), False),
        ("creation one second past the range", dict(creation=MAX_SECONDS + 1), False),
        ("expiration one second before the range", dict(expiration=-MAX_SECONDS - 1), False),
        ("creation at the end of the range", dict(creation=MAX_SECONDS), True),
        ("expiration at the start of the range", dict(expiration=-MAX_SECONDS), True),
        ("creationNS largest", dict(creationNS=I64_MAX), True),
        ("creationNS smallest", dict(creationNS=I64_MIN), True),
        ("expirationNS largest", dict(expirationNS=I64_MAX), True),
        ("expirationNS smallest", dict(expirationNS=I64_MIN), True),
        ("nanoseconds win over seconds", dict(creationNS=10**18, creation=2**62), True),
    ]

    def keys_since(self, c, sid, ts):
        c.send(sid, CS.KeysSinceRequest(namespace="times", timestampNS=ts, count=100))
        r, _ = c.expect(sid, CS.KeysSinceResponse)
        self.assertEqual(r.code, CS.KeysSinceResponse.OK)
        return dict(zip(r.keys, r.timestampNSes))

    def wait_keys(self, c, want):
        deadline = time.time() + 30
        sid = 500
        while True:
            sid += 1
            got = self.keys_since(c, sid, I64_MIN)
            if set(got) == want or time.time() > deadline:
                return got
            time.sleep(0.1)

    def head_code(self, c, sid, key):
        c.send(sid, CS.HeadRequest(nspace="times", key=key))
        head, _ = c.expect(sid, CS.HeadResponse)
        return head.code

    def test_out_of_range_times_are_refused(self):
        c = self.server.connect()
        for i, (name, times, stored) in enumerate(self.CASES):
            with self.subTest(name):
                req = CS.PutRequest(nspace="times", key=name, size=1, value=b"x", checksum=crc(b"x"),
                                    blobHash=blob_hash(b"x"), **times)
                c.send(i + 1, req)
                put, _ = c.expect(i + 1, CS.PutResponse)
                self.assertEqual(put.code, CS.PutResponse.OK if stored else CS.PutResponse.ERROR)
        kept = {name for name, _, stored in self.CASES if stored}
        listed = self.wait_keys(c, kept)
        self.assertEqual(set(listed), kept)
        self.assertEqual(listed["creationNS largest"], I64_MAX)
        # Every stored item reads back; none of the refused ones exists.
        for i, (name, _, stored) in enumerate(self.CASES):
            with self.subTest(name):
                self.assertEqual(self.head_code(c, 100 + i, name),
                                 CS.HeadResponse.OK if stored else CS.HeadResponse.KEY_NOT_FOUND)
                if stored:
                    first, data, _ = c.get(200 + i, "times", name)
                    self.assertEqual((first.code, data), (CS.GetResponse.OK, b"x"))
        # Listing from the extreme instants: strictly after (time, marker).
        self.assertEqual(set(self.keys_since(c, 300, I64_MAX)), {"creationNS largest"})
        self.assertEqual(set(self.keys_since(c, 301, -1)), kept)
        # The namespace goes whole.
        c.send(302, CS.DeleteNamespaceRequest(nspace="times"))
        dn, _ = c.expect(302, CS.DeleteNamespaceResponse)
        self.assertEqual(dn.code, CS.DeleteNamespaceResponse.OK)
        self.assertEqual(self.wait_keys(c, set()), {})
        for i, name in enumerate(sorted(kept)):
            self.assertEqual(self.head_code(c, 400 + i, name), CS.HeadResponse.KEY_NOT_FOUND, name)


class WideValuesTest(ServerTest):
    """The largest values of the unsigned fields are taken without overflow
    (the test server runs under the undefined-behaviour checker)."""

    def test_largest_unsigned_values(self):
        c = self.server.connect()
        u32, u64 = 2**32 - 1, 2**64 - 1
        put, _ = c.put(1, "wide", "k", b"v", blob=u64, retention=u32)
        self.assertEqual(put.code, CS.PutResponse.OK)
        c.send(2, CS.HeadRequest(nspace="wide", key="k"))
        head, _ = c.expect(2, CS.HeadResponse)
        self.assertEqual((head.code, head.blobHash), (CS.HeadResponse.OK, u64))
        first = CS.PutRequest(nspace="wide", key="far", size=2, value=b"x", checksum=crc(b"x"), blobHash=1)
        c.send(3, first, True)
        c.send(3, Rpc.Chunk(offset=u64, value=b"y", checksum=crc(b"y"), blobHash=u64))
        put, _ = c.expect(3, CS.PutResponse)
        self.assertEqual(put.code, CS.PutResponse.ERROR)
        c.send(4, CS.KeysSinceRequest(namespace="wide", timestampNS=I64_MIN, count=u32))
        ks, _ = c.expect(4, CS.KeysSinceResponse)
        self.assertEqual(ks.code, CS.KeysSinceResponse.OK)
        c.send(5, CS.ListNamespacesRequest(count=u32))
        ln, _ = c.expect(5, CS.ListNamespacesResponse)
        self.assertEqual(ln.code, CS.ListNamespacesResponse.OK)


def refused_preamble(client):
    """True when the service closed the connection without answering."""
    return client.is_closed(30.0)


class LimitsTest(unittest.TestCase):
    """The limits against one peer, each shrunk by a flag of the test server;
    connections that have sent their preamble and wait are never timed out."""

    def assert_open(self, c, sid):
        self.assertFalse(c.is_closed(0))
        c.send(sid, CS.HeadRequest(nspace="idle", key="k"))
        head, _ = c.expect(sid, CS.HeadResponse)
        self.assertEqual(head.code, CS.HeadResponse.KEY_NOT_FOUND)

    def test_preamble_deadline(self):
        server = Server("--preamble-timeout-ms", "2000")
        try:
            idle = server.connect()
            silent = Client(server.port)
            partial = Client(server.port)
            partial.send_raw(preamble()[:10])
            self.assertTrue(refused_preamble(silent))
            self.assertTrue(refused_preamble(partial))
            # Idle since before the silent ones came.
            self.assert_open(idle, 1)
        finally:
            server.stop()

    def test_idle_put_stream_deadline(self):
        server = Server("--validate-puts", "--put-piece-timeout-ms", "1000")
        try:
            idle = server.connect()
            c = server.connect()
            first = CS.PutRequest(nspace="idle", key="stalled", size=2, value=b"x", checksum=crc(b"x"), blobHash=1)
            c.send(1, first, True)
            put, _ = c.expect(1, CS.PutResponse)
            self.assertEqual(put.code, CS.PutResponse.ERROR)
            # A late piece of the ended stream is dropped: the next answer is
            # the head's, on the same connection.
            c.send(1, Rpc.Chunk(offset=1, value=b"y", checksum=crc(b"y"), blobHash=blob_hash(b"xy")))
            c.send(2, CS.HeadRequest(nspace="idle", key="stalled"))
            head, _ = c.expect(2, CS.HeadResponse)
            self.assertEqual(head.code, CS.HeadResponse.KEY_NOT_FOUND)
            # The write in progress was given up: the key takes a new put.
            put, _ = c.put(3, "idle", "stalled", b"xy")
            self.assertEqual(put.code, CS.PutResponse.OK)
            _, data, _ = c.get(4, "idle", "stalled")
            self.assertEqual(data, b"xy")
            self.assert_open(idle, 1)
        finally:
            server.stop()

    def test_open_streams_per_connection(self):
        server = Server("--max-streams", "50")
        try:
            c = server.connect()
            for sid in range(1, 51):
                req = CS.PutRequest(nspace="cap", key="k%d" % sid, size=2, value=b"x", checksum=crc(b"x"), blobHash=1)
                c.send(sid, req, True)
            # One stream more is refused; its later piece finds no stream.
            c.send(51, CS.PutRequest(nspace="cap", key="k51", size=2, value=b"x", checksum=crc(b"x"), blobHash=1),
                   True)
            self.assertEqual(c.recv_frame_bytes(), error_frame(51, 1, "too many open streams"))
            c.send(51, Rpc.Chunk(offset=1, value=b"y", checksum=crc(b"y"), blobHash=blob_hash(b"xy")))
            # Requests of one segment are still served, on this connection
            # and on others.
            c.send(52, CS.HeadRequest(nspace="cap", key="k51"))
            head, _ = c.expect(52, CS.HeadResponse)
            self.assertEqual(head.code, CS.HeadResponse.KEY_NOT_FOUND)
            other = server.connect()
            other.send(1, CS.HeadRequest(nspace="cap", key="k1"))
            head, _ = other.expect(1, CS.HeadResponse)
            self.assertEqual(head.code, CS.HeadResponse.KEY_NOT_FOUND)
            # Open streams still take their pieces; one that has its last
            # piece frees a place.
            c.send(1, Rpc.Chunk(offset=1, value=b"y", checksum=crc(b"y"), blobHash=blob_hash(b"xy")))
            put, _ = c.expect(1, CS.PutResponse)
            self.assertEqual(put.code, CS.PutResponse.OK)
            put, _ = c.put(53, "cap", "again", os.urandom(PIECE + 1))
            self.assertEqual(put.code, CS.PutResponse.OK)
        finally:
            server.stop()

    def test_connection_cap(self):
        server = Server("--max-connections", "20")
        try:
            held = [server.connect() for _ in range(20)]
            # Beyond the cap a connection is accepted and closed at once, and
            # a burst of them logs at most one line per second.
            start = time.monotonic()
            for _ in range(30):
                self.assertTrue(refused_preamble(Client(server.port)))
            elapsed = time.monotonic() - start
            with open(os.path.join(server.dir, "server.log")) as f:
                lines = [l for l in f if "too many connections" in l]
            self.assertGreaterEqual(len(lines), 1)
            self.assertLessEqual(len(lines), elapsed + 1)
            # The connections held are served, and one that ends frees a place.
            self.assert_open(held[-1], 1)
            held.pop(0).close()
            deadline = time.time() + 30
            while True:
                fresh = Client(server.port)
                fresh.send_raw(preamble())
                try:
                    if fresh.recv_exact(20) == answer_bytes("OK"):
                        break
                except (EOFError, ConnectionResetError):
                    pass
                self.assertLess(time.time(), deadline)
                time.sleep(0.05)
            self.assert_open(fresh, 1)
        finally:
            server.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--max-size", type=int, default=int(os.environ.get("PBWIRE_MAX_SIZE", "0")))
    ARGS, rest = parser.parse_known_args()
    warnings.simplefilter("ignore", ResourceWarning)
    load_messages(ARGS.proto_dir)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
