#!/usr/bin/env python3
"""Splits the relay's round trips into their legs from a perf trace of the
benchmark (written by bench/relay_profile.sh trip; see there):
  in     the browser's frame read from the ICE socket -> its datagram sent to
         the game server (our process: DTLS, SCTP, webrtcbin, the hand-off)
  server that datagram -> the answer read back (the echo server and the kernel)
  out    the answer read -> its frame written to the ICE socket
and prints the p50 / p90 / p99 of each, in milliseconds.
  bench/relay_trip.py TRACE_FILE
"""
import re
import sys

LINE = re.compile(r"^\s*([0-9.]+) \(\s*[0-9.]*\s*ms\): (\S+)/(\d+) (\w+)\(fd: (\d+).*\)\s+= (-?\d+)")


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))] if v else float("nan")


def main():
    events = []
    for line in open(sys.argv[1], errors="replace"):
        m = LINE.match(line)
        if not m:
            continue
        t, comm, _tid, call, _fd, ret = m.groups()
        if int(ret) <= 0:
            continue
        events.append((float(t), comm, call, int(ret)))
    events.sort()
    legs = {"in": [], "server": [], "out": []}
    # A frame from the browser: a read of the ICE socket longer than a bare
    # acknowledgement, on a GStreamer thread.
    state, t0 = None, 0.0
    for t, comm, call, size in events:
        ice = comm.startswith(("nicesrc", "dtlsenc", "queue", "nice"))
        if call == "recvmsg" and ice and size > 100:
            state, t0 = "in", t
        elif state == "in" and call == "sendto" and size == 100 and not ice:
            legs["in"].append(t - t0)
            state, t0 = "server", t
        elif state == "server" and call == "recvfrom" and size == 100 and not ice:
            legs["server"].append(t - t0)
            state, t0 = "out", t
        elif state == "out" and call == "sendmsg" and ice and size > 100:
            legs["out"].append(t - t0)
            state = None
    for name, v in legs.items():
        print(f"{name:7s} n={len(v):5d}  p50 {pct(v, .5):.3f}  p90 {pct(v, .9):.3f}  p99 {pct(v, .99):.3f} ms")


main()
