#!/usr/bin/env python3
"""hostile_server.py PORTFILE MODE: a serial server on 127.0.0.1 that misbehaves, for the
Windows programs' serial server line under wine. It listens on a free port (written to
PORTFILE once it listens) and serves every client the same way, logging what each sent to
PORTFILE.log (one line per connection: the bytes in hex):
  silent    reads and never answers (no Telnet answers either)
  garbage   answers each read with bytes that are no Telnet (and an endless subnegotiation)
  midframe  reads the first 5 bytes and closes the connection (a reset: the rest unread)
  accept-close  closes each connection at once
Ends on SIGTERM."""
import os
import signal
import socket
import struct
import sys
import threading

port_file, mode = sys.argv[1], sys.argv[2]
signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 0))
server.listen(8)
log = open(port_file + ".log", "a", buffering=1)
lock = threading.Lock()


def serve(conn):
    got = b""
    try:
        if mode == "accept-close":
            return
        if mode == "midframe":
            while len(got) < 5:
                data = conn.recv(5 - len(got))
                if not data:
                    break
                got += data
            # Unread bytes make the close a reset, as a server that fails mid-frame does.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            return
        while True:
            data = conn.recv(4096)
            if not data:
                return
            got += data
            if mode == "garbage":
                conn.sendall(b"\x00\x17garbage\r\n\xff\xfa\x2c\x65" + bytes(range(1, 200)))
    except OSError:
        pass
    finally:
        with lock:
            log.write(got.hex() + "\n")
        conn.close()


with open(port_file + ".part", "w") as f:
    f.write(str(server.getsockname()[1]))
os.rename(port_file + ".part", port_file)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
