#!/usr/bin/python3
"""A stand-in appliance for Lanvik's tests.

It listens for the configuration datagram "config <licence> <ip> <mask>
<gateway> <dns>" on UDP 9999, logs each one (a JSON line on stdout), and
answers by opening a TCP connection to the sender's port 9999, doing what the
plan says for that licence:

  word <text>               send the text and close
  split <a> <b> <ms>        send a, wait ms, send b, close
  hold <text> <ms>          send the text and keep the connection open for ms
  second <text>             ignore the first datagram, answer the second with text
  reset                     connect and reset the connection without a word
  silent                    no answer (also for licences not in the plan)

usage: fake_appliance.py <plan.json>   (licence -> [action, args...])
"""
import json
import socket
import struct
import sys
import threading
import time

PORT = 9999


def log(record):
    sys.stdout.write(json.dumps(record) + "\n")
    sys.stdout.flush()


def connect(host, licence):
    s = socket.create_connection((host, PORT), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    log({"connected": licence})
    return s


def answer(host, licence, action):
    kind, args = action[0], action[1:]
    try:
        if kind == "word" or kind == "second":
            with connect(host, licence) as s:
                s.sendall(args[0].encode())
        elif kind == "split":
            with connect(host, licence) as s:
                s.sendall(args[0].encode())
                time.sleep(int(args[2]) / 1000)
                s.sendall(args[1].encode())
        elif kind == "hold":
            with connect(host, licence) as s:
                s.sendall(args[0].encode())
                time.sleep(int(args[1]) / 1000)
        elif kind == "reset":
            s = connect(host, licence)
            time.sleep(0.5)  # let Lanvik accept first
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
        log({"answered": action})
    except OSError as error:
        log({"answer_error": str(error), "action": action})


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        plan = json.load(f)
    seen = {}
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    udp.bind(("0.0.0.0", PORT))
    log({"ready": True})
    while True:
        data, (host, port) = udp.recvfrom(2048)
        text = data.decode("latin-1")
        log({"datagram": text, "from": host})
        words = text.split(" ")
        licence = words[1] if len(words) > 1 and words[0] == "config" else ""
        seen[licence] = seen.get(licence, 0) + 1
        action = plan.get(licence, ["silent"])
        if action[0] == "silent" or (action[0] == "second" and seen[licence] < 2):
            continue
        threading.Thread(target=answer, args=(host, licence, action), daemon=True).start()


if __name__ == "__main__":
    main()
