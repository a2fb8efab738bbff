#!/usr/bin/env python3
"""A TLS terminator in front of a plain HTTP server on loopback, for tests.

usage: tls-terminator.py CERT KEY
Listens on a free port of 127.0.0.1 and prints it; then reads the upstream
port from standard input, and forwards each TLS connection to it in plain
text. Prints "seen <request line>" for the first request of each connection.
Ends when standard input ends.
"""
import os
import socket
import ssl
import sys
import threading

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
listener = socket.socket()
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
upstream = int(sys.stdin.readline())
printing = threading.Lock()


def end_with_stdin():
    sys.stdin.read()
    os._exit(0)


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def serve(raw):
    try:
        secure = context.wrap_socket(raw, server_side=True)
        first = secure.recv(65536)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    with printing:
        print("seen " + first.split(b"\r\n", 1)[0].decode("latin-1"), flush=True)
    back = socket.create_connection(("127.0.0.1", upstream))
    back.sendall(first)
    answers = threading.Thread(target=pump, args=(back, secure), daemon=True)
    answers.start()
    pump(secure, back)
    answers.join()
    secure.close()
    back.close()


threading.Thread(target=end_with_stdin, daemon=True).start()
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
