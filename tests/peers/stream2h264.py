#!/usr/bin/python3
"""Connects to a running agent and writes its stream as raw H.264 (Annex-B) to standard output.

    stream2h264.py PORT [HOST] | ffplay -probesize 32 -analyzeduration 0 -f h264 -
    stream2h264.py PORT > screen.h264          (Ctrl-C to stop; ffprobe screen.h264)
    stream2h264.py --seconds 5 PORT > screen.h264
                                               (stops 5 s after the first access unit)

Strips the 15-byte stream header and the 5-byte frame header before every access unit. The
stream's size is told on standard error. Exits 1 when the agent answers "999" or the header is
short.
"""
import socket
import struct
import sys
import time


def read_exact(sock, size):
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def main():
    args = sys.argv[1:]
    seconds = None
    if len(args) >= 2 and args[0] == "--seconds":
        seconds = float(args[1])
        args = args[2:]
    if not args:
        sys.stderr.write(__doc__)
        return 2
    port = int(args[0])
    host = args[1] if len(args) > 1 else "127.0.0.1"
    sock = socket.create_connection((host, port))
    header = read_exact(sock, 15)
    if header is None or header[:3] != b"264":
        sys.stderr.write("stream2h264: the agent answered %r\n" % (header[:3] if header else b"(short header)"))
        return 1
    width, height, _ = struct.unpack("<iii", header[3:])
    sys.stderr.write("stream2h264: %dx%d\n" % (width, height))
    out = sys.stdout.buffer
    first = None  # when the first access unit came
    try:
        while seconds is None or first is None or time.monotonic() - first < seconds:
            frame_header = read_exact(sock, 5)
            if frame_header is None:
                return 0
            (length,) = struct.unpack("<i", frame_header[1:])
            payload = read_exact(sock, length) if length > 0 else b""
            if payload is None:
                return 0
            if first is None and payload:
                first = time.monotonic()
            out.write(payload)
            out.flush()
    except (BrokenPipeError, KeyboardInterrupt):
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
