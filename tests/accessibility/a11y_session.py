#!/usr/bin/python3
"""The program as assistive software meets it: a private session bus, the
accessibility bus beside it, a display (Xvfb or a headless Weston), and the
built lumetta-player started on a demo data folder with its accessibility
bridge on. A check then reads and drives the program through the
accessibility tree only (pyatspi), and through keys where the check says so.

usage: a11y_session.py CHECK DISPLAY PLAYER DEMO_SONGS WORK_FOLDER
  CHECK    a function of a11y_checks.py: audit, actions_road, keyboard_road,
           or dump (prints the tree, to look at); or of orca_checks.py:
           orca_road (the screen reader itself, x11 only)
  DISPLAY  x11 (Xvfb) or wayland (headless Weston)

Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing here; on a CI
machine, where the dependencies are installed, a missing tool fails).

Runs with Debian's /usr/bin/python3: pyatspi is packaged for it alone.
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
BUS_LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PYTHON = "/usr/bin/python3"
# Short songs: the roads play one to its end at most.
DEMO_SECONDS = "3"
DEMO_SONGS = "0,1"

# Generous, as on every window test here: the machines are slow and shared.
START_TIMEOUT_S = 30
STOP_TIMEOUT_S = 10

START = time.monotonic()


def log(text):
    print(f"[{time.monotonic() - START:6.2f} s] {text}", flush=True)


class Failure(Exception):
    pass


def wait_for(condition, timeout, what, poll_s=0.05):
    """Polls `condition` until it gives something true, and returns that."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure(f"{what} within {timeout} s")
        time.sleep(poll_s)


def stop(process, name):
    """Ends a process this session started, by its own id."""
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=STOP_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        log(f"{name} ignored SIGTERM: killed")
        process.kill()
        process.wait()


class Session:
    """Everything one check runs against; stop() ends what start() began."""

    def __init__(self, display, player, demo_songs, work, seconds=DEMO_SECONDS):
        self.display = display
        self.player_path = player
        self.work = work
        self.data = os.path.join(work, "data")
        self.processes = []  # (name, Popen), stopped in reverse order
        self.player = None
        # Sockets (the accessibility bus, Weston's) need a short private
        # folder of mode 0700; the build folder's path can be too long for one.
        self.runtime = tempfile.mkdtemp(prefix="lumetta-a11y-")
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ)
        self.env.update(XDG_RUNTIME_DIR=self.runtime,
                        # The folder the program remembers stays in the work folder.
                        XDG_CONFIG_HOME=os.path.join(work, "config"),
                        # Sound goes to a file in real time: no sound card here.
                        SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=os.path.join(work, "sound.raw"),
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                        # A theme or an input method from the caller's desktop would change the tree.
                        QT_QPA_PLATFORMTHEME="", QT_IM_MODULE="")
        self.env.pop("QT_ACCESSIBILITY", None)
        if not os.path.isdir(self.data):
            run_quietly([demo_songs, "--out", self.data, "--seconds", seconds, "--songs", DEMO_SONGS])

    def spawn(self, name, command, env=None, cwd=None):
        out = open(os.path.join(self.work, f"{name}.log"), "w")
        process = subprocess.Popen(command, env=env or self.env, cwd=cwd or self.work, stdout=out,
                                   stderr=subprocess.STDOUT, start_new_session=False)
        self.processes.append((name, process))
        return process

    def start(self):
        # The accessibility bus: its launcher takes the name org.a11y.Bus on
        # the session bus, and the registry answers on the bus it starts.
        self.spawn("at-spi-bus-launcher", [BUS_LAUNCHER, "--launch-immediately"])
        wait_for(lambda: subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                                         "/org/a11y/bus", "org.a11y.Bus.GetAddress"],
                                        capture_output=True).returncode == 0,
                 START_TIMEOUT_S, "the accessibility bus did not start")
        log("accessibility bus up")
        if self.display == "wayland":
            self.start_weston()
        else:
            self.env["QT_QPA_PLATFORM"] = "xcb"
            self.env.pop("WAYLAND_DISPLAY", None)

    def start_weston(self):
        socket = f"lumetta-a11y-{os.getpid()}"
        env = dict(self.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        self.spawn("weston", ["weston", "--backend=headless-backend.so", f"--socket={socket}",
                              "--width=1280", "--height=1024", "--idle-time=0"], env=env)
        wait_for(lambda: os.path.exists(os.path.join(self.runtime, socket)), START_TIMEOUT_S,
                 "weston did not open its socket")
        self.env.pop("DISPLAY", None)
        self.env.update(WAYLAND_DISPLAY=socket, QT_QPA_PLATFORM="wayland")
        log(f"weston up on {socket}")

    def start_player(self, extra_env=None):
        """The program with FOLDER filled in; lyrics are read from the working folder."""
        env = dict(self.env)
        env.update(extra_env or {})
        self.player = self.spawn("player", [self.player_path, self.data], env=env, cwd=self.data)
        return self.player

    def player_log(self):
        path = os.path.join(self.work, "player.log")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as text:
            return "".join(text.readlines()[-30:])

    def stop(self):
        for name, process in reversed(self.processes):
            stop(process, name)
        self.processes.clear()
        shutil.rmtree(self.runtime, ignore_errors=True)


def run_quietly(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=START_TIMEOUT_S)
    if done.returncode != 0:
        raise Failure(f"{' '.join(command)} failed: {done.stdout}{done.stderr}")


ORCA_CHECKS = ("orca_road",)


def missing_tools(check, display):
    tools = ["dbus-run-session", "dbus-send", BUS_LAUNCHER, PYTHON]
    if check in ORCA_CHECKS:
        tools += ["orca", "openbox", "gsettings"]
    tools += ["xvfb-run", "xdotool"] if display == "x11" else ["weston"]
    missing = [tool for tool in tools if not shutil.which(tool)]
    if subprocess.run([PYTHON, "-c", "import pyatspi"], capture_output=True).returncode != 0:
        missing.append("python3-pyatspi")
    if display == "wayland" and not any(
            os.path.exists(os.path.join(folder, "libqwayland-generic.so"))
            for folder in ("/usr/lib/x86_64-linux-gnu/qt6/plugins/platforms",
                           "/usr/lib/aarch64-linux-gnu/qt6/plugins/platforms")):
        missing.append("qt6-wayland")
    return missing


def inside(check, display, player, demo_songs, work):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    # The checks import this file by its name: one module, one Failure class.
    sys.modules.setdefault("a11y_session", sys.modules["__main__"])
    seconds = DEMO_SECONDS
    if check in ORCA_CHECKS:
        import orca_checks
        seconds = orca_checks.seconds_for_demo()
    session = Session(display, player, demo_songs, work, seconds)
    try:
        session.start()
        if check in ORCA_CHECKS:
            getattr(orca_checks, check)(session)
        else:
            import a11y_checks  # pyatspi reads the bus address when imported: after the bus is up
            getattr(a11y_checks, check)(session)
    except Failure as failure:
        log(f"FAILED: {failure}")
        print("--- player.log (last lines)\n" + session.player_log(), flush=True)
        return 1
    finally:
        session.stop()
    log("passed")
    return 0


def main():
    if len(sys.argv) == 7 and sys.argv[1] == "--inside":
        return inside(*sys.argv[2:])
    if len(sys.argv) != 6 or sys.argv[2] not in ("x11", "wayland"):
        print(__doc__, file=sys.stderr)
        return 2
    check, display = sys.argv[1], sys.argv[2]
    player, demo_songs, work = (os.path.abspath(path) for path in sys.argv[3:6])
    missing = missing_tools(check, display)
    if missing:
        print(f"a11y_session: missing {', '.join(missing)} (deps/install installs them)", file=sys.stderr)
        # A CI machine has every dependency installed: there a missing tool is a fault.
        return 1 if os.environ.get("CI") else SKIP
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    command = [PYTHON, os.path.abspath(__file__), "--inside", check, display, player, demo_songs, work]
    if display == "x11":
        # A fresh X server of our own, whatever display the caller has.
        command = ["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset"] + command
    # A private session bus: the accessibility bus it finds is this session's alone.
    return subprocess.run(["dbus-run-session", "--"] + command).returncode


if __name__ == "__main__":
    sys.exit(main())
