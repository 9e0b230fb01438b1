#!/usr/bin/python3
"""A stand-in for the phone-side agent that replays a recorded H.264 stream (benchmarks only).

Usage: replay_agent.py PORT [the agent's other arguments, ignored]

Listens on 127.0.0.1:PORT like the agent and serves one connection at a time: the 15-byte
stream header ("264", width, height), then access units of the recording with their 5-byte
frame headers, over and over from the first keyframe. Like a phone's own encoder it sends a
picture only when the screen changes, and while the screen stands still it sends, once a second,
a keep-alive access unit that holds only an access unit delimiter (frame type 0, length 6,
00 00 00 01 09 F0). Input packets are read and dropped. Environment:
  ZV_REPLAY_FILE     the recording: access units, each a 4-byte little-endian length and the bytes
  ZV_REPLAY_SIZE     WIDTHxHEIGHT of the recording (720x1280)
  ZV_REPLAY_FPS      pictures a second while the screen moves (30)
  ZV_REPLAY_CONTENT  phone: the screen moves all the time (one picture every 1/FPS s);
                     still: the first picture, then only keep-alives;
                     burst: BURST seconds of pictures at FPS, then PAUSE seconds still, and again
  ZV_REPLAY_BURST    seconds of a burst (5); ZV_REPLAY_PAUSE: seconds of the pause after it (3)
  ZV_REPLAY_LOG      when set, a file that gets "MONOTONIC_SECONDS INDEX" for every unit sent
                     (index -1 for a keep-alive)
"""

import os
import socket
import struct
import sys
import threading
import time

KEEP_ALIVE = struct.pack("<Bi", 0, 6) + b"\x00\x00\x00\x01\x09\xf0"
KEEP_ALIVE_EVERY = 1.0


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


def moving(content, since_start, burst, pause):
    """Whether the screen changes at this moment of the connection."""
    if content == "still":
        return False
    if content == "burst":
        return since_start % (burst + pause) < burst
    return True


def serve(conn, units, width, height, fps, content, burst, pause, log):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    threading.Thread(target=drain, args=(conn,), daemon=True).start()
    conn.sendall(b"264" + struct.pack("<iii", width, height, 0))
    framed = [struct.pack("<Bi", 1 if i == 0 else 0, len(u)) + u for i, u in enumerate(units)]

    def send(data, index):
        conn.sendall(data)
        if log:
            log.write("%.6f %d\n" % (time.monotonic(), index))
            log.flush()

    # The first picture always goes: it is what the phone shows when the connection comes.
    start = time.monotonic()
    send(framed[0], 0)
    last_sent = start
    i = 1 % len(framed)
    period = 1.0 / fps
    due = start + period
    while True:
        now = time.monotonic()
        if moving(content, now - start, burst, pause):
            if due > now:
                time.sleep(due - now)
            elif now - due > 0.5:
                due = now  # fell far behind (machine busy): go on from now, no catching up
            send(framed[i], i)
            last_sent = time.monotonic()
            i = (i + 1) % len(framed)
            due += period
            continue
        # Still: a keep-alive once a second, until the screen moves again.
        next_move = float("inf")
        if content == "burst":
            cycle = burst + pause
            next_move = start + ((now - start) // cycle + 1) * cycle
        wake = min(last_sent + KEEP_ALIVE_EVERY, next_move)
        if wake > now:
            time.sleep(wake - now)
        now = time.monotonic()
        if now >= last_sent + KEEP_ALIVE_EVERY and not moving(content, now - start, burst, pause):
            send(KEEP_ALIVE, -1)
            last_sent = now
        due = time.monotonic()


def main():
    port = int(sys.argv[1])
    units = load_units(os.environ["ZV_REPLAY_FILE"])
    width, height = (int(v) for v in os.environ.get("ZV_REPLAY_SIZE", "720x1280").split("x"))
    fps = float(os.environ.get("ZV_REPLAY_FPS", "30"))
    content = os.environ.get("ZV_REPLAY_CONTENT", "phone")
    burst = float(os.environ.get("ZV_REPLAY_BURST", "5"))
    pause = float(os.environ.get("ZV_REPLAY_PAUSE", "3"))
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
            serve(conn, units, width, height, fps, content, burst, pause, log)
        except OSError:
            pass
        finally:
            conn.close()


if __name__ == "__main__":
    main()
