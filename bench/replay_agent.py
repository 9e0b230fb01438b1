#!/usr/bin/python3
"""A stand-in for the phone-side agent that replays a recorded H.264 stream (benchmarks only).

Usage: replay_agent.py PORT [the agent's other arguments, ignored]

Listens on 127.0.0.1:PORT like the agent and serves one connection at a time: the 15-byte
stream header ("264", width, height), then one access unit of the recording every 1/FPS
seconds with its 5-byte frame header, over and over from the first keyframe. Input packets
are read and dropped. Environment:
  ZV_REPLAY_FILE  the recording: access units, each a 4-byte little-endian length and the bytes
  ZV_REPLAY_SIZE  WIDTHxHEIGHT of the recording (720x1280)
  ZV_REPLAY_FPS   pictures a second (30)
  ZV_REPLAY_LOG   when set, a file that gets "MONOTONIC_SECONDS INDEX" for every unit sent
"""

import os
import socket
import struct
import sys
import threading
import time


def load_units(path):
    units = []
    with open(path, "rb") as f:
        data = f.read()
    at = 0
    while at + 4 <= len(data):
        (n,) = struct.unpack_from("<I", data, at)
        units.append(data[at + 4:at + 4 + n])
        at += 4 + n
    return units


def drain(conn):
    try:
        while conn.recv(4096):
            pass
    except OSError:
        pass


def serve(conn, units, width, height, fps, log):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=drain, args=(conn,), daemon=True).start()
    conn.sendall(b"264" + struct.pack("<iii", width, height, 0))
    framed = [struct.pack("<Bi", 1 if i == 0 else 0, len(u)) + u for i, u in enumerate(units)]
    period = 1.0 / fps
    due = time.monotonic()
    i = 0
    while True:
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        elif now - due > 0.5:
            due = now  # fell far behind (machine busy): go on from now, no burst
        conn.sendall(framed[i])
        if log:
            log.write("%.6f %d\n" % (time.monotonic(), i))
            log.flush()
        i = (i + 1) % len(framed)
        due += period


def main():
    port = int(sys.argv[1])
    units = load_units(os.environ["ZV_REPLAY_FILE"])
    width, height = (int(v) for v in os.environ.get("ZV_REPLAY_SIZE", "720x1280").split("x"))
    fps = float(os.environ.get("ZV_REPLAY_FPS", "30"))
    log_path = os.environ.get("ZV_REPLAY_LOG")
    log = open(log_path, "a") if log_path else None
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    deadline = time.monotonic() + 5
    while True:
        try:
            server.bind(("127.0.0.1", port))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.1)
    server.listen(1)
    while True:
        conn, _ = server.accept()
        try:
            serve(conn, units, width, height, fps, log)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
