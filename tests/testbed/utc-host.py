#!/usr/bin/env python3
"""Stands between horvane ptp4l and a real slave ptp4l of the test bed and
makes that slave's host one whose system clock keeps UTC.

    utc-host.py LISTEN PTP4L ERROR_FILE

Both ptp4l of a test-bed host run on this machine's CLOCK_REALTIME, so their
system clock carries the grandmaster's PTP time: ptp4l's master_offset
(local minus master, plus the UTC offset it corrects by on a clock that is
meant to keep UTC) reads the 37 s of that correction. On the usual host
ptp4l -S or phc2sys -w steer CLOCK_REALTIME to UTC, and the same ptp4l
reports master_offset as the system clock's distance from UTC alone. This
relay answers on the Unix datagram socket LISTEN with what ptp4l at PTP4L
answers, with TIME_STATUS_NP's master_offset and CURRENT_DATA_SET's
offsetFromMaster moved by -37 s plus the system clock's error: the integer
of ns in ERROR_FILE, read at every reply (0 when the file is empty or gone),
so that a test can put the host 1 ms off at any time. Every other byte is
ptp4l's. The truth is known by construction: the system clock is ERROR ns
ahead of UTC.

Exits when either socket fails; the test ends it by its id.
"""
import os
import select
import socket
import struct
import sys

UTC_OFFSET_NS = 37 * 1000000000
TIME_STATUS_NP = 0xC000
CURRENT_DATA_SET = 0x2001


def error_ns(path):
    try:
        with open(path) as f:
            text = f.read().strip()
        return int(text) if text else 0
    except (OSError, ValueError):
        return 0


def rewritten(reply, shift_ns):
    """The reply with its offsets moved by shift_ns; other replies as they are."""
    # A RESPONSE (messageType 0xD, actionField 2) with one MANAGEMENT TLV.
    if len(reply) < 54 or reply[0] & 0x0F != 0x0D or reply[46] & 0x0F != 2:
        return reply
    tlv_type, _, mgmt_id = struct.unpack_from(">HHH", reply, 48)
    if tlv_type != 1:
        return reply
    out = bytearray(reply)
    if mgmt_id == TIME_STATUS_NP and len(out) >= 54 + 8:
        (offset,) = struct.unpack_from(">q", out, 54)
        struct.pack_into(">q", out, 54, offset + shift_ns)
    elif mgmt_id == CURRENT_DATA_SET and len(out) >= 56 + 8:
        (scaled,) = struct.unpack_from(">q", out, 56)  # ns times 2^16
        struct.pack_into(">q", out, 56, scaled + shift_ns * 65536)
    return bytes(out)


def main(argv):
    if len(argv) != 4:
        sys.stderr.write("usage: utc-host.py LISTEN PTP4L ERROR_FILE\n")
        return 2
    listen, ptp4l, error_file = argv[1:]
    server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    server.bind(listen)
    upstream = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    upstream.bind(listen + ".up")
    peer = None
    while True:
        ready, _, _ = select.select([server, upstream], [], [])
        if server in ready:
            request, peer = server.recvfrom(2048)
            try:
                upstream.sendto(request, ptp4l)
            except OSError:
                pass  # ptp4l gone: the tool's request times out, as it would
        if upstream in ready:
            reply = upstream.recv(2048)
            if peer:
                shift = -UTC_OFFSET_NS + error_ns(error_file)
                try:
                    server.sendto(rewritten(reply, shift), peer)
                except OSError:
                    pass


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        sys.exit(0)
