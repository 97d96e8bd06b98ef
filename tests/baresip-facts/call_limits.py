#!/usr/bin/env python3
"""How long a call may ring or last, and what the far end hears when the
door's sound changes in a call (docs/baresip-1.0.md, section 14)."""

import os
import shutil
import tempfile
import time

from harness import (Baresip, SipPeer, answered, call_between, check, fact, main, recording, ring, short,
                     tone_file, tones_heard)

DOOR, FLAT = "<sip:door@127.0.0.1>;regint=0", "<sip:flat@127.0.0.1>;regint=0"


def heard(windows):
    """A recording's windows as runs: [(tone, windows of it), …], None for
    neither tone."""
    runs = []
    for _, tone in windows:
        if runs and runs[-1][0] == tone:
            runs[-1][1] += 1
        else:
            runs.append([tone, 1])
    return [tuple(run) for run in runs]


class Scratch:
    """A folder for WAV files and a flat's recordings, removed at the end."""

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="baresip-fact-sound-")
        self.recordings = os.path.join(self.folder, "recordings")
        os.mkdir(self.recordings)
        return self

    def __exit__(self, *_):
        shutil.rmtree(self.folder, ignore_errors=True)

    def flat(self):
        """A flat that records what it hears (sndfile)."""
        return Baresip([FLAT], extra=f"module sndfile.so\nsnd_path {self.recordings}\n")

    def heard(self):
        return heard(tones_heard(recording(self.recordings), (440, 1000, 2000)))


@fact("call_local_timeout N ends only a call ringing here: after N s its CALL_CLOSED says \"Local timeout\" and "
      "the caller gets 486 Busy Here; a dial that rings, and a call answered, outlive it")
def local_timeout_incoming_only():
    with Baresip([DOOR], settings={"call_local_timeout": 2}) as door, SipPeer("flat") as flat, \
            SipPeer("caller") as caller, SipPeer("visitor") as visitor:
        door.command("dial", flat.uri)
        dialled = flat.next("INVITE")
        flat.respond(dialled, 180, "Ringing")
        door.ctrl.event("CALL_RINGING", id=dialled.call_id)
        kept, _ = answered(visitor, door)
        started = time.monotonic()
        rung = ring(caller, door)
        closed = door.ctrl.event("CALL_CLOSED", timeout=5, id=rung.call_id)
        after = time.monotonic() - started
        check(closed.get("param") == "Local timeout" and 1.8 <= after <= 3,
              f"after {after:.1f} s: {short(closed.raw)}")
        busy = caller.final(rung)
        check(busy.start == "SIP/2.0 486 Busy Here", f"the caller got {busy.start}")
        mark = door.ctrl.mark()
        door.ctrl.no_event("CALL_CLOSED", 2.5, since=mark)
        flat.nothing("CANCEL", 0.1)
        visitor.nothing("BYE", 0.1)
        states = sorted(call["state"] for call in door.calls())
        check(states == ["ESTABLISHED", "RINGING"], f"after {time.monotonic() - started:.1f} s the calls are {states}")


@fact("ausrc MOD,DEV in a call switches the source of the current account's calls at once (\"switch audio device: "
      "ausine,1000\"); the far end hears the new sound, and the next call starts with it")
def switched_source_heard():
    with Scratch() as scratch, Baresip([DOOR]) as door:
        with scratch.flat() as flat:
            call_between(door, flat, "flat")
            door.ctrl.settle(1)
            switched = door.command("ausrc", "ausine,1000")
            check(switched["ok"] and switched["data"] == "switch audio device: ausine,1000\n",
                  f"ausrc said {short(switched.raw)}")
            door.ctrl.settle(1)
            door.command("hangup")
            flat.ctrl.event("CALL_CLOSED")
        runs = scratch.heard()
        check([tone for tone, _ in runs] == [440, 1000] and runs[0][1] >= 3 and runs[1][1] >= 3,
              f"the flat heard {runs} (tone, quarter seconds)")
        os.remove(recording(scratch.recordings))
        with scratch.flat() as flat:
            call_between(door, flat, "flat")
            door.ctrl.settle(1)
            door.command("hangup")
            flat.ctrl.event("CALL_CLOSED")
        runs = scratch.heard()
        check([tone for tone, _ in runs] == [1000], f"the next call's flat heard {runs}")


@fact("ausrc aufile,WAV in a call plays the file to the far end, and when it has played the call ends: AUDIO_ERROR "
      "\"0,end of file\", CALL_CLOSED \"end of file\" within a second after, a BYE to the far end")
def file_source_ends_call():
    with Scratch() as scratch, Baresip([DOOR], extra="module aufile.so\n") as door:
        warning = tone_file(os.path.join(scratch.folder, "warning.wav"), 1000, 1.0)
        with scratch.flat() as flat:
            call_id = call_between(door, flat, "flat")
            door.ctrl.settle(1)
            started = time.monotonic()
            door.command("ausrc", "aufile," + warning)
            error = door.ctrl.event("AUDIO_ERROR", timeout=5, id=call_id)
            closed = door.ctrl.event("CALL_CLOSED", id=call_id)
            after = time.monotonic() - started
            check(error.get("param") == "0,end of file" and closed.get("param") == "end of file"
                  and 1 <= after <= 2.2, f"after {after:.1f} s: {short(error.raw)} / {short(closed.raw)}")
            ended = flat.ctrl.event("CALL_CLOSED", id=call_id)
            check(ended.get("param") == "Connection reset by peer", f"the flat's call: {short(ended.raw)}")
        runs = scratch.heard()
        check([tone for tone, _ in runs][:2] == [440, 1000] and runs[1][1] >= 3,
              f"the flat heard {runs} (tone, quarter seconds)")


@fact("neither play FILE (debug_cmd: the alert device) nor sndcode (telephone-events) puts a sound into the call: "
      "the far end hears the source alone")
def play_and_keys_not_heard():
    with Scratch() as scratch:
        tone_file(os.path.join(scratch.folder, "alert.wav"), 2000, 1.5)
        with Baresip([DOOR], extra=f"module debug_cmd.so\naudio_path {scratch.folder}\n") as door, \
                scratch.flat() as flat:
            call_between(door, flat, "flat")
            played = door.command("play", "alert.wav")
            check(played["ok"] and played["data"] == "playing audio file \"alert.wav\" ..\n",
                  f"play said {short(played.raw)}")
            door.command("sndcode", "1234")
            door.ctrl.settle(2)
            flat.ctrl.several("CALL_DTMF_START", 4)
            door.command("hangup")
            flat.ctrl.event("CALL_CLOSED")
        runs = scratch.heard()
        check([tone for tone, _ in runs] == [440], f"the flat heard {runs} (tone, quarter seconds)")


if __name__ == "__main__":
    raise SystemExit(main())
