# What the experiments of this folder share: a baresip of their own on
# 127.0.0.1 with free ports, driven over ctrl_tcp (netstrings of JSON) as
# vevo-sip drives one, and a raw UDP socket that plays a SIP peer no phone
# would be. Python 3's standard library only; every experiment takes the
# baresip to run as its first argument.
import json
import re
import os
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

MODULES = "/usr/lib/baresip/modules"


def free_tcp_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def free_port():
    """A free loopback port whose UDP and TCP port and the TCP port above (baresip's TLS) are free."""
    while True:
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
        others = []
        try:
            for p in (port, port + 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                s.bind(("127.0.0.1", p))
                others.append(s)
        except OSError:
            continue
        finally:
            for s in others:
                s.close()
            probe.close()
        return port


def module_dir(executable):
    """baresip's modules lie beside its executable, in PREFIX/lib/baresip/modules."""
    path = shutil.which(executable) or executable
    prefix = os.path.dirname(os.path.dirname(os.path.realpath(path)))
    folder = os.path.join(prefix, "lib", "baresip", "modules")
    return folder if os.path.isdir(folder) else MODULES


class Baresip:
    """One baresip with one account, `user`@127.0.0.1:PORT, given over uanew."""

    def __init__(self, executable, user, params="", config="", mediaenc=None):
        self.port = free_port()
        self.ctrl_port = free_tcp_port()
        self.aor = f"sip:{user}@127.0.0.1:{self.port}"
        self.folder = tempfile.mkdtemp(prefix="bfacts-")
        modules = ["g711", "ausine", "aubridge"]
        if mediaenc in ("srtp", "srtp-mand"):
            modules.append("srtp")
        if mediaenc == "dtls_srtp":
            modules.append("dtls_srtp")
        lines = [
            "poll_method epoll",
            f"sip_listen 127.0.0.1:{self.port}",
            "net_interface 127.0.0.1",
            f"module_path {module_dir(executable)}",
            "audio_player aubridge,nil",
            "audio_source ausine,440",
            "audio_alert aubridge,nil",
            # ausine's only format
            "ausrc_srate 48000", "auplay_srate 48000", "ausrc_channels 2", "auplay_channels 2",
        ]
        lines += [f"module {m}.so" for m in modules]
        lines += [config] if config else []
        lines += ["module_tmp account.so", "module_app menu.so", "module_app ctrl_tcp.so",
                  f"ctrl_tcp_listen 127.0.0.1:{self.ctrl_port}"]
        with open(os.path.join(self.folder, "config"), "w") as f:
            f.write("\n".join(lines) + "\n")
        open(os.path.join(self.folder, "accounts"), "w").close()
        self.log = open(os.path.join(self.folder, "log"), "w")
        self.process = subprocess.Popen([executable, "-f", self.folder], stdout=self.log, stderr=self.log,
                                        stdin=subprocess.DEVNULL)
        self.events = []  # (seconds since start, event)
        self.started = time.monotonic()
        self.buffer = b""
        self.token = 0
        deadline = time.monotonic() + 5
        while True:
            try:
                self.link = socket.create_connection(("127.0.0.1", self.ctrl_port))
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        account = f"<{self.aor}>;regint=0{params}"
        if mediaenc:
            account += f";mediaenc={mediaenc}"
        self.command("uanew", account)

    def close(self, keep=False):
        try:
            self.command("quit", timeout=1)
        except Exception:
            pass
        try:
            self.process.wait(2)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.log.close()
        if keep:
            say("baresip's log: " + os.path.join(self.folder, "log"))
        else:
            shutil.rmtree(self.folder, ignore_errors=True)

    def _read(self, timeout):
        """Reads what baresip sent within `timeout`; returns the responses among it."""
        responses = []
        ready, _, _ = select.select([self.link], [], [], timeout)
        if ready:
            data = self.link.recv(65536)
            if not data:
                raise ConnectionError("baresip closed the control link")
            self.buffer += data
        while b":" in self.buffer:
            length, rest = self.buffer.split(b":", 1)
            size = int(length)
            if len(rest) < size + 1:
                break
            message = json.loads(rest[:size].decode("utf-8", "replace"))
            self.buffer = rest[size + 1:]
            if message.get("event"):
                self.events.append((time.monotonic() - self.started, message))
            else:
                responses.append(message)
        return responses

    def command(self, name, params="", timeout=3):
        self.token += 1
        token = str(self.token)
        body = json.dumps({"command": name, "params": params, "token": token}).encode()
        self.link.sendall(str(len(body)).encode() + b":" + body + b",")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for response in self._read(0.05):
                if response.get("token") == token:
                    return response
        raise TimeoutError(f"no response to {name}")

    def pump(self, seconds):
        """Takes events for `seconds`."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self._read(min(0.05, max(0, deadline - time.monotonic())))

    def wait_for(self, kind, count=1, timeout=5):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if len(self.seen(kind)) >= count:
                return True
            self._read(0.05)
        return len(self.seen(kind)) >= count

    def seen(self, kind):
        return [event for _, event in self.events if event.get("type") == kind]

    def types(self):
        return [event.get("type") for _, event in self.events]


class RawPeer:
    """A UDP socket on 127.0.0.1 that sends SIP written by hand and keeps what comes back."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.received = []  # (seconds, text)
        self.started = time.monotonic()

    def uri(self, user):
        return f"sip:{user}@127.0.0.1:{self.port}"

    def send(self, port, text):
        self.sock.sendto(crlf(text).encode(), ("127.0.0.1", port))

    def invite(self, port, to, from_uri, call_id, sdp_port=9):
        """An INVITE with an SDP offer of PCMU and telephone-events, from `from_uri` with its own tag."""
        me = f"127.0.0.1:{self.port}"
        body = crlf("v=0\no=- 1 1 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\n"
                    f"m=audio {sdp_port} RTP/AVP 0 101\na=rtpmap:0 PCMU/8000\na=rtpmap:101 telephone-event/8000\n")
        self.send(port, f"INVITE {to} SIP/2.0\nVia: SIP/2.0/UDP {me};branch=z9hG4bK-{call_id};rport\n"
                        f"Max-Forwards: 70\nFrom: <{from_uri}>;tag={call_id}\nTo: <{to}>\nCall-ID: {call_id}\n"
                        f"CSeq: 1 INVITE\nContact: <sip:caller@{me}>\nContent-Type: application/sdp\n"
                        f"Content-Length: {len(body)}\n\n{body}")

    def receive(self, timeout):
        """The next datagram within `timeout`, or None."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None
        data, _ = self.sock.recvfrom(65536)
        text = data.decode("utf-8", "replace")
        self.received.append((time.monotonic() - self.started, text))
        return text

    def wait_for(self, first_line_start, timeout=5):
        """The first datagram received from now on whose first line starts so."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            text = self.receive(max(0, deadline - time.monotonic()))
            if text and text.startswith(first_line_start):
                return text
        return None


def crlf(text):
    """SIP's line ends for text written with plain ones."""
    return re.sub(r"(?<!\r)\n", "\r\n", text)


def header(message, name):
    for line in message.split("\r\n")[1:]:
        if not line:
            break
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return ""


def response_to(request, status, extra="", body=""):
    """A response to `request` (text as received) with its Via, From, To, Call-ID and CSeq."""
    lines = [f"SIP/2.0 {status}"]
    for name in ("Via", "From", "To", "Call-ID", "CSeq"):
        value = header(request, name)
        if name == "To" and "tag=" not in value:
            value += ";tag=facts"
        lines.append(f"{name}: {value}")
    lines += [line for line in extra.split("\n") if line]
    body = crlf(body)
    lines.append(f"Content-Length: {len(body)}")
    return "\n".join(lines) + "\n\n" + body


def say(line):
    print(line, flush=True)


def check(what, ok):
    say(("ok   " if ok else "FAIL ") + what)
    return ok


def main(run):
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} BARESIP")
    sys.exit(0 if run(sys.argv[1]) else 1)
