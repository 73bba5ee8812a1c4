#!/usr/bin/python3
"""A desktop client's whole conversation with the helper, as its owner.

    examples/helper_client.py DIGEST [SOCKET]

Pings over HTTP/1.1 and HTTP/2 (prior knowledge), starts the Core on a Unix
socket of our own, waits for the Core to connect, reads the logs and stops
the Core again. DIGEST is the SHA-256 of the Core the client expects; SOCKET
defaults to /run/zorv/helper.sock. Needs Debian's python3-httpx and python3-h2.
"""
import os
import secrets
import socket
import sys
import time

import httpx


def helper(socket_path, http2):
    # http1=False: HTTP/2 from the first byte, as the helper expects (no upgrade).
    transport = httpx.HTTPTransport(uds=socket_path, http1=not http2, http2=http2)
    # The host is one that the helper's guard accepts.
    return httpx.Client(transport=transport, base_url="http://localhost", timeout=15)


def logs_once_core_connected(client, address, timeout=15):
    """The log once it holds the Core's line about its connection to `address`.

    The Core's standard error reaches the log by a way of its own, not
    ordered with what the Core sends on its socket: its greeting may come
    before its lines do. So the client looks again until the line is there,
    and after `timeout` seconds shows the log as it is.
    """
    deadline = time.monotonic() + timeout
    while True:
        lines = client.get("/logs").text.splitlines()
        if any(address in line for line in lines) or time.monotonic() >= deadline:
            return lines
        time.sleep(0.05)


def main(digest, socket_path="/run/zorv/helper.sock"):
    h1, h2 = helper(socket_path, False), helper(socket_path, True)
    for client in (h1, h2):
        reply = client.get("/ping", params={"coreSha256": digest})
        print(f"ping over {reply.http_version}: {reply.status_code}, protocol "
              f"{reply.headers['x-zorv-helper-protocol']}, {reply.text}")
        if reply.status_code != 200:
            # JSON: a helper built for another Core; plain text: not installed right.
            is_json = reply.headers["content-type"] == "application/json"
            print("helper built for another Core" if is_json else "Core not in place")
            return 1

    # The Core's address: a socket of ours that it connects to once it runs.
    address = f"/tmp/ZorvSocket_{os.getpid()}.sock"
    with socket.socket(socket.AF_UNIX) as listener:
        listener.bind(address)
        try:
            listener.listen()
            listener.settimeout(15)
            session = secrets.token_hex(16)
            reply = h1.post("/start", json={"address": address, "sessionId": session})
            if reply.status_code != 200:
                error = reply.json()
                print(f"start refused: {reply.status_code} {error['code']}: {error['message']}")
                return 1
            print(f"start: the Core runs as pid {reply.json()['pid']}")
            core, _ = listener.accept()
            with core:
                print(f"the Core says: {core.recv(100).decode().strip()}")
        finally:
            os.unlink(address)

    print("logs:")
    for line in logs_once_core_connected(h2, address):
        print(f"  {line}")
    for attempt in ("stop", "stop again"):
        stopped = h2.post("/stop", json=[session]).json()
        print(f"{attempt}: stopped {stopped['stopped']}, {stopped.get('reason', 'as asked')}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
