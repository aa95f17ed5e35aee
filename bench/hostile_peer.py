#!/usr/bin/env python3
"""A peer that the receiver admits and that then behaves badly, to see what it costs the receiver.

It announces a file with one SESSION_REQ (repeated until the first HEARTBEAT comes back, as the
real sender does), then floods well-formed DATA and PARITY datagrams chosen to make the receiver
hold as much as it can, all from the one socket the receiver admitted, so none of it is dropped as
a stranger's. The heartbeats that come back are counted throughout; after the flood it keeps
listening for a while, since a receiver that still beats has survived it.

Modes:
  sparse  --stride N --count C    DATA for chunks 0, N, 2N, ... (C datagrams): the watermark never
                                  moves past chunk 0, so nothing can be written out or given back.
                                  Chunk numbers past the end of the file wrap round to its start.
  parity  --blocks B --shards S   for each of B blocks, PARITY 0..S-1 and no DATA at all, the prefix
                                  announcing --data-shards data and S parity shards (with the
                                  defaults, more shards than any code has: no rebuild ever ends a
                                  block).
  mixed   --count C               DATA for random chunks and PARITY for random blocks of the file
                                  (seeded), every header valid for the announced size.

Prints one line on standard output:
  probe mode=... sent=... heartbeats=... last_heartbeat_age_s=... heartbeats_after_flood=...
        send_errors=... flood_s=... stopped_early=yes|no
  heartbeats counts every HEARTBEAT of the session; last_heartbeat_age_s is the time from the last
  one to the end of the listening (NA when none came). SIGTERM or SIGINT ends the flood at once
  and skips the listening: whoever ran the probe has seen the receiver go.
Exit status 0 when at least one heartbeat arrived after the flood finished, 1 when none did, 2 when
the receiver never answered the request (or for a bad command line).
"""

import argparse
import os
import random
import select
import signal
import socket
import struct
import sys
import time

HEADER = struct.Struct(">BIQQHB")  # type, session ID, sequence number, block group, length, flags
assert HEADER.size == 24
SESSION_REQ_FIXED = struct.Struct(">QQI")  # file size, XXH64 of the file, initial rate (bytes/s)
PARITY_PREFIX = struct.Struct(">HH")  # data shards, parity shards

SESSION_REQ, DATA, PARITY, HEARTBEAT, SESSION_REJECT, TRANSFER_COMPLETE = 0, 1, 2, 3, 4, 5
CHUNK = 1376
BLOCK = 100
MAX_FILE = 1 << 40
FLAG_END_OF_FILE = 1

stop_requested = False


def on_stop(signum, frame):
    global stop_requested
    stop_requested = True


def parse_addr(s):
    host, _, port = s.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError(f"want HOST:PORT, got {s!r}")
    return host, int(port)


class Peer:
    def __init__(self, to, session_id, size):
        self.to = to
        self.session_id = session_id
        self.size = size
        self.total_chunks = (size + CHUNK - 1) // CHUNK
        self.last_len = size - (self.total_chunks - 1) * CHUNK
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        # The flood is paced, but a burst must not be cut by a small default send buffer.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        self.sock.setblocking(False)
        self.rxbuf = bytearray(65536)
        self.heartbeats = 0
        self.heartbeats_after = 0
        self.rejects = 0
        self.last_heartbeat = None
        self.flood_over = False
        self.sent = 0
        self.send_errors = 0
        # One datagram array, rewritten in place for every datagram: no allocation per send.
        self.buf = bytearray(HEADER.size + 4 + CHUNK)
        self.view = memoryview(self.buf)

    def send(self, n):
        try:
            self.sock.sendto(self.view[:n], self.to)
            self.sent += 1
        except BlockingIOError:
            # The local send buffer is full: give the kernel a moment, then try once more.
            select.select([], [self.sock], [], 0.01)
            try:
                self.sock.sendto(self.view[:n], self.to)
                self.sent += 1
            except OSError:
                self.send_errors += 1
        except OSError:
            self.send_errors += 1

    def drain(self):
        """Reads whatever the receiver has sent, without waiting."""
        while True:
            try:
                n, frm = self.sock.recvfrom_into(self.rxbuf)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                # An ICMP error queued on the socket (the receiver's port closed): nothing to read.
                return
            if n < HEADER.size or frm != self.to:
                continue
            typ, sid = self.rxbuf[0], int.from_bytes(self.rxbuf[1:5], "big")
            if sid != self.session_id:
                continue
            if typ == HEARTBEAT:
                self.heartbeats += 1
                self.last_heartbeat = time.monotonic()
                if self.flood_over:
                    self.heartbeats_after += 1
            elif typ == SESSION_REJECT:
                self.rejects += 1

    def wait_readable(self, seconds):
        if seconds > 0:
            try:
                select.select([self.sock], [], [], seconds)
            except InterruptedError:
                pass
        self.drain()

    def announce(self, name, rate_bytes, timeout):
        payload = SESSION_REQ_FIXED.pack(self.size, 0, rate_bytes) + name
        n = HEADER.size + len(payload)
        HEADER.pack_into(self.buf, 0, SESSION_REQ, self.session_id, 0, 0, len(payload), 0)
        self.buf[HEADER.size:n] = payload
        end = time.monotonic() + timeout
        while self.heartbeats == 0 and not stop_requested:
            now = time.monotonic()
            if now >= end:
                return False
            self.send(n)
            wait_end = min(end, now + 0.5)
            while self.heartbeats == 0 and not stop_requested and time.monotonic() < wait_end:
                self.wait_readable(wait_end - time.monotonic())
        self.sent = 0  # the count is of the flood alone
        return self.heartbeats > 0

    def put_data(self, k, body):
        length = self.last_len if k == self.total_chunks - 1 else CHUNK
        flags = FLAG_END_OF_FILE if k == self.total_chunks - 1 else 0
        HEADER.pack_into(self.buf, 0, DATA, self.session_id, k, k // BLOCK, length, flags)
        self.buf[HEADER.size:HEADER.size + length] = body[:length]
        return HEADER.size + length

    def put_parity(self, block, index, data_shards, parity_shards, body):
        # A whole shard after its prefix is 1380 bytes: longer than the header codec's cap, as
        # the real sender's parity is.
        length = PARITY_PREFIX.size + len(body)
        HEADER.pack_into(self.buf, 0, PARITY, self.session_id, index, block, length, 0)
        PARITY_PREFIX.pack_into(self.buf, HEADER.size, data_shards, parity_shards)
        start = HEADER.size + PARITY_PREFIX.size
        self.buf[start:start + len(body)] = body
        return HEADER.size + length


def flood(peer, datagrams, rate, burst):
    """Sends every datagram the generator makes, in bursts, no faster than rate per second."""
    start = time.monotonic()
    in_burst = 0
    for n in datagrams:
        if stop_requested:
            return True
        peer.send(n)
        in_burst += 1
        if in_burst < burst:
            continue
        in_burst = 0
        peer.drain()
        ahead = start + peer.sent / rate - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
    return stop_requested


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--to", type=parse_addr, required=True, help="the receiver, HOST:PORT")
    ap.add_argument("--mode", choices=("sparse", "parity", "mixed"), required=True)
    ap.add_argument("--size", type=int, help="file size to announce, bytes "
                    "(default 1 TiB, 100 GiB for parity)")
    ap.add_argument("--stride", type=int, default=1000, help="sparse: chunk number step")
    ap.add_argument("--count", type=int, default=1_000_000, help="sparse, mixed: datagrams")
    ap.add_argument("--blocks", type=int, default=10_000, help="parity: blocks")
    ap.add_argument("--shards", type=int, help="parity, mixed: parity shards per block, the "
                    "prefix's parity count (default 244 for parity, 10 for mixed)")
    ap.add_argument("--data-shards", type=int, default=BLOCK,
                    help="the prefix's data count (default %(default)s)")
    ap.add_argument("--parity-share", type=float, default=0.5,
                    help="mixed: share of PARITY among the datagrams (default %(default)s)")
    ap.add_argument("--rate", type=float, default=50_000, help="datagrams per second "
                    "(default %(default)s)")
    ap.add_argument("--burst", type=int, default=32, help="datagrams between pauses "
                    "(default %(default)s)")
    ap.add_argument("--seed", type=int, default=1, help="random choices and session ID")
    ap.add_argument("--name", default="hostile.bin", help="file name to announce")
    ap.add_argument("--listen-after", type=float, default=2.0,
                    help="seconds to keep counting heartbeats after the flood (default 2)")
    ap.add_argument("--admit-timeout", type=float, default=10.0,
                    help="seconds to wait for the first heartbeat (default 10)")
    a = ap.parse_args()

    size = a.size if a.size is not None else (100 << 30 if a.mode == "parity" else MAX_FILE)
    shards = a.shards if a.shards is not None else (244 if a.mode == "parity" else 10)
    if not 0 < size <= MAX_FILE:
        ap.error(f"--size must be in 1..{MAX_FILE}")
    if a.rate <= 0 or a.burst <= 0 or a.stride <= 0 or a.count < 0 or a.blocks < 0:
        ap.error("--rate, --burst and --stride must be positive; --count and --blocks not negative")
    if not 0 < shards < 65536 or not 0 <= a.data_shards < 65536:
        ap.error("--shards and --data-shards must fit 16 bits (and --shards be positive)")

    signal.signal(signal.SIGTERM, on_stop)
    signal.signal(signal.SIGINT, on_stop)
    rng = random.Random(a.seed)
    session_id = rng.randrange(1, 1 << 32)
    peer = Peer(a.to, session_id, size)
    # A few distinct bodies, so that no page the receiver fills is like the one before it.
    bodies = [rng.randbytes(CHUNK) for _ in range(8)]

    admitted = peer.announce(a.name.encode(), min(int(a.rate * CHUNK), (1 << 32) - 1),
                             a.admit_timeout)
    if not admitted:
        print(f"hostile_peer: no heartbeat from {a.to[0]}:{a.to[1]} within "
              f"{a.admit_timeout:g}s of the request", file=sys.stderr)
        print(f"probe mode={a.mode} sent=0 heartbeats=0 last_heartbeat_age_s=NA "
              f"heartbeats_after_flood=0 send_errors={peer.send_errors} flood_s=0 "
              f"stopped_early={'yes' if stop_requested else 'no'}")
        return 2

    total, blocks_in_file = peer.total_chunks, (peer.total_chunks + BLOCK - 1) // BLOCK

    def sparse():
        for i in range(a.count):
            yield peer.put_data(i * a.stride % total, bodies[i & 7])

    def parity():
        i = 0
        for b in range(a.blocks):
            block = b % blocks_in_file
            for j in range(shards):
                yield peer.put_parity(block, j, a.data_shards, shards, bodies[i & 7])
                i += 1

    def mixed():
        for i in range(a.count):
            if rng.random() < a.parity_share:
                yield peer.put_parity(rng.randrange(blocks_in_file), rng.randrange(shards),
                                      a.data_shards, shards, bodies[i & 7])
            else:
                yield peer.put_data(rng.randrange(total), bodies[i & 7])

    gen = {"sparse": sparse, "parity": parity, "mixed": mixed}[a.mode]()
    t0 = time.monotonic()
    stopped = flood(peer, gen, a.rate, a.burst)
    flood_s = time.monotonic() - t0
    peer.drain()
    peer.flood_over = True

    end = time.monotonic() + (0 if stopped else a.listen_after)
    while not stop_requested and time.monotonic() < end:
        peer.wait_readable(min(0.1, end - time.monotonic()))
    peer.drain()

    age = "NA"
    if peer.last_heartbeat is not None:
        age = f"{time.monotonic() - peer.last_heartbeat:.3f}"
    print(f"probe mode={a.mode} sent={peer.sent} heartbeats={peer.heartbeats} "
          f"last_heartbeat_age_s={age} heartbeats_after_flood={peer.heartbeats_after} "
          f"send_errors={peer.send_errors} flood_s={flood_s:.3f} "
          f"stopped_early={'yes' if stop_requested else 'no'}", flush=True)
    if peer.rejects:
        print(f"hostile_peer: {peer.rejects} SESSION_REJECT from the receiver", file=sys.stderr)
    return 0 if peer.heartbeats_after > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
