"""What every experiment of tests/baresip-facts shares: a baresip of its own
with a config like vevo-sip's, its ctrl_tcp link, raw SIP peers on UDP,
kamailio as a registrar, and the facts' registry and command line.

ctrl_tcp speaks netstrings ("LENGTH:JSON,") both ways:
  command   {"command":"dial","params":"sip:flat@127.0.0.1:5062","token":"3"}
  response  {"response":true,"ok":true,"data":"","token":"3"}
  event     {"event":true,"type":"CALL_CLOSED","class":"call","accountaor":"sip:door@127.0.0.1",
             "direction":"outgoing","peeruri":"sip:flat@127.0.0.1:5062","id":"5f0c…","param":"486 Rejected"}

Everything here is synchronous and single-threaded: a wait reads the
sockets until what it waits for has come, keeping whatever else came for a
later wait. baresip retransmits over UDP, so a peer that answers a moment
late loses nothing.
"""

import argparse
import ctypes
import glob
import hashlib
import json
import math
import os
import random
import re
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(os.path.dirname(HERE))

# Set by main() from --baresip; an experiment never names the binary.
BARESIP = "baresip"
KEEP = False  # --keep: scratch folders stay, for a look after a failure


class Failed(Exception):
    """A fact that does not hold; the message is its one-line reason."""


def check(holds, why):
    if not holds:
        raise Failed(why)


def short(text, most=160):
    """`text` on one line, cut for a reason."""
    text = repr(text) if not isinstance(text, str) else text
    text = text.replace("\r", "\\r").replace("\n", "\\n")
    return text if len(text) <= most else text[:most] + "…"


# ---------------------------------------------------------------------------
# The facts' registry and command line.

_facts = []


def fact(text, slow=False):
    """Registers the function below as a fact of its experiment, said as
    `text`. A slow fact (one that takes half a minute or more) runs only
    when asked for: by name, or with run --slow. A fact that also measures
    returns its figures as text, printed after its pass (figures are the
    doc's to quote, never a reason to fail)."""

    def register(function):
        function.fact_text, function.slow = text, slow
        _facts.append(function)
        return function

    return register


def facts_of(module):
    return [(f.__name__, f.fact_text, f) for f in _facts if f.__module__ == module]


def main():
    """The command line of an experiment, run alone or by `run`:
    EXPERIMENT.py [--baresip PATH] [--keep] [--list] [FACT...]"""
    global BARESIP, KEEP
    parser = argparse.ArgumentParser(description="Runs this experiment's facts against a baresip.")
    parser.add_argument("--baresip", default=os.environ.get("BARESIP", "baresip"))
    parser.add_argument("--keep", action="store_true", help="keep the scratch folders")
    parser.add_argument("--list", action="store_true", help="list the facts and run none")
    parser.add_argument("facts", nargs="*")
    args = parser.parse_args()
    BARESIP, KEEP = args.baresip, args.keep
    experiment = os.path.splitext(os.path.basename(sys.argv[0]))[0]
    facts = facts_of("__main__")
    if args.list:
        for name, text, function in facts:
            print(f"{experiment}.{name}\t{'slow' if function.slow else 'quick'}\t{text}")
        return 0
    unknown = set(args.facts) - {name for name, _, _ in facts}
    if unknown:
        parser.error("no such fact: " + ", ".join(sorted(unknown)))
    failed = 0
    for name, text, function in facts:
        if args.facts and name not in args.facts:
            continue
        try:
            measured = function()  # a fact that measures returns its figures, said after it
            print(f"pass  {experiment}.{name}: {text}" + (f" -- {measured}" if measured else ""), flush=True)
        except Failed as failure:
            failed += 1
            print(f"fail  {experiment}.{name}: {text} -- {failure}", flush=True)
        except Exception as error:  # a broken experiment fails its fact, and says where
            failed += 1
            frame, where = error.__traceback__, ""
            while frame:  # the deepest line of ours
                if os.path.dirname(os.path.abspath(frame.tb_frame.f_code.co_filename)) == HERE:
                    where = f"{os.path.basename(frame.tb_frame.f_code.co_filename)}:{frame.tb_lineno}"
                frame = frame.tb_next
            print(f"fail  {experiment}.{name}: {text} -- {type(error).__name__}: {short(str(error))} "
                  f"({where})", flush=True)
    return 1 if failed else 0


# ---------------------------------------------------------------------------
# Ports and processes.

def _bindable(kind, port):
    with socket.socket(socket.AF_INET, kind) as probe:
        try:
            probe.bind(("127.0.0.1", port))
            return True
        except OSError:
            return False


def free_port(sip_stack=False):
    """A free loopback TCP port; with sip_stack, a UDP port P with TCP P and
    P+1 free too, as a baresip listening on P takes all three."""
    for _ in range(100):
        port = random.randint(20000, 60999)
        if sip_stack and _bindable(socket.SOCK_DGRAM, port) and _bindable(socket.SOCK_STREAM, port) \
                and _bindable(socket.SOCK_STREAM, port + 1):
            return port
        if not sip_stack and _bindable(socket.SOCK_STREAM, port):
            return port
    raise Failed("no free loopback port")


_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent():
    _libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: nothing outlives its experiment


def _child_setup(nofile):
    _die_with_parent()
    if nofile:
        resource.setrlimit(resource.RLIMIT_NOFILE, nofile)


def module_path(binary):
    """baresip's modules beside its binary, PREFIX/lib/baresip/modules, as vevo-sip finds them."""
    found = shutil.which(binary)
    if found:
        modules = os.path.join(os.path.dirname(os.path.realpath(found)), "..", "lib", "baresip", "modules")
        if os.path.isdir(modules):
            return os.path.realpath(modules)
    return "/usr/lib/baresip/modules"


def wait_until(condition, timeout, why):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Failed(why)
        time.sleep(0.01)


def _address(hex_address):
    """An address of /proc/net/{tcp,udp}{,6}: 32-bit words in host order."""
    words = bytes.fromhex(hex_address)
    raw = b"".join(words[i:i + 4][::-1] for i in range(0, len(words), 4))
    return socket.inet_ntop(socket.AF_INET if len(raw) == 4 else socket.AF_INET6, raw)


def sockets_of(pid):
    """The bound sockets of process `pid`: a set of (protocol, address,
    port, state), protocol "udp" or "tcp" (IPv4 or IPv6), state "listen"
    for a listening TCP socket, "bound" for a UDP one and "open" for a TCP
    connection."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    found = set()
    for table_name in ("tcp", "udp", "tcp6", "udp6"):
        with open(f"/proc/net/{table_name}") as table:
            for row in table.read().splitlines()[1:]:
                fields = row.split()
                if fields[9] not in inodes:
                    continue
                address, port = fields[1].rsplit(":", 1)
                protocol = table_name.rstrip("6")
                state = "bound" if protocol == "udp" else "listen" if fields[3] == "0A" else "open"
                found.add((protocol, _address(address), int(port, 16), state))
    return found


# ---------------------------------------------------------------------------
# Sound: WAV files to play, and what a recording holds.

def tone_file(path, frequency, seconds, rate=48000, channels=2):
    """Writes a 16-bit PCM WAV of a sine, at the format of vevo-sip's
    default [audio] (48 kHz, 2 channels), for aufile or play."""
    one = [struct.pack("<h", int(8000 * math.sin(2 * math.pi * frequency * i / rate))) * channels
           for i in range(rate)]  # a second, repeated: the sine has whole periods in it
    with wave.open(path, "wb") as file:
        file.setnchannels(channels)
        file.setsampwidth(2)
        file.setframerate(rate)
        whole, part = divmod(int(rate * seconds), rate)
        file.writeframes(b"".join(one) * whole + b"".join(one[:part]))
    return path


def tones_heard(path, frequencies, window=0.25):
    """What a WAV (sndfile's recording) holds, window by window: a list of
    (start in s, the one of `frequencies` that carries most of the window's
    power, or None when none carries a quarter of it: silence or another
    sound). Goertzel's filter, one a frequency."""
    with wave.open(path) as file:
        rate, channels, count = file.getframerate(), file.getnchannels(), file.getnframes()
        samples = struct.unpack(f"<{count * channels}h", file.readframes(count))[::channels]
    size = int(rate * window)
    heard = []
    for start in range(0, len(samples) - size + 1, size):
        part = samples[start:start + size]
        energy = sum(x * x for x in part) / size
        power = {}
        for frequency in frequencies:
            k = 2 * math.cos(2 * math.pi * frequency / rate)
            s1 = s2 = 0.0
            for x in part:
                s1, s2 = x + k * s1 - s2, s1
            power[frequency] = 2 * (s1 * s1 + s2 * s2 - k * s1 * s2) / size / size
        best = max(power, key=power.get)
        heard.append((round(start / rate, 2), best if energy and power[best] > energy / 4 else None))
    return heard


def recording(folder, side="dec"):
    """The one recording sndfile made in `folder`: what was received
    ("dec") or sent ("enc")."""
    found = glob.glob(os.path.join(folder, f"dump-*-{side}.wav"))
    check(len(found) == 1, f"sndfile made {len(found)} {side} recordings in {folder}")
    return found[0]


# ---------------------------------------------------------------------------
# The control link.

class Message(dict):
    """A response or an event as ctrl_tcp sent it: the decoded JSON, with
    the bytes as they came (`raw`), its place in the link's order (`seq`)
    and when it was read (`at`, monotonic)."""
    raw = b""
    seq = 0
    at = 0.0


class Ctrl:
    """A ctrl_tcp link: commands with their responses, matched by token,
    and the events in the order they came (`events`).

    ctrl_tcp writes each message on its own, and Nagle holds a message back
    while the one before is unacknowledged: with Linux's delayed ACK, 40 ms
    for every message that follows another at once (control_link.
    messages_wait_for_ack). So the link acknowledges every read at once
    (TCP_QUICKACK), unless `quick_ack` is false."""

    def __init__(self, port, timeout=5.0, quick_ack=True):
        self.port = port
        self.quick_ack = quick_ack
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.buffer = b""
        self.events = []
        self.responses = {}
        self.closed = False
        self.token = 0
        self.seq = 0

    def close(self):
        self.sock.close()

    def _read(self, timeout):
        """Reads what has come within `timeout`; false when nothing did."""
        if self.closed:
            return False
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return False
        try:
            chunk = self.sock.recv(65536)
        except ConnectionError:
            chunk = b""
        if not chunk:
            self.closed = True
            return False
        if self.quick_ack:  # the kernel clears it again: once a read
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        self.buffer += chunk
        while True:
            colon = self.buffer.find(b":")
            if colon < 0:
                break
            length = int(self.buffer[:colon])
            if len(self.buffer) < colon + 1 + length + 1:
                break
            raw = self.buffer[colon + 1:colon + 1 + length]
            self.buffer = self.buffer[colon + 1 + length + 1:]
            # baresip copies a peer's bytes into its JSON as they are, UTF-8 or not.
            message = Message(json.loads(raw.decode("utf-8", "surrogateescape")))
            self.seq += 1
            message.raw, message.seq, message.at = raw, self.seq, time.monotonic()
            if message.get("response"):
                self.responses[message.get("token")] = message
            elif message.get("event"):
                self.events.append(message)
        return True

    def send_raw(self, payload):
        self.sock.sendall(str(len(payload)).encode() + b":" + payload + b",")

    def send(self, name, params=None):
        """Sends `name params` and returns its token, for response()."""
        self.token += 1
        token = str(self.token)
        request = {"command": name, "token": token}
        if params is not None:
            request["params"] = params
        self.send_raw(json.dumps(request).encode())
        return token

    def response(self, token, timeout=5.0, name="the command"):
        deadline = time.monotonic() + timeout
        while token not in self.responses:
            remaining = deadline - time.monotonic()
            check(not self.closed, f"the control link closed before the response to {name!r}")
            check(remaining > 0, f"no response to {name!r} within {timeout} s")
            self._read(remaining)
        return self.responses.pop(token)

    def command(self, name, params=None, timeout=5.0):
        """Runs `name params` and returns its response (`ok`, `data`)."""
        return self.response(self.send(name, params), timeout, name)

    def mark(self):
        """Where the events stand now, for a wait that takes only later ones."""
        return len(self.events)

    def _matching(self, type, since, fields):
        return [e for e in self.events[since:] if e.get("type") == type and
                all(e.get(k) == v for k, v in fields.items())]

    def event(self, type, timeout=5.0, since=0, **fields):
        """The first event of `type` (since mark `since`) whose fields have the values given."""
        return self.several(type, 1, timeout, since, **fields)[0]

    def several(self, type, count, timeout=5.0, since=0, **fields):
        """The first `count` events of `type` (since mark `since`) whose fields have the values given."""
        deadline = time.monotonic() + timeout
        while True:
            found = self._matching(type, since, fields)
            if len(found) >= count:
                return found[:count]
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.closed:
                wanted = " ".join([type] + [f"{k}={v!r}" for k, v in fields.items()])
                seen = ", ".join(e.get("type", "?") for e in self.events[since:]) or "none"
                # A baresip that died closes its link: that is the reason then, not the time.
                within = "before the control link closed" if self.closed else f"within {timeout} s"
                raise Failed(f"{len(found)} events {short(wanted, 80)}, not {count}, {within} "
                             f"(seen: {short(seen, 120)})" if count > 1 else
                             f"no event {short(wanted, 80)} {within} (seen: {short(seen, 120)})")
            self._read(remaining)

    def settle(self, seconds):
        """Reads whatever comes within `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            remaining = deadline - time.monotonic()
            if not self._read(max(remaining, 0)) and remaining <= 0:
                return

    def no_event(self, type, within, since=0, **fields):
        self.settle(within)
        found = self._matching(type, since, fields)
        check(not found, f"an event {type} came: {short(found[0].raw.decode(errors='replace') if found else '')}")


# ---------------------------------------------------------------------------
# baresip.

# vevo-sip's config (vevo/sip/baresip_dialect.cpp's kConfig, with the media
# lines of its default [audio]: a 440 Hz tone out, the far end discarded).
CONFIG = """poll_method epoll
sip_listen 127.0.0.1:{sip_port}
{net_interface}call_local_timeout 120
call_max_calls 4
module_path {modules}
audio_player aubridge,nil
audio_source {source}
audio_alert aubridge,nil
ausrc_srate 48000
auplay_srate 48000
ausrc_channels 2
auplay_channels 2
module g711.so
module ausine.so
module aubridge.so
{extra}module_tmp account.so
module_app menu.so
module_app ctrl_tcp.so
ctrl_tcp_listen 127.0.0.1:{ctrl_port}
"""


class Baresip:
    """One baresip, started from its own scratch folder, its accounts given
    over ctrl_tcp with `uanew`, as vevo-sip gives them.

        with Baresip(["<sip:door@127.0.0.1>;regint=0"]) as door:
            door.ctrl.command("dial", "sip:flat@127.0.0.1:5062")

    `accounts`: account lines; `extra`: config lines before the modules'
    (e.g. "module debug_cmd.so\\n"); `nofile`: its RLIMIT_NOFILE, (soft,
    hard); `ctrl_port`: ctrl_tcp's port, which the caller connects to
    itself (Ctrl(port)); then no account is given; `source`: audio_source
    (a module other than ausine goes in `extra`); `net_interface`: its
    value, None for no such line; `sip_port`: sip_listen's port;
    `settings`: values for lines of vevo-sip's config in place of its own
    (e.g. {"call_max_calls": 8}). Given either port, baresip is only
    started: no link, no accounts.
    """

    def __init__(self, accounts=(), extra="", nofile=None, ctrl_port=None, source="ausine,440",
                 net_interface="127.0.0.1", sip_port=None, settings=None):
        self.folder = tempfile.mkdtemp(prefix="baresip-fact-")
        self.log_path = os.path.join(self.folder, "log")
        self.ctrl = None
        self.process = None
        self.settings = settings or {}
        lines = dict(modules=module_path(BARESIP), extra=extra, source=source,
                     net_interface=f"net_interface {net_interface}\n" if net_interface else "")
        try:
            self._run(accounts, lines, nofile, sip_port, ctrl_port)
        except BaseException:
            self.stop()
            raise

    def _run(self, accounts, lines, nofile, sip_port, ctrl_port):
        # A port found free may be taken before baresip binds it, by
        # another fact's baresip or by the kernel for someone's ephemeral
        # port: a few runs, each on fresh ports, unless the ports were given.
        for attempt in range(5):
            self._start(sip_port or free_port(sip_stack=True), ctrl_port, lines, nofile)
            if ctrl_port or sip_port:  # the caller's ports: what happens to them is its to see
                return
            try:
                self.ctrl = wait_until(self._connect, 5, f"ctrl_tcp did not come up on port {self.ctrl_port}")
                break
            except Failed:
                self.process.wait()
                if attempt == 4 or "Address already in use" not in self.log():
                    raise
        for line in accounts:
            self.add_account(line)

    def _start(self, sip_port, ctrl_port, lines, nofile):
        self.sip_port = sip_port
        self.ctrl_port = ctrl_port or free_port()
        while self.ctrl_port in (self.sip_port, self.sip_port + 1):
            self.ctrl_port = free_port()
        with open(os.path.join(self.folder, "config"), "w") as config:
            config.write(self._config(CONFIG.format(sip_port=self.sip_port, ctrl_port=self.ctrl_port, **lines)))
        with open(os.path.join(self.folder, "accounts"), "w"):
            pass  # vevo-sip's, empty: its accounts come over the control link
        with open(self.log_path, "wb") as log:
            # In its own folder, where a crash's core file goes away with it.
            self.process = subprocess.Popen([BARESIP, "-f", self.folder], stdin=subprocess.DEVNULL, stdout=log,
                                            stderr=subprocess.STDOUT, cwd=self.folder,
                                            preexec_fn=lambda: _child_setup(nofile))

    def _config(self, text):
        """vevo-sip's config with the values of `settings` in place of its own."""
        for key, value in self.settings.items():
            text, count = re.subn(rf"^{key} .*$", f"{key} {value}", text, flags=re.M)
            check(count == 1, f"vevo-sip's config has no line {key}")
        return text

    def _connect(self):
        check(self.process.poll() is None, f"baresip exited with status {self.process.returncode}: "
                                           f"{short(self.log()[-300:])}")
        try:
            return Ctrl(self.ctrl_port)
        except OSError:
            return None

    def add_account(self, line):
        response = self.ctrl.command("uanew", line)
        check(response["ok"], f"uanew {short(line, 60)} failed: {short(response['data'])}")
        return response

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    @property
    def address(self):
        return ("127.0.0.1", self.sip_port)

    def uri(self, user):
        """The URI that reaches `user` on this baresip."""
        return f"sip:{user}@127.0.0.1:{self.sip_port}"

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def command(self, name, params=None, timeout=5.0):
        return self.ctrl.command(name, params, timeout)

    def exit_status(self, within=5.0):
        """baresip's exit status once it has exited, or None if it still runs after `within` s."""
        try:
            return self.process.wait(within)
        except subprocess.TimeoutExpired:
            return None

    def current_account(self):
        """The AOR that reginfo marks current ("> sip:door@127.0.0.1"), or None."""
        for line in self.command("reginfo")["data"].splitlines():
            if line.startswith(">"):
                return line[1:].split()[0]
        return None

    def calls(self):
        """listcalls, read by its grammar (see listed_calls)."""
        return listed_calls(self.command("listcalls")["data"])

    def stop(self):
        """Kills baresip: a quit would wait for its peers' answers to the
        BYEs and un-REGISTERs it sends, and an experiment's peers are gone."""
        if self.process and self.process.poll() is None:
            self.process.kill()
        if self.process:
            self.process.wait()
        if self.ctrl:
            self.ctrl.close()
        if not KEEP:
            shutil.rmtree(self.folder, ignore_errors=True)


# listcalls: "\n--- Active calls (2) ---\n" and a line a call,
#   "  [line 1]  0:00:00   INCOMING  (on hold)  sip:stranger@127.0.0.1:5062"
#   "> [line 2]  0:00:03      EARLY             sip:flat@127.0.0.1:5064"
# "> " marks the current call; the state is right-aligned; "(on hold)" is optional.
LISTING_HEAD = re.compile(r"^\n--- Active calls \((\d+)\) ---\n")
LISTED_CALL = re.compile(r"^(?P<current>[> ]) \[line (?P<line>\d+)\]  (?P<duration>\d+:\d\d:\d\d) +(?P<state>[A-Z]+)"
                         r"  (?P<hold>\(on hold\)|         )  (?P<peer>\S+)$")


def listed_calls(text):
    """The calls of a listcalls response, each a dict of the fields above
    (current and hold as booleans); fails on anything off the grammar."""
    head = LISTING_HEAD.match(text)
    check(head, f"listcalls: no head in {short(text)}")
    lines = text[head.end():].split("\n")
    check(lines[-2:] == ["", ""], f"listcalls: it does not end in a blank line: {short(text)}")
    calls = []
    for line in lines[:-2]:
        match = LISTED_CALL.match(line)
        check(match, f"listcalls: a line off the grammar: {short(line)}")
        call = match.groupdict()
        call.update(current=call["current"] == ">", hold=call["hold"] == "(on hold)", line=int(call["line"]))
        calls.append(call)
    check(len(calls) == int(head.group(1)), f"listcalls: {head.group(1)} calls said, {len(calls)} listed")
    return calls


# ---------------------------------------------------------------------------
# A raw SIP peer on UDP.

class SipMessage:
    def __init__(self, raw, source):
        self.raw, self.source = raw, source
        head, _, self.body = raw.partition(b"\r\n\r\n")
        lines = head.decode("utf-8", "surrogateescape").split("\r\n")
        self.start = lines[0]
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip().lower(), value.strip()))
        words = self.start.split(" ", 2)
        self.is_response = words[0].startswith("SIP/")
        self.status = int(words[1]) if self.is_response else 0
        self.method = "" if self.is_response else words[0]
        self.uri = "" if self.is_response else words[1]

    COMPACT = {"v": "via", "f": "from", "t": "to", "i": "call-id", "m": "contact", "l": "content-length",
               "c": "content-type", "k": "supported", "r": "refer-to"}

    def header(self, name):
        name = name.lower()
        for key, value in self.headers:
            if key == name or self.COMPACT.get(key) == name:
                return value
        return None

    def all(self, name):
        name = name.lower()
        return [value for key, value in self.headers if key == name or self.COMPACT.get(key) == name]

    @property
    def call_id(self):
        return self.header("call-id")

    @property
    def cseq_method(self):
        return (self.header("cseq") or " ").split()[-1]

    def __repr__(self):
        return self.start


SDP_OFFER = ("v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
             "m=audio {port} RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
             "a=fmtp:101 0-15\r\na={direction}\r\n")


def _tag():
    return "%08x" % random.getrandbits(32)


class Dialog:
    """What a peer keeps of a call it made or took: enough to send its next request."""

    def __init__(self, call_id, local, remote, target, destination):
        self.call_id, self.local, self.remote, self.target, self.destination = call_id, local, remote, target, destination
        self.cseq = 1
        self.invite_branch = ""

    def take(self, response):
        """The far end's tag and Contact in `response` to the INVITE (its
        2xx, or a 1xx with a To tag: the early dialog) become the dialog's
        remote and target, for the requests that follow in it."""
        self.remote = response.header("to")
        contact = response.header("contact") or ""
        self.target = contact[contact.find("<") + 1:contact.find(">")] if "<" in contact else self.target


class SipPeer:
    """A SIP peer on a UDP socket of its own, written by hand so that it can
    send what real software would not, and see every byte baresip sends.
    Its media socket takes the RTP aimed at it, unread."""

    def __init__(self, user="raw"):
        self.user = user
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        self.media = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.media.bind(("127.0.0.1", 0))
        self.backlog = []
        self.seen = set()
        self.received = []  # every message, in order, retransmissions but once
        self.tags = {}  # our To tag by Call-ID, for the calls we answer
        self.stun = []  # the STUN requests received, unanswered: (time, bytes, source)

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.sock.close()
        self.media.close()

    @property
    def uri(self):
        return f"sip:{self.user}@127.0.0.1:{self.port}"

    def sdp(self, direction="sendrecv"):
        return SDP_OFFER.format(port=self.media.getsockname()[1], direction=direction).encode()

    def _read(self, timeout):
        ready, _, _ = select.select([self.sock], [], [], max(timeout, 0))
        if not ready:
            return
        raw, source = self.sock.recvfrom(65536)
        if raw[:1] in (b"\x00", b"\x01"):  # STUN (RFC 5389), not SIP: a keep-alive of RFC 5626
            self.stun.append((time.monotonic(), raw, source))
            return
        if raw in self.seen or not raw.strip():  # a retransmission, or a keep-alive
            return
        self.seen.add(raw)
        message = SipMessage(raw, source)
        self.backlog.append(message)
        self.received.append(message)

    def next(self, method=None, status=None, timeout=5.0, call_id=None, where=None):
        """The next message received that is the request `method` or a
        response to it (with `status`: of that status, or one in that range
        when a range), from the backlog first."""
        deadline = time.monotonic() + timeout
        while True:
            for message in self.backlog:
                if self._fits(message, method, status, call_id, where):
                    self.backlog.remove(message)
                    return message
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                what = f"{method or ''} {status or ''}".strip() or "message"
                raise Failed(f"peer {self.user} got no {what} within {timeout} s "
                             f"(got: {short(', '.join(m.start for m in self.received[-4:]) or 'nothing', 120)})")
            self._read(remaining)

    @staticmethod
    def _fits(message, method, status, call_id, where):
        if call_id is not None and message.call_id != call_id:
            return False
        if where is not None and not where(message):
            return False
        if status is None:
            return not message.is_response and (method is None or message.method == method)
        if not message.is_response or (method is not None and message.cseq_method != method):
            return False
        return message.status in status if isinstance(status, range) else message.status == status

    def nothing(self, method, within, status=None, call_id=None):
        """Fails if what next() would wait for comes within `within` seconds."""
        try:
            got = self.next(method, status, timeout=within, call_id=call_id)
        except Failed:
            return
        raise Failed(f"peer {self.user} got {short(got.start, 100)}")

    def next_stun(self, timeout=5.0):
        """The next STUN request received: (time, bytes, source)."""
        deadline = time.monotonic() + timeout
        while not self.stun:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failed(f"peer {self.user} got no STUN request within {timeout} s")
            self._read(remaining)
        return self.stun.pop(0)

    def answer_stun(self, request, mapped):
        """Answers a STUN Binding request with `mapped` (host, port) as the address it came from."""
        _, raw, source = request
        self.sock.sendto(stun_binding_success(raw, mapped), source)

    def send(self, data, destination):
        self.sock.sendto(data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape"), destination)

    def _via(self, branch):
        return f"Via: SIP/2.0/UDP 127.0.0.1:{self.port};branch=z9hG4bK{branch};rport"

    def request(self, method, uri, destination, headers=(), body=b"", dialog=None, call_id=None,
                from_header=None, to_header=None, cseq=None, branch=None):
        """Sends a request; in `dialog`, with its tags and next CSeq. Returns its branch."""
        branch = branch or _tag() + _tag()
        if dialog:
            dialog.cseq += 0 if method in ("ACK", "CANCEL") else 1
            from_header = from_header or dialog.local
            to_header = to_header or dialog.remote
            call_id = dialog.call_id
            cseq = cseq or dialog.cseq
        lines = [f"{method} {uri} SIP/2.0", self._via(branch), "Max-Forwards: 70",
                 f"From: {from_header or f'<{self.uri}>;tag={_tag()}'}", f"To: {to_header or f'<{uri}>'}",
                 f"Call-ID: {call_id if call_id is not None else _tag() + _tag() + '@127.0.0.1'}",
                 f"CSeq: {cseq or 1} {method}", f"Contact: <{self.uri}>", *headers,
                 f"Content-Length: {len(body)}"]
        self.send("\r\n".join(lines).encode("utf-8", "surrogateescape") + b"\r\n\r\n" + body, destination)
        return branch

    def invite(self, uri, destination, display=None, call_id=None, from_header=None, sdp=True, headers=()):
        """Calls `uri` at `destination` (a baresip's address); returns the
        dialog. `sdp`: our offer, none (False), or the bytes given."""
        call_id = call_id if call_id is not None else _tag() + _tag() + "@127.0.0.1"
        name = f'"{display}" ' if display is not None else ""
        local = from_header or f"{name}<{self.uri}>;tag={_tag()}"
        dialog = Dialog(call_id, local, f"<{uri}>", uri, destination)
        body = sdp if isinstance(sdp, bytes) else self.sdp() if sdp else b""
        content = ["Content-Type: application/sdp"] if sdp else []
        dialog.invite_branch = self.request("INVITE", uri, destination, list(headers) + content, body,
                                            call_id=call_id, from_header=local, cseq=1)
        return dialog

    def final(self, dialog, timeout=5.0, ack=True, ack_sdp=False):
        """The final response to the dialog's INVITE, acknowledged unless
        `ack` is false (then ack() does it later); a 2xx makes the remote tag
        and target the dialog's. `ack_sdp`: the ACK carries our SDP, the
        answer to an offer in the 200."""
        response = self.next("INVITE", range(200, 700), timeout, call_id=dialog.call_id)
        if response.status < 300:
            dialog.take(response)
            if ack:
                self.ack(dialog, ack_sdp)
        else:
            # The ACK of a failure is the INVITE's transaction's: its branch, its Request-URI.
            self.request("ACK", dialog.target, dialog.destination, dialog=dialog, cseq=1,
                         to_header=response.header("to"), branch=dialog.invite_branch)
        return response

    def ack(self, dialog, sdp=False):
        """The ACK of a 2xx to the dialog's INVITE (CSeq 1)."""
        body = self.sdp() if sdp else b""
        self.request("ACK", dialog.target, dialog.destination, ["Content-Type: application/sdp"] if sdp else [],
                     body, dialog=dialog, cseq=1)

    def in_dialog(self, dialog, method, headers=(), body=b""):
        return self.request(method, dialog.target, dialog.destination, headers, body, dialog=dialog)

    def respond(self, request, status, reason, headers=(), body=b"", tag=None, contact=None):
        """Answers `request`; the To tag is the dialog's, made on the first
        answer. The Contact is the peer's own unless `contact` names
        another (a redirect's target)."""
        to = request.header("to")
        if status > 100 and ";tag=" not in to:
            to += f";tag={tag or self._tag_for(request.call_id)}"
        lines = [f"SIP/2.0 {status} {reason}", *[f"Via: {via}" for via in request.all("via")],
                 f"From: {request.header('from')}", f"To: {to}", f"Call-ID: {request.call_id}",
                 f"CSeq: {request.header('cseq')}", f"Contact: <{contact or self.uri}>", *headers,
                 f"Content-Length: {len(body)}"]
        self.send("\r\n".join(lines).encode("utf-8", "surrogateescape") + b"\r\n\r\n" + body, request.source)

    def _tag_for(self, call_id):
        return self.tags.setdefault(call_id, _tag())

    def answer(self, invite, sdp=True, direction="sendrecv"):
        """200 to an INVITE, with our SDP; returns the dialog as the callee sees it."""
        body = self.sdp(direction) if sdp else b""
        self.respond(invite, 200, "OK", ["Content-Type: application/sdp"] if sdp else [], body)
        contact = invite.header("contact") or ""
        target = contact[contact.find("<") + 1:contact.find(">")]
        to = invite.header("to")
        local = to if ";tag=" in to else f"{to};tag={self._tag_for(invite.call_id)}"
        dialog = Dialog(invite.call_id, local, invite.header("from"), target, invite.source)
        dialog.cseq = 100
        return dialog


class StreamPeer(SipPeer):
    """A SipPeer on TCP: it listens, takes one connection at a time (its
    `connections` count them), and answers on it. CRLFCRLF keep-alives
    (RFC 5626's ping) are kept in `pings`, with the time each came; the
    peer's `uri` has ;transport=tcp."""

    def __init__(self, user="raw"):
        super().__init__(user)
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(5)
        self.port = self.listener.getsockname()[1]
        self.connection, self.stream, self.source = None, b"", None
        self.connections = 0
        self.pings = []

    def __exit__(self, *_):
        self.drop()
        self.listener.close()
        super().__exit__()

    @property
    def uri(self):
        return f"sip:{self.user}@127.0.0.1:{self.port};transport=tcp"

    def _via(self, branch):
        return f"Via: SIP/2.0/TCP 127.0.0.1:{self.port};branch=z9hG4bK{branch};rport"

    def _read(self, timeout):
        ready, _, _ = select.select([self.listener] + ([self.connection] if self.connection else []), [], [],
                                    max(timeout, 0))
        if self.listener in ready:
            self.drop()
            self.connection, self.source = self.listener.accept()
            self.connections += 1
            return
        if not ready:
            return
        try:
            chunk = self.connection.recv(65536)
        except ConnectionError:
            chunk = b""
        if not chunk:
            self.drop()
            return
        self.stream += chunk
        while self.stream:
            if self.stream.startswith(b"\r\n\r\n"):
                self.pings.append(time.monotonic())
                self.stream = self.stream[4:]
                continue
            if self.stream.startswith(b"\r\n") and len(self.stream) > 2:
                self.stream = self.stream[2:]
                continue
            end = self.stream.find(b"\r\n\r\n")
            if end < 0 or self.stream.startswith(b"\r\n"):
                return
            length = re.search(rb"\r\n(?:content-length|l)\s*:\s*(\d+)", self.stream[:end], re.I)
            total = end + 4 + (int(length.group(1)) if length else 0)
            if len(self.stream) < total:
                return
            message = SipMessage(self.stream[:total], self.source)
            self.stream = self.stream[total:]
            self.backlog.append(message)
            self.received.append(message)

    def send(self, data, destination=None):
        check(self.connection, f"peer {self.user} has no connection to send on")
        self.connection.sendall(data if isinstance(data, bytes) else data.encode("utf-8", "surrogateescape"))

    def pong(self):
        self.send(b"\r\n")

    def drop(self):
        """Closes the connection it has, as a registrar that stops does."""
        if self.connection:
            self.connection.close()
        self.connection, self.stream = None, b""

    def wait_for_ping(self, timeout):
        """The time of the next CRLFCRLF keep-alive."""
        deadline, seen = time.monotonic() + timeout, len(self.pings)
        while len(self.pings) == seen:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise Failed(f"peer {self.user} got no keep-alive within {timeout} s")
            self._read(remaining)
        return self.pings[seen]


def stun_binding_success(request, mapped):
    """The Binding success response (RFC 5389) to STUN `request`, with
    XOR-MAPPED-ADDRESS `mapped` (an IPv4 host, port)."""
    cookie = 0x2112A442
    host, port = mapped
    address = struct.unpack("!I", socket.inet_aton(host))[0] ^ cookie
    attribute = struct.pack("!HHBBHI", 0x0020, 8, 0, 1, port ^ (cookie >> 16), address)
    return struct.pack("!HH", 0x0101, len(attribute)) + request[4:20] + attribute


def ring(peer, stack, user="door", **invite):
    """`peer` calls `user` on baresip `stack` (invite()'s options) and waits
    until it rings: the 180 (kept as the dialog's `ringing`) and
    CALL_INCOMING with the call's id. Returns the dialog."""
    dialog = peer.invite(stack.uri(user), stack.address, **invite)
    dialog.ringing = peer.next("INVITE", 180, call_id=dialog.call_id)
    stack.ctrl.event("CALL_INCOMING", id=dialog.call_id)
    return dialog


def answered(peer, stack, user="door"):
    """A call from `peer` to `user`, rung, accepted and acknowledged, once
    baresip says CALL_ESTABLISHED; returns the dialog and the 200."""
    dialog = ring(peer, stack, user)
    stack.command("accept")
    ok = peer.final(dialog)
    check(ok.status == 200, f"accept brought {ok.start}")
    stack.ctrl.event("CALL_ESTABLISHED", id=dialog.call_id)
    return dialog, ok


def call_between(caller, callee, user):
    """baresip `caller` dials `user` on baresip `callee`, which accepts;
    returns the Call-ID once both say CALL_ESTABLISHED."""
    caller.command("dial", callee.uri(user))
    call_id = callee.ctrl.event("CALL_INCOMING")["id"]
    callee.command("accept")
    for side in (caller, callee):
        side.ctrl.event("CALL_ESTABLISHED", id=call_id)
    return call_id


def short_call(caller, callee, user):
    """A call from baresip `caller` to `user` on `callee`, answered and at
    once hung up by the caller; returns when both said CALL_CLOSED, with
    their events dropped (a thousand calls' would slow every later wait)."""
    call_id = call_between(caller, callee, user)
    caller.command("hangup")
    for side in (caller, callee):
        side.ctrl.event("CALL_CLOSED", id=call_id)
    for side in (caller, callee):
        side.ctrl.events.clear()


def grant(registrar, register, expires=60, headers=()):
    """SipPeer `registrar` answers `register` 200, its Contact granted for
    `expires` s, as kamailio says it (a Contact parameter), with `headers`."""
    contact = register.header("contact").split(";expires=")[0]
    registrar.respond(register, 200, "OK", [f"Contact: {contact};expires={expires}", *headers])


def registered_line(registrar, password="s3cr3t"):
    """An account line for door that registers at SipPeer `registrar`."""
    return (f"<sip:door@127.0.0.1>;auth_user=dooruser;auth_pass={password};"
            f"outbound=\"sip:127.0.0.1:{registrar.port}\";regint=60")


def serve_one_registration(registrar, password):
    """SipPeer `registrar` as a digest registrar: challenges the first
    REGISTER, then answers the one with credentials, 200 if its digest is
    `password`'s, else 403. Returns whether it was."""
    first = registrar.next("REGISTER")
    registrar.respond(first, 401, "Unauthorized", ['WWW-Authenticate: Digest realm="127.0.0.1", nonce="4711"'])
    second = registrar.next("REGISTER", where=lambda m: m.header("authorization"))
    given, right = digest_response(second.header("authorization"), password)
    if given == right:
        grant(registrar, second)
    else:
        registrar.respond(second, 403, "Forbidden")
    return given == right


def digest_response(authorization, password, method="REGISTER"):
    """The response an Authorization header should carry for `password` (MD5, no qop)."""
    fields = {}
    for part in authorization[len("Digest "):].split(","):
        key, _, value = part.strip().partition("=")
        fields[key] = value.strip('"')
    md5 = lambda text: hashlib.md5(text.encode()).hexdigest()
    ha1 = md5(f"{fields.get('username')}:{fields.get('realm')}:{password}")
    ha2 = md5(f"{method}:{fields.get('uri')}")
    return fields.get("response"), md5(f"{ha1}:{fields.get('nonce')}:{ha2}")


# ---------------------------------------------------------------------------
# kamailio, from testing/registrar.cfg, as the test bed runs it.

class Kamailio:
    """Debian's kamailio as a registrar on 127.0.0.1 (UDP, and with `tcp`
    TCP on the same port): users door and flat with the passwords below;
    `forbidden` runs it with WITH_FORBIDDEN (403 to a wrong password, not a
    new challenge). Every request it takes is a line "registrar: METHOD …"
    in its log. restart() stops it and starts it again on its port, with
    no locations, as a registrar that restarts."""

    PASSWORDS = {"door": "Sesame-4711", "flat": "Flat-0815"}

    def __init__(self, forbidden=False, tcp=False):
        check(shutil.which("kamailio"), "kamailio is not installed (Debian: kamailio)")
        self.folder = tempfile.mkdtemp(prefix="baresip-fact-kamailio-")
        self.process = None
        try:
            self._run(forbidden, tcp)
        except BaseException:
            self.stop()
            raise

    def _run(self, forbidden, tcp):
        db = os.path.join(self.folder, "db")
        os.makedirs(db)
        os.makedirs(os.path.join(self.folder, "run"))
        with open(os.path.join(db, "subscriber"), "w") as table:
            table.write("id(int,auto) username(str) domain(str) password(str)\n")
            for number, (user, password) in enumerate(self.PASSWORDS.items(), 1):
                table.write(f"{number}:{user}:127.0.0.1:{password}\n")
        with open(os.path.join(db, "version"), "w") as table:
            table.write("table_name(str) table_version(int)\nsubscriber:7\nlocation:9\n")
        modules = sorted(glob.glob("/usr/lib/*/kamailio/modules/tm.so") + glob.glob("/usr/lib/kamailio/modules/tm.so"))
        check(modules, "kamailio's modules (tm.so) not found")
        with open(os.path.join(SOURCE_ROOT, "testing", "registrar.cfg")) as template:
            self.template = (template.read().replace("@DB@", db).replace("@TLS_PORT@", "0")
                             .replace("@TLS_CONFIG@", "").replace("@ADDRESS@", "127.0.0.1")
                             .replace("@MODULES@", os.path.dirname(modules[0])))
        if tcp:
            self.template = self.template.replace("disable_tcp=yes", "listen=tcp:127.0.0.1:@PORT@")
        self.log_path = os.path.join(self.folder, "log")
        self.defines = ["-A", "WITH_FORBIDDEN"] if forbidden else []
        # As for baresip: a free port may be taken before kamailio binds it.
        for attempt in range(3):
            try:
                self._start(free_port(sip_stack=True))
                return
            except Failed:
                if attempt == 2:
                    raise
                self.stop(remove=False)

    def _start(self, port):
        self.port = port
        config_path = os.path.join(self.folder, "kamailio.cfg")
        with open(config_path, "w") as file:
            file.write(self.template.replace("@PORT@", str(self.port)))
        with open(self.log_path, "ab") as log:  # a restart's log goes on
            self.process = subprocess.Popen(
                ["kamailio", "-f", config_path, *self.defines, "-DD", "-E", "-Y", os.path.join(self.folder, "run"),
                 "-w", self.folder], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent)
        needle = " 0100007F:%04X " % self.port
        wait_until(lambda: self.process.poll() is None and needle in open("/proc/net/udp").read(), 10,
                   f"kamailio did not come up: {short(self.log()[-300:])}")

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def log(self):
        with open(self.log_path, "rb") as log:
            return log.read().decode(errors="replace")

    def requests(self, method):
        return self.log().count(f"registrar: {method} ")

    def restart(self):
        self.stop(remove=False)
        # Its TCP port may be in TIME_WAIT; kamailio binds it with SO_REUSEADDR.
        wait_until(lambda: _bindable(socket.SOCK_DGRAM, self.port), 5,
                   f"kamailio's port {self.port} is still taken after it stopped")
        self._start(self.port)

    def stop(self, remove=True):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if remove and not KEEP:
            shutil.rmtree(self.folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# coturn as a STUN server.

class Coturn:
    """Debian's coturn (turnserver) as a STUN server alone on 127.0.0.1,
    UDP `port`: it answers Binding requests with the address they came
    from, which on loopback is the asker's own."""

    def __init__(self):
        check(shutil.which("turnserver"), "coturn is not installed (Debian: coturn)")
        self.folder = tempfile.mkdtemp(prefix="baresip-fact-coturn-")
        self.process = None
        try:
            for attempt in range(3):  # as for kamailio: a free port may be taken before it binds it
                self.port = free_port(sip_stack=True)
                with open(os.path.join(self.folder, "log"), "wb") as log:
                    self.process = subprocess.Popen(
                        ["turnserver", "-n", "--stun-only", "--no-tcp", "--no-tls", "--no-dtls", "--no-cli",
                         "-m", "1", "-L", "127.0.0.1", "--listening-port", str(self.port),
                         "--pidfile", os.path.join(self.folder, "pid"), "--log-file", "stdout", "--simple-log"],
                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=_die_with_parent)
                needle = " 0100007F:%04X " % self.port
                try:
                    wait_until(lambda: self.process.poll() is None and needle in open("/proc/net/udp").read(), 5,
                               "coturn did not come up")
                    return
                except Failed:
                    self._end()
                    if attempt == 2:
                        raise
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def _end(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def stop(self):
        self._end()
        if not KEEP:
            shutil.rmtree(self.folder, ignore_errors=True)
