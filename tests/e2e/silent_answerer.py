#!/usr/bin/env python3
"""The test room's external answerer for a media connection that never comes up.

Reads the offer SDP from standard input up to a line ".", and prints a well-formed answer followed
by "answer-end": the offer's media lines, received only, with fresh ICE credentials, a made-up
certificate fingerprint and one host candidate on a loopback UDP port that this program holds but
never answers on. The client accepts the answer, then waits for a media connection that cannot
come; the first connectivity check it sends there is told by a line "check received", so a test
knows the client is waiting. Ends when its input closes.
"""
import select
import secrets
import socket
import sys


def main():
    offer = []
    for line in sys.stdin:
        line = line.rstrip("\r\n")
        if line == ".":
            break
        offer.append(line)
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 0))
    port = silent.getsockname()[1]
    ufrag = secrets.token_hex(4)
    pwd = secrets.token_hex(12)
    fingerprint = ":".join(f"{b:02X}" for b in secrets.token_bytes(32))
    answer = []
    for line in offer:
        if line.startswith("m="):
            fields = line.split(" ")
            fields[1] = str(port)
            line = " ".join(fields)
        elif line.startswith("c="):
            line = "c=IN IP4 127.0.0.1"
        elif line.startswith("a=ice-ufrag:"):
            line = "a=ice-ufrag:" + ufrag
        elif line.startswith("a=ice-pwd:"):
            line = "a=ice-pwd:" + pwd
        elif line.startswith("a=fingerprint:"):
            line = "a=fingerprint:sha-256 " + fingerprint
        elif line == "a=setup:actpass":
            line = "a=setup:active"
        elif line == "a=sendonly":
            line = "a=recvonly"
        elif line.startswith("a=candidate:"):
            line = f"a=candidate:1 1 udp 2130706431 127.0.0.1 {port} typ host"
        elif line.startswith(("a=ssrc", "a=msid:")):
            continue
        answer.append(line)
    print("\n".join(answer))
    print("answer-end", flush=True)
    # The room keeps the input open while the answerer lives.
    told = False
    while True:
        ready, _, _ = select.select([sys.stdin, silent], [], [])
        if sys.stdin in ready and not sys.stdin.readline():
            break
        if silent in ready:
            silent.recv(2048)
            if not told:
                print("check received", flush=True)
                told = True
    silent.close()


if __name__ == "__main__":
    main()
