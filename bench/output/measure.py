#!/usr/bin/env python3
"""Figures of the live output on a private PulseAudio server with a null sink:
the delay from a level change and from Play (the device closed for idleness)
to the sound at the sink's monitor, dropouts while the program is stopped for
20 ms every 500 ms, and the server's CPU while the player idles and plays.

    measure.py BUILD_DIR [buffer_ms ...]

Times are read against CLOCK_MONOTONIC on both sides. The monitor is read
through parec with a 10 ms fragment: each figure includes that much of
recording delay, so it is an upper bound on the delay at the sink."""
import array, os, signal, statistics, subprocess, sys, tempfile, threading, time

RATE, BYTES_PER_FRAME = 44100, 4
SERVER_ARGS = ["pulseaudio", "-D", "--system=false", "--exit-idle-time=-1", "-n",
               "--load=module-null-sink sink_name=out", "--load=module-native-protocol-unix"]


def start_server(tmp):
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
    env["XDG_RUNTIME_DIR"] = os.path.join(tmp, "xdg")
    env["HOME"] = os.path.join(tmp, "home")
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    os.makedirs(env["HOME"], exist_ok=True)
    env.pop("SDL_AUDIODRIVER", None)
    subprocess.run(SERVER_ARGS, env=env, stderr=subprocess.DEVNULL, check=True)
    for _ in range(200):
        if subprocess.run(["pactl", "info"], env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            break
        time.sleep(0.02)
    pid = int(open(os.path.join(env["XDG_RUNTIME_DIR"], "pulse", "pid")).read())
    return env, pid


def stop_server(pid):
    os.kill(pid, signal.SIGKILL)
    # Gone, or a zombie the daemon's new parent has not reaped yet.
    while True:
        try:
            state = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0]
        except OSError:
            return
        if state in ("Z", "X"):
            return
        time.sleep(0.01)


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Recorder:
    """parec on the monitor; remembers when each read arrived."""

    def __init__(self, env):
        self.proc = subprocess.Popen(["parec", "-d", "out.monitor", "--latency-msec=10", "--format=s16le",
                                      f"--rate={RATE}", "--channels=2", "--raw"], env=env, stdout=subprocess.PIPE)
        self.data = bytearray()
        self.reads = []  # (monotonic ns, bytes so far)
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        fd = self.proc.stdout.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            t = time.monotonic_ns()
            self.data += chunk
            self.reads.append((t, len(self.data)))

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait()
        self.thread.join()
        self.samples = array.array("h")
        self.samples.frombytes(bytes(self.data[: len(self.data) // 4 * 4]))

    def time_of_frame(self, frame):
        end = (frame + 1) * BYTES_PER_FRAME
        lo, hi = 0, len(self.reads) - 1
        while lo < hi:
            mid = (lo + hi) // 2
            if self.reads[mid][1] >= end:
                hi = mid
            else:
                lo = mid + 1
        t, total = self.reads[lo]
        return t - (total - end) * 1_000_000_000 // (RATE * BYTES_PER_FRAME)

    def frame_at(self, ns):
        """The first frame that arrived after `ns`."""
        for t, total in self.reads:
            if t >= ns:
                return max(0, (total // BYTES_PER_FRAME) - (t - ns) * RATE // 1_000_000_000)
        return len(self.samples) // 2

    def onset_after(self, ns, threshold=3000):
        frame = self.frame_at(ns - 200_000_000)  # well before: the reads are late, not early
        frames = len(self.samples) // 2
        while frame < frames:
            if abs(self.samples[2 * frame]) > threshold and self.time_of_frame(frame) >= ns:
                return self.time_of_frame(frame)
            frame += 1
        return None

    def dropouts_between(self, begin_ns, end_ns):
        """Runs of 1 ms or more of near silence inside a full-level tone."""
        first, last = self.frame_at(begin_ns) + RATE // 10, self.frame_at(end_ns) - RATE // 10
        runs, quiet = [], 0
        for frame in range(first, last):
            if abs(self.samples[2 * frame]) < 300:
                quiet += 1
                if quiet == RATE // 1000:
                    runs.append(round((frame - first) / RATE, 3))
            else:
                quiet = 0
        if os.environ.get("MEASURE_VERBOSE"):
            print("dropouts at (s into the window):", runs, file=sys.stderr)
        return len(runs)


def run_once(build, buffer_ms, stall_s=10.0):
    tmp = tempfile.mkdtemp(prefix="lumetta-measure-")
    env, server = start_server(tmp)
    try:
        recorder = Recorder(env)
        time.sleep(0.5)
        player_env = dict(env, LUMETTA_AUDIO_BUFFER_MS=str(buffer_ms))
        player = subprocess.Popen([os.path.join(build, "lumetta-bench-output"), "20", "5", str(stall_s), "4"],
                                  env=player_env, stdout=subprocess.PIPE, text=True, stderr=subprocess.DEVNULL)
        events, cpu = [], {}
        stalls = 0
        stopped_at = []
        for line in player.stdout:
            words = line.split()
            if len(words) == 2 and words[1].isdigit():
                events.append((words[0], int(words[1])))
            if words[0] == "playing":
                cpu["play0"] = (time.monotonic(), cpu_seconds(server))
            if words[0] == "level" and "play1" not in cpu and len([e for e in events if e[0] == "level"]) == 15:
                cpu["play1"] = (time.monotonic(), cpu_seconds(server))
            if words[0] in ("idle_begin", "idle_end"):
                cpu[words[0]] = (time.monotonic(), cpu_seconds(server))
            if words[0] == "stall":
                end = time.monotonic() + stall_s - 0.3
                while time.monotonic() < end and not os.environ.get("MEASURE_NO_STOP"):
                    time.sleep(0.48)
                    stopped_at.append(time.monotonic_ns())
                    os.kill(player.pid, signal.SIGSTOP)
                    time.sleep(0.02)
                    os.kill(player.pid, signal.SIGCONT)
                    stalls += 1
        player.wait()
        time.sleep(0.3)
        recorder.stop()
    finally:
        stop_server(server)

    def delays(kind):
        out = []
        for name, ns in events:
            if name == kind:
                onset = recorder.onset_after(ns)
                if onset is not None:
                    out.append((onset - ns) / 1e6)
        return out

    level, play = delays("level"), delays("play")
    stall = dict(events)
    drops = recorder.dropouts_between(stall["stall"], stall["stall_end"]) if "stall" in stall else None
    if os.environ.get("MEASURE_VERBOSE") and "stall" in stall:
        print("stops at (s after stall):", [round((t - stall["stall"]) / 1e9, 3) for t in stopped_at], file=sys.stderr)
    usage = lambda a, b: 100 * (cpu[b][1] - cpu[a][1]) / (cpu[b][0] - cpu[a][0])
    return {
        "buffer_ms": buffer_ms,
        "level_median_ms": statistics.median(level) if level else None,
        "level_worst_ms": max(level) if level else None,
        "level_n": len(level),
        "play_median_ms": statistics.median(play) if play else None,
        "play_worst_ms": max(play) if play else None,
        "play_n": len(play),
        "stalls": stalls,
        "dropouts": drops,
        "server_cpu_idle_pct": usage("idle_begin", "idle_end") if "idle_end" in cpu else None,
        "server_cpu_playing_pct": usage("play0", "play1") if "play1" in cpu else None,
    }


def main():
    build = sys.argv[1]
    for buffer_ms in [int(a) for a in sys.argv[2:]] or [40]:
        result = run_once(build, buffer_ms)
        print(" ".join(f"{k}={round(v, 1) if isinstance(v, float) else v}" for k, v in result.items()), flush=True)


if __name__ == "__main__":
    main()
