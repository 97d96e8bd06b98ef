#!/usr/bin/env python3
"""What baresip listens on, and its file descriptors (docs/baresip-1.0.md, section 10)."""

import os
import re
import resource
import select
import socket
import subprocess
import time

from harness import Baresip, SipPeer, check, fact, free_port, main, short, sockets_of, wait_until


@fact("sip_listen H:P listens on UDP P, TCP P and TLS P+1 (no certificate set), and on nothing else but the "
      "ctrl_tcp port and two UDP ports of libre's DNS client, on any address (IPv4 and IPv6); sipstat names the "
      "three transports")
def three_transports():
    with Baresip(["<sip:door@127.0.0.1>;regint=0"], extra="module debug_cmd.so\n") as stack:
        port = stack.sip_port
        found = sockets_of(stack.process.pid)
        expected = {("udp", "127.0.0.1", port, "bound"), ("tcp", "127.0.0.1", port, "listen"),
                    ("tcp", "127.0.0.1", port + 1, "listen"), ("tcp", "127.0.0.1", stack.ctrl_port, "listen"),
                    ("tcp", "127.0.0.1", stack.ctrl_port, "open")}
        others = sorted((protocol, address) for protocol, address, _, _ in found - expected)
        check(expected <= found and others == [("udp", "0.0.0.0"), ("udp", "::")], f"baresip's sockets: {sorted(found)}")
        transports = stack.command("sipstat")["data"]
        for line in (f"127.0.0.1:{port} (UDP)", f"127.0.0.1:{port} (TCP)", f"127.0.0.1:{port + 1} (TLS)"):
            check(line in transports, f"sipstat does not list {line}: {short(transports)}")


@fact("with UDP P, TCP P or TCP P+1 taken, baresip exits at start, with a status other than 0")
def taken_port_stops_it():
    for kind, offset in ((socket.SOCK_DGRAM, 0), (socket.SOCK_STREAM, 0), (socket.SOCK_STREAM, 1)):
        port = free_port(sip_stack=True)
        with socket.socket(socket.AF_INET, kind) as squatter:
            squatter.bind(("127.0.0.1", port + offset))
            with Baresip(sip_port=port, ctrl_port=free_port()) as stack:
                status = stack.exit_status()
                check(status not in (None, 0),
                      f"with port {port + offset} taken: status {status}, {short(stack.log()[-200:])}")


@fact("the SIP TCP and TLS listeners and ctrl_tcp's have a backlog of 5 (ss)")
def backlog_of_five():
    with Baresip(["<sip:door@127.0.0.1>;regint=0"]) as stack:
        listing = subprocess.run(["ss", "-Htln"], capture_output=True, text=True, check=True).stdout
        for port in (stack.sip_port, stack.sip_port + 1, stack.ctrl_port):
            row = re.search(rf"^LISTEN\s+\d+\s+(\d+)\s+127\.0\.0\.1:{port}\s", listing, re.M)
            check(row and row.group(1) == "5", f"port {port}: {short(row.group(0) if row else 'not listed')}")


def limits_of(pid):
    with open(f"/proc/{pid}/limits") as limits:
        row = next(line for line in limits if line.startswith("Max open files"))
    return tuple(int(n) for n in row.split()[3:5])


@fact("baresip keeps the RLIMIT_NOFILE it is started with")
def rlimit_inherited():
    for limits in ((1024, 4096), (4096, 4096)):
        with Baresip(nofile=limits) as stack:
            check(limits_of(stack.process.pid) == limits, f"started with {limits}: {limits_of(stack.process.pid)}")


@fact("libre holds at most 1,024 descriptors whatever the rlimit: with 1,100 TCP connections open to it, "
      "baresip has 1,024 and refuses a call with 500 Call Error")
def descriptors_capped():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    check(hard >= 1300, f"this process may open only {hard} files")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 1300), hard))
    connections = []
    with Baresip(["<sip:door@127.0.0.1>;regint=0"], nofile=(4096, 4096)) as stack, SipPeer("stranger") as caller:
        try:
            for _ in range(1100):
                connections.append(socket.create_connection(stack.address, timeout=2))
            count = lambda: len(os.listdir(f"/proc/{stack.process.pid}/fd"))
            wait_until(lambda: count() >= 1024, 5, f"baresip has {count()} descriptors")
            time.sleep(0.2)
            check(count() == 1024, f"baresip has {count()} descriptors")
            call = caller.invite(stack.uri("door"), stack.address)
            refused = caller.final(call)
            check(refused.start == "SIP/2.0 500 Call Error", f"the call got {refused.start}")
        finally:
            for connection in connections:
                connection.close()


def closed_by_baresip(connection):
    readable, _, _ = select.select([connection], [], [], 0)
    if not readable:
        return False
    try:
        return connection.recv(4096) == b""  # else a keep-alive's answer
    except ConnectionError:
        return True


@fact("libre closes a silent TCP connection after about 32 s, and keeps one that sends CRLFCRLF every 5 s",
      slow=True)
def idle_connections():
    with Baresip(["<sip:door@127.0.0.1>;regint=0"]) as stack:
        silent = [socket.create_connection(stack.address) for _ in range(5)]
        talking = [socket.create_connection(stack.address) for _ in range(5)]
        start = time.monotonic()
        silent_gone_at = None
        while time.monotonic() - start < 45:
            if round(time.monotonic() - start) % 5 == 0:
                for connection in talking:
                    connection.sendall(b"\r\n\r\n")
            time.sleep(1)
            if silent_gone_at is None and all(closed_by_baresip(c) for c in silent):
                silent_gone_at = time.monotonic() - start
            check(not any(closed_by_baresip(c) for c in talking),
                  f"a connection with keep-alives was closed after {time.monotonic() - start:.0f} s")
        check(silent_gone_at is not None and 25 <= silent_gone_at <= 40,
              f"the silent connections were closed after {silent_gone_at} s")
        for connection in silent + talking:
            connection.close()


if __name__ == "__main__":
    raise SystemExit(main())
