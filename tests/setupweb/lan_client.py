#!/usr/bin/env python3
"""A LAN client of the setup site: sends each request of a list over TLS
from the source address it names, one after another or all at once.

    lan_client.py CA HOST REQUESTS [parallel]

REQUESTS is a JSON list of objects: "source" (the address to send from,
IPv6 link-local ones with their "%link"), "to" (the node's address),
"method", "path", "body" (a JSON value, sent as JSON; none: no body) and
"token" (sent as the bearer). The outcome, on standard output, is a JSON
list with one object per request, in order: "status" (0 when no answer
came), "retry_after" (null when absent) and "body" (the answer's JSON).
"""

import concurrent.futures
import json
import socket
import ssl
import sys


def send(context, host, request):
    family = socket.AF_INET6 if ":" in request["to"] else socket.AF_INET
    try:
        destination = socket.getaddrinfo(request["to"], 443, family, socket.SOCK_STREAM)[0][4]
        source = socket.getaddrinfo(request["source"], 0, family, socket.SOCK_STREAM)[0][4]
        with socket.socket(family, socket.SOCK_STREAM) as plain:
            plain.settimeout(30)
            plain.bind(source)
            plain.connect(destination)
            with context.wrap_socket(plain, server_hostname=host) as tls:
                body = b""
                head = "%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n" % (
                    request.get("method", "POST"), request["path"], host)
                if "body" in request:
                    body = json.dumps(request["body"]).encode()
                    head += "Content-Type: application/json\r\nContent-Length: %d\r\n" % len(body)
                if "token" in request:
                    head += "Authorization: Bearer %s\r\n" % request["token"]
                tls.sendall(head.encode() + b"\r\n" + body)
                answer = b""
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
    except (OSError, IndexError) as error:
        return {"status": 0, "retry_after": None, "body": None, "error": str(error)}
    header, _, content = answer.partition(b"\r\n\r\n")
    lines = header.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1]) if len(lines[0].split()) > 1 else 0
    retry_after = None
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "retry-after":
            retry_after = value.strip()
    try:
        parsed = json.loads(content.decode())
    except ValueError:
        parsed = None
    return {"status": status, "retry_after": retry_after, "body": parsed}


def main():
    context = ssl.create_default_context(cafile=sys.argv[1])
    host = sys.argv[2]
    requests = json.loads(sys.argv[3])
    if len(sys.argv) > 4 and sys.argv[4] == "parallel":
        with concurrent.futures.ThreadPoolExecutor(max_workers=len(requests)) as pool:
            outcome = list(pool.map(lambda request: send(context, host, request), requests))
    else:
        outcome = [send(context, host, request) for request in requests]
    print(json.dumps(outcome))


if __name__ == "__main__":
    main()
