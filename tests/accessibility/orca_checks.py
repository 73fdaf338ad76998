"""What a person hears: the screen reader Orca itself, on the session's
accessibility bus, under Xvfb with a window manager (without one no window
is active and Orca presents nothing). The player is driven by keys alone;
after each key, the lines Orca wrote to its debug log as speech (its
`SPEECH OUTPUT: '...'` lines, from that key's line up to the next key's)
must tell what the key did.

Orca writes its log a moment after it speaks, and an announcement comes a
quiet moment after its key: every step waits for the line it wants, never
for a fixed time.
"""

import os
import re
import shutil
import subprocess
import termios
import threading
import time

from a11y_session import Failure, log, wait_for

ORCA_START_TIMEOUT_S = 30
# From a key to its words: the program's quiet time (250 ms), Orca's own
# queue, and a slow shared machine.
HEARD_TIMEOUT_S = 8
CALIBRATION_HEARD_S = 20

SPEECH = re.compile(r"SPEECH OUTPUT: '(.*)")
VOICE_AFTER = re.compile(r"'\s*(\{.*\}|\[.*\])?\s*$")
KEY = re.compile(r"PROCESS ATSPI_KEY_PRESSED_EVENT: '([^']*)'")


def seconds_for_demo():
    """Songs long enough to pause, seek and loop in before they end."""
    return "40"


class OrcaLog:
    """Orca's debug log, read as it grows: the keys it took and what it said."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.events = []  # ("key", name) or ("speech", text), in order

    def read(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            chunk = f.read()
        # Only whole lines: the rest is taken at the next read.
        end = chunk.rfind(b"\n")
        if end < 0:
            return
        self.offset += end + 1
        for line in chunk[:end].decode("utf-8", "replace").splitlines():
            if "vvvvv PROCESS ATSPI_KEY_PRESSED_EVENT" in line:
                m = KEY.search(line)
                if m:
                    self.events.append(("key", m.group(1)))
                continue
            m = SPEECH.search(line)
            if m:
                # What was said, without the quote and the voice Orca logs after it.
                self.events.append(("speech", VOICE_AFTER.sub("", m.group(1)).strip()))

    def mark(self):
        self.read()
        return len(self.events)

    def spoken_since(self, mark):
        return [text for kind, text in self.events[mark:] if kind == "speech"]

    def wait_spoken(self, pattern, mark, what, timeout=HEARD_TIMEOUT_S):
        regex = re.compile(pattern)

        def heard():
            self.read()
            for text in self.spoken_since(mark):
                if regex.search(text):
                    return text
            return None
        try:
            text = wait_for(heard, timeout, what, poll_s=0.05)
        except Failure:
            raise Failure(f"Orca did not say {what} (/{pattern}/) within {timeout} s; it said: "
                          f"{self.spoken_since(mark)}")
        return text


def start_orca(session):
    """openbox, then Orca with its debug log, on the session's buses and display."""
    home = os.path.join(session.work, "orca-home")
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(home)
    env = dict(session.env)
    # Orca's settings and GSettings' store are the run's own, never a user's.
    env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               # No speech server: a spawned one can keep the spawner's pipe
               # open and hold Orca's start for good. Orca logs every
               # utterance all the same.
               SPEECHD_CMD="/bin/false")
    session.spawn("openbox", ["openbox"], env=env)
    subprocess.run(["gsettings", "set", "org.gnome.desktop.a11y.applications", "screen-reader-enabled", "true"],
                   env=env, capture_output=True, timeout=30)
    orca_log = OrcaLog(os.path.join(session.work, "orca-debug.log"))
    session.spawn("orca", ["orca", f"--debug-file={debug_terminal(orca_log.path)}"], env=env)
    # Its log is written in bursts, so its own lines cannot tell that it is
    # up: the registry can. Orca registers its listeners one by one, the
    # windows' destruction last.
    wait_for(lambda: "Window:Destroy" in registered_events(session.env), ORCA_START_TIMEOUT_S,
             "Orca did not listen to the accessibility bus", poll_s=0.2)
    log("orca up")
    return orca_log


def debug_terminal(copy_path):
    """A terminal for Orca's debug file, copied to copy_path as it comes.

    Orca opens its debug file as a plain file, which Python buffers in 8 KB
    blocks: the line of what it just said can wait there until something
    else happens. A file that is a terminal is written line by line.
    """
    master, slave = os.openpty()
    attributes = termios.tcgetattr(slave)
    attributes[1] &= ~termios.OPOST  # no CR added to the lines
    termios.tcsetattr(slave, termios.TCSANOW, attributes)

    def copy():
        with open(copy_path, "ab", buffering=0) as out:
            while True:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # every writer has closed it
                    return
                if not chunk:
                    return
                out.write(chunk)
    threading.Thread(target=copy, daemon=True).start()
    return os.ttyname(slave)


def registered_events(env):
    """The events listeners asked the accessibility registry for, as it prints them."""
    address = subprocess.run(["dbus-send", "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                              "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                             env=env, capture_output=True, text=True, timeout=10).stdout.strip()
    if not address:
        return ""
    return subprocess.run(["dbus-send", f"--bus={address}", "--print-reply", "--dest=org.a11y.atspi.Registry",
                           "/org/a11y/atspi/registry", "org.a11y.atspi.Registry.GetRegisteredEvents"],
                          env=env, capture_output=True, text=True, timeout=10).stdout


def xdotool_key(names):
    subprocess.run(["xdotool", "key", "--clearmodifiers", *names.split()], check=True, timeout=10)


# The road: a key (as xdotool names it), what it does, and what Orca must say
# after it (a regular expression over one spoken line). Keys of one row
# marked repeat are pressed four times at once: their words come once. Keys
# apart by spaces are pressed one after the other. A fourth field: how long
# to wait for the words, when longer than HEARD_TIMEOUT_S.
ROAD = [
    ("Return", "OK from the folder box", r"Lumetta Music Player"),
    ("Down", "the first song chosen and loaded", r"^notification 「.+」を読み込みました"),
    ("1", "singer 1 on", r"^notification 琴音 オン"),
    ("3", "singer 3 on", r"^notification みどり オン"),
    ("space", "play", r"^notification 再生"),
    ("p", "pause", r"^notification 一時停止"),
    ("p", "resume", r"^notification 再開"),
    ("Right", "a seek forward: where it landed", r"^notification \d+:\d\d へ"),
    ("l", "loop A", r"^notification A 点 \d+:\d\d"),
    ("l", "loop B: on from A to B", r"^notification ループ \d+:\d\d から \d+:\d\d"),
    ("l", "loop cleared", r"^notification ループ解除"),
    ("bracketleft*4", "tempo four steps down, told once", r"^notification テンポ 80 %"),
    ("minus", "key a semitone down", r"^notification キー [-−]1"),
    ("BackSpace", "tempo and key reset", r"^notification テンポ 100 %、キー 0"),
    ("space", "stop", r"^notification 停止"),
    # Its outcome comes when the calibration gives up waiting for a microphone
    # (8 s, voice/calibration.h), so it is given longer than the others.
    ("F2 shift+m", "the practice panel shown and the round trip measured (with no microphone here: why not)",
     r"^notification 遅延(を測定できません| [\d.]+ ms)", CALIBRATION_HEARD_S),
]


def orca_road(session):
    orca_log = start_orca(session)
    session.start_player()
    mark = 0
    orca_log.wait_spoken(r"Select Path", mark, "the data folder window's title")
    heard_table = [("window opens", orca_log.spoken_since(0))]
    for keys, what, pattern, *wait in ROAD:
        name, _, times = keys.partition("*")
        mark = orca_log.mark()
        for _ in range(int(times or 1)):
            xdotool_key(name)
        text = orca_log.wait_spoken(pattern, mark, what, *wait)
        log(f"{keys}: {what}: heard '{text}'")
        # The rest of what it said for this key, for the record.
        time.sleep(0.3)
        heard_table.append((keys, orca_log.spoken_since(mark)))
        if times:
            said = [t for t in orca_log.spoken_since(mark) if re.search(pattern, t)]
            if len(said) > 1:
                raise Failure(f"{keys}: repeated keys were told {len(said)} times: {said}")
    log("what Orca said, key by key:")
    for keys, said in heard_table:
        log(f"  {keys:>14} | {' / '.join(s.strip() for s in said)}")
