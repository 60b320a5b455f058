"""A misbehaving HTTP(S) peer, run in a process of its own so that nothing it
does to signals can hide a fault in the client under test.

Usage: rude_peer.py MODE [CERT KEY]. With CERT and KEY every connection is
TLS. Prints the port it listens on (127.0.0.1), then serves until killed.

Modes:
  reset-after-response  answers 200 with keep-alive, then resets the connection
  reset-after-request   reads a whole request, then resets
  reset-mid-body        sends a head promising a long body, part of it, then resets
  silent                accepts and never says a thing (no handshake either)
  no-length             answers 200 without a length and never ends the body
  half-response         sends part of a status and header, then nothing more
  huge-headers          sends a status line, then header lines without end
"""

import socket
import ssl
import struct
import sys
import threading
import time

BODY = b'{"supported":["1"],"enable_stack_trace":true}'


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return False
        rest += chunk
    return True


def reset(conn):
    # SO_LINGER with a zero time-out makes close send a RST, no close_notify.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def serve(conn, mode):
    try:
        if mode == "silent":
            while conn.recv(65536):
                pass
            return
        if not read_request(conn):
            return
        if mode in ("no-length", "half-response", "huge-headers"):
            if mode == "no-length":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{")
            elif mode == "half-response":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Le")
            else:
                conn.sendall(b"HTTP/1.1 200 OK\r\n")
                conn.settimeout(0.01)
                while True:
                    conn.sendall(b"X-Pad: " + b"a" * 1000 + b"\r\n")
                    try:
                        if not conn.recv(65536):
                            return
                    except socket.timeout:
                        pass
            while conn.recv(65536):
                pass
        elif mode == "reset-after-request":
            reset(conn)
        elif mode == "reset-mid-body":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 100000\r\n\r\n" + b"x" * 100)
            time.sleep(0.05)
            reset(conn)
        elif mode == "reset-after-response":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: keep-alive\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY)
            time.sleep(0.05)
            reset(conn)
    except (OSError, ssl.SSLError):
        pass


def main():
    mode = sys.argv[1]
    ctx = None
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(64)
    print(lsock.getsockname()[1], flush=True)
    while True:
        raw, _ = lsock.accept()
        def run(raw=raw):
            conn = raw
            try:
                if ctx is not None and mode != "silent":
                    conn = ctx.wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError):
                raw.close()
                return
            serve(conn, mode)
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
