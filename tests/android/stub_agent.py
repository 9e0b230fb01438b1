#!/usr/bin/python3
"""Stands in for the phone agent: listens on 127.0.0.1:PORT, greets each connection and
prints one line per event on its standard output (which the phone's shell streams back)."""
import os
import socket
import sys

port = int(sys.argv[1])
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", port))
server.listen(4)
print("stub agent on %d display=%s args=%s" % (port, os.environ.get("STUB_SCREEN", ""), " ".join(sys.argv[2:])),
      flush=True)
count = 0
while True:
    conn, _ = server.accept()
    count += 1
    print("stub agent connection %d" % count, flush=True)
    conn.sendall(b"stub agent\n")
    conn.close()
