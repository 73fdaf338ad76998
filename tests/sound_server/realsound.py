"""A private sound server, recordings of its sink, and their analysis.

Shared by the real-server checks (real_sound_check.py) and the benchmarks
(bench/real_sound/). Standard library only.

The machines this runs on stall for tens of milliseconds now and then, so a
recording is judged in 0.1 s blocks: each block's level of a tone in each
channel, and figures taken over many blocks (medians, counts), never from
one transform over the whole take.
"""

import array
import contextlib
import math
import operator
import os
import signal
import subprocess
import sys
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SCRIPT = os.path.join(HERE, "sound_server.sh")
E2E = os.path.join(HERE, "..", "app")

SAMPLE_RATE_HZ = 44100
BLOCK_S = 0.1
BLOCK_FRAMES = int(BLOCK_S * SAMPLE_RATE_HZ)
TONE_AMPLITUDE = 0.2
# Tones whose period is a whole number of samples (44100 / n Hz): a file of
# any length is one period repeated, written at once. At least 60 Hz apart,
# so a Hann window over one 0.1 s block (main lobe +-20 Hz) keeps them apart.
TONE_HZ = [300, 420, 490, 588, 700, 882, 980, 1050, 1225, 1470, 1764, 2100, 2205, 2450, 3150, 3675]


class Failure(Exception):
    pass


_START = time.monotonic()


def log(text):
    print(f"[{time.monotonic() - _START:6.2f} s] {text}", flush=True)


# ---- fixtures ----

def tone_samples(hz, frames, amplitude=TONE_AMPLITUDE):
    period = SAMPLE_RATE_HZ // hz
    if period * hz != SAMPLE_RATE_HZ:
        raise ValueError(f"{hz} Hz has no whole-sample period at {SAMPLE_RATE_HZ} Hz")
    one = array.array("h", (int(round(amplitude * 32767 * math.sin(2 * math.pi * i / period)))
                            for i in range(period)))
    whole = one * (frames // period + 1)
    del whole[frames:]
    return whole


def write_wav(path, samples, channels=1):
    if sys.byteorder == "big":
        samples = array.array("h", samples)
        samples.byteswap()
    with wave.open(str(path), "wb") as out:
        out.setnchannels(channels)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE_HZ)
        out.writeframes(samples.tobytes())


def write_tone(path, hz, seconds):
    write_wav(path, tone_samples(hz, int(seconds * SAMPLE_RATE_HZ)))


def write_silence(path, seconds):
    write_wav(path, array.array("h", bytes(2 * int(seconds * SAMPLE_RATE_HZ))))


def write_steps(path, steps, step_s):
    """A tone that changes every step_s seconds: steps[k] Hz in step k. Tells a position by ear."""
    samples = array.array("h")
    for hz in steps:
        samples.extend(tone_samples(hz, int(step_s * SAMPLE_RATE_HZ)))
    write_wav(path, samples)


def make_song(folder, seconds, tracks):
    """Song 0 of a data folder: tracks maps a track index to a Hz, a list of
    (Hz per step, step seconds), or is missing (silence). Also writes the
    lyrics file the player reads from its working directory."""
    os.makedirs(folder, exist_ok=True)
    for t in range(12):
        path = os.path.join(folder, f"song_ame000{t:02d}.wav")
        what = tracks.get(t)
        if what is None:
            write_silence(path, seconds)
        elif isinstance(what, tuple):
            write_steps(path, *what)
        else:
            write_tone(path, what, seconds)


# ---- the server ----

class Server:
    """A private PulseAudio or PipeWire server under `folder`, stopped on exit."""

    def __init__(self, kind, folder):
        self.kind = kind
        self.folder = os.path.abspath(folder)
        self.running = False

    def start(self):
        began = time.monotonic()
        subprocess.run([SERVER_SCRIPT, "start", self.kind, self.folder], check=True, timeout=60)
        self.running = True
        lines = subprocess.run([SERVER_SCRIPT, "env", self.folder], check=True, capture_output=True,
                               text=True).stdout.split()
        self.vars = dict(line.split("=", 1) for line in lines)
        self.sink = self.vars.pop("LUMETTA_SINK")
        log(f"{self.kind} server up in {time.monotonic() - began:.2f} s")
        return self

    def stop(self):
        subprocess.run([SERVER_SCRIPT, "stop", self.folder], check=True, timeout=60)
        self.running = False

    def pids(self):
        try:
            with open(os.path.join(self.folder, "pids")) as f:
                return [int(p) for p in f.read().split()]
        except FileNotFoundError:
            return []

    def client_env(self, base=None):
        """The environment of a client of this server: no display for the
        sound tools unless the caller adds one back, no D-Bus."""
        env = dict(os.environ if base is None else base)
        for name in ("PULSE_SERVER", "PULSE_SINK", "DBUS_SESSION_BUS_ADDRESS", "SDL_AUDIODRIVER",
                     "SDL_DISKAUDIOFILE", "AUDIODEV"):
            env.pop(name, None)
        env.update(self.vars)
        return env

    def tool_env(self):
        env = self.client_env()
        env.pop("DISPLAY", None)  # with a display, pactl tries X11 and D-Bus first and is slow
        return env

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def env_for_runtime_dir(folder):
    """What a client started before any server sees: the runtime folder a server will use, empty."""
    folder = os.path.abspath(folder)
    return {"XDG_RUNTIME_DIR": os.path.join(folder, "xdg"), "HOME": os.path.join(folder, "home"),
            "XDG_CONFIG_HOME": os.path.join(folder, "home", ".config")}


# ---- recording ----

SILENCE_CLIENT = "lumetta-test-silence"


class Recorder:
    """parec on the sink's monitor, 16-bit stereo at 44.1 kHz, into a file.

    Each chunk parec delivers is stamped on arrival; time_of(frame) says when
    a frame reached the sink, by the chunk that arrived soonest after its
    frames in the first seconds (later ones only waited longer). Good to
    the capture's delivery delay: a few ms on PulseAudio, more on PipeWire.

    A sink no stream plays to renders nothing, and its monitor then delivers
    nothing: a recording would skip the time the player had no stream open.
    So, unless keep_running is off, a stream of silence of our own plays to
    the sink while recording, and every frame of the file is one of real time."""

    def __init__(self, server, path, latency_ms=None, keep_running=True):
        self.server = server
        self.path = path
        self.keep_running = keep_running
        self.silence = None
        self.chunks = []  # (arrival, frames so far after this chunk)
        # PipeWire lost data at its default and at 20 ms; 200 ms is safe and
        # only delays delivery, not the timeline of what is recorded.
        self.latency_ms = latency_ms or (200 if server.kind == "pipewire" else 20)

    def start(self):
        if self.keep_running:
            self.silence = subprocess.Popen(
                ["pacat", "--playback", "--raw", "--format=s16le", f"--rate={SAMPLE_RATE_HZ}", "--channels=2",
                 "--latency-msec=100", f"--device={self.server.sink}", f"--client-name={SILENCE_CLIENT}",
                 "/dev/zero"], stderr=subprocess.DEVNULL, env=self.server.tool_env())
            deadline = time.monotonic() + 10
            while SILENCE_CLIENT not in subprocess.run(["pactl", "list", "clients"], env=self.server.tool_env(),
                                                       capture_output=True, text=True, timeout=10).stdout:
                if self.silence.poll() is not None or time.monotonic() > deadline:
                    raise Failure("the silence stream did not start")
                time.sleep(0.02)
        self.file = open(self.path, "wb")
        self.process = subprocess.Popen(
            ["parec", "-d", f"{self.server.sink}.monitor", "--format=s16le", f"--rate={SAMPLE_RATE_HZ}",
             "--channels=2", "--raw", f"--latency-msec={self.latency_ms}"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.server.tool_env(), bufsize=0)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        self.started = time.monotonic()
        # Until the stream is connected nothing is recorded: wait for the first bytes.
        deadline = time.monotonic() + 10
        while not self.chunks:
            if self.process.poll() is not None:
                raise Failure(f"parec exited with {self.process.returncode}")
            if time.monotonic() > deadline:
                raise Failure("parec recorded nothing within 10 s")
            time.sleep(0.01)
        return self

    def _read(self):
        total = 0
        while True:
            chunk = self.process.stdout.read(65536)
            if not chunk:
                return
            arrival = time.monotonic()
            self.file.write(chunk)
            total += len(chunk)
            self.chunks.append((arrival, total // 4))

    def time_of(self, frame):
        first = self.chunks[0][0]
        frame0 = min(arrival - frames / SAMPLE_RATE_HZ for arrival, frames in self.chunks
                     if arrival - first <= 2.0)
        return frame0 + frame / SAMPLE_RATE_HZ

    def frame_of(self, t):
        """The frame of the recording that reached the sink at monotonic time t."""
        return (t - self.time_of(0)) * SAMPLE_RATE_HZ

    def stop(self):
        self._end()
        return read_recording(self.path)

    def _end(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.thread.join(timeout=5)
        self.file.close()
        if self.silence is not None and self.silence.poll() is None:
            self.silence.kill()
            self.silence.wait()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self._end()


def read_recording(path):
    samples = array.array("h")
    with open(path, "rb") as f:
        data = f.read()
    data = data[:len(data) // 4 * 4]
    samples.frombytes(data)
    if sys.byteorder == "big":
        samples.byteswap()
    scale = 1 / 32768
    left = array.array("f", (v * scale for v in samples[0::2]))
    right = array.array("f", (v * scale for v in samples[1::2]))
    return left, right


# ---- analysis ----

_HANN = [0.5 - 0.5 * math.cos(2 * math.pi * i / (BLOCK_FRAMES - 1)) for i in range(BLOCK_FRAMES)]
_HANN_SUM = sum(_HANN)
_PROBES = {}


def _make_probe(hz):
    step = 2 * math.pi * hz / SAMPLE_RATE_HZ
    return ([w * math.cos(step * i) for i, w in enumerate(_HANN)],
            [w * math.sin(step * i) for i, w in enumerate(_HANN)])


def _probe(hz):
    if hz not in _PROBES:
        _PROBES[hz] = _make_probe(hz)
    return _PROBES[hz]


def block_count(channel):
    return len(channel) // BLOCK_FRAMES


def tone_level(channel, block, hz):
    """The amplitude of a sine of `hz` in one 0.1 s block (Hann window)."""
    return tone_level_at(channel, block * BLOCK_FRAMES, hz)


def tone_level_at(channel, start, hz):
    """The same over the 0.1 s from any frame."""
    cos_probe, sin_probe = _probe(hz)
    start = int(start)
    part = channel[start:start + BLOCK_FRAMES]
    re = sum(map(operator.mul, part, cos_probe))
    im = sum(map(operator.mul, part, sin_probe))
    return 2 * math.hypot(re, im) / _HANN_SUM


def block_peak(left, right, block):
    a, b = block * BLOCK_FRAMES, (block + 1) * BLOCK_FRAMES
    return max(max(map(abs, left[a:b]), default=0.0), max(map(abs, right[a:b]), default=0.0))


SILENCE = 1e-3  # -60 dBFS; the tones are at 0.2


def sounding_blocks(left, right):
    return [b for b in range(block_count(left)) if block_peak(left, right, b) > SILENCE]


def sound_span(left, right, threshold=SILENCE):
    """(first, last) frame louder than threshold, or None."""
    first = next((i for i in range(len(left)) if abs(left[i]) > threshold or abs(right[i]) > threshold), None)
    if first is None:
        return None
    last = next(i for i in range(len(left) - 1, -1, -1) if abs(left[i]) > threshold or abs(right[i]) > threshold)
    return first, last


def median(values):
    values = sorted(values)
    if not values:
        return float("nan")
    n = len(values)
    return values[n // 2] if n % 2 else (values[n // 2 - 1] + values[n // 2]) / 2


def check_channels(left, right, blocks, expected, problems, heard=TONE_AMPLITUDE / 3, absent=TONE_AMPLITUDE / 100):
    """expected: {Hz: (in left, in right)}. Over the given blocks, the median
    level of each tone in each channel must be heard where wanted and absent
    elsewhere; a block the machine dropped only lowers a few blocks."""
    for hz, wanted in expected.items():
        for name, channel, want in (("left", left, wanted[0]), ("right", right, wanted[1])):
            level = median(tone_level(channel, b, hz) for b in blocks)
            log(f"  {hz:5d} Hz {name:5s}: median block level {level:.4f} (wanted {'yes' if want else 'no'})")
            if want and level < heard:
                problems.append(f"{hz} Hz not heard in the {name} channel (median {level:.4f})")
            if not want and level > absent:
                problems.append(f"{hz} Hz heard in the {name} channel (median {level:.4f})")


def dominant_step(left_or_right, block, steps):
    """Which of the step tones is loudest in a block (index into steps), and its level."""
    levels = [tone_level(left_or_right, block, hz) for hz in steps]
    best = max(range(len(steps)), key=levels.__getitem__)
    return best, levels[best]


def tone_frequencies(channel, blocks, low_hz, high_hz):
    """For each block, the frequency of the loudest sine between low_hz and
    high_hz and its level: the best of a 1 Hz grid, refined by a parabola
    through the log levels around it (good to a fraction of a hertz for a
    clean tone, far inside the 1 % a key is judged by). The grid's probes
    are made once for all blocks and not kept."""
    grid = [low_hz + i for i in range(int(high_hz - low_hz) + 1)]
    parts = [channel[b * BLOCK_FRAMES:(b + 1) * BLOCK_FRAMES] for b in blocks]
    levels = []  # [hz][block]
    for hz in grid:
        cos_probe, sin_probe = _make_probe(hz)
        levels.append([max(2 * math.hypot(sum(map(operator.mul, part, cos_probe)),
                                          sum(map(operator.mul, part, sin_probe))) / _HANN_SUM, 1e-12)
                       for part in parts])
    found = []
    for i in range(len(blocks)):
        column = [row[i] for row in levels]
        best = max(range(len(grid)), key=column.__getitem__)
        shift = 0.0
        if 0 < best < len(grid) - 1:
            a, b, c = (math.log(column[best + d]) for d in (-1, 0, 1))
            bend = a - 2 * b + c
            shift = 0.5 * (a - c) / bend if bend < 0 else 0.0
        found.append((grid[best] + shift, column[best]))
    return found


# ---- song time, from tones that step every second ----
#
# A track whose tone changes every second (steps[k] in second k) makes a
# recording tell which part of the song it holds. Where step k gives way to
# step k + 1 the song passes k + 1 s; between two such boundaries, with the
# sound running on, song time moves with the recording's frames. So each
# stretch of steady playing has one offset, song seconds minus recording
# seconds, and a seek or a loop wrap is the change of offset between two
# stretches, whatever the wall clock made of the key presses.

CROSSOVER_HOP_FRAMES = 44  # 1 ms: the boundary found to a few ms


def step_blocks(channel, steps, heard=TONE_AMPLITUDE / 3):
    """For each block, the index of the loudest step tone, or None when no step is heard."""
    found = []
    for b in range(block_count(channel)):
        step, level = dominant_step(channel, b, steps)
        found.append(step if level >= heard else None)
    return found


def crossover(channel, first_start, last_start, old_hz, new_hz):
    """The frame where new_hz takes over from old_hz: the centre of the first
    0.1 s window, starting between first_start and last_start, in which the
    new tone is the louder, interpolated between hops; None if it never is."""
    previous = None
    for start in range(int(first_start), int(last_start) + 1, CROSSOVER_HOP_FRAMES):
        lead = tone_level_at(channel, start, new_hz) - tone_level_at(channel, start, old_hz)
        if lead >= 0:
            if previous is None:
                return start + BLOCK_FRAMES / 2
            share = -previous / (lead - previous) if lead != previous else 0.0
            return start - CROSSOVER_HOP_FRAMES * (1 - share) + BLOCK_FRAMES / 2
        previous = lead
    return None


def changes(dominant):
    """(block, next block, old step, new step) wherever the loudest step
    differs between a heard block and the next heard one (a block or two
    the machine dropped in between are passed over)."""
    heard = [b for b, step in enumerate(dominant) if step is not None]
    return [(b, n, dominant[b], dominant[n]) for b, n in zip(heard, heard[1:])
            if n - b <= 3 and dominant[b] != dominant[n]]


def change_frame(channel, steps, block, next_block, old, new):
    """The frame of a change found between two blocks, to a few ms: the
    window centred on the first still holds more of the old tone, the one
    centred on the second more of the new. None when the old tone never
    leads (it lasted too short a time to be judged)."""
    return crossover(channel, block * BLOCK_FRAMES, next_block * BLOCK_FRAMES, steps[old], steps[new])


def step_boundaries(channel, steps, dominant, step_s=1.0):
    """[(frame, song seconds)] where step k gives way to step k + 1: the song
    passing (k + 1) * step_s. A seek or a wrap that happens to land on the
    next step looks the same: pick the boundaries by where they lie."""
    found = []
    for b, n, old, new in changes(dominant):
        if new == old + 1:
            frame = change_frame(channel, steps, b, n, old, new)
            if frame is not None:
                found.append((frame, new * step_s))
    return found


def song_offset(boundaries, first_frame, last_frame):
    """Song seconds minus recording seconds over a stretch of steady playing
    at 100 %, from the boundaries inside it (their median), or None."""
    inside = [s - f / SAMPLE_RATE_HZ for f, s in boundaries if first_frame <= f <= last_frame]
    return median(inside) if inside else None


# A steady tone at 0.2 of full scale crosses zero in a sample or two; eight
# frames of digital silence in a row inside one are a dropout.
DROPOUT_MIN_FRAMES = 8


def gaps(channel_a, channel_b, start, end, min_frames):
    """Runs of at least min_frames frames of digital silence in [start, end):
    what an underrun leaves at a null sink's monitor. A steady tone is never
    that quiet for more than a sample or two."""
    found = []
    run = 0
    quiet = 2 / 32768
    for i in range(start, end):
        if abs(channel_a[i]) < quiet and abs(channel_b[i]) < quiet:
            run += 1
        else:
            if run >= min_frames:
                found.append((i - run, run))
            run = 0
    if run >= min_frames:
        found.append((end - run, run))
    return found


def close_gaps(left, right, first, last, min_frames=DROPOUT_MIN_FRAMES):
    """The sound from first to last with its dropouts cut out, and the dropouts.
    An underrun delays the rest of the stream without losing it, so the
    closed recording is what was played, with a seam per dropout."""
    dropped = gaps(left, right, first, last + 1, min_frames)
    keep_left, keep_right = array.array("f"), array.array("f")
    at = first
    for start, count in dropped:
        keep_left.extend(left[at:start])
        keep_right.extend(right[at:start])
        at = start + count
    keep_left.extend(left[at:last + 1])
    keep_right.extend(right[at:last + 1])
    return keep_left, keep_right, dropped


def without_gaps(left, right, start, end, min_frames=DROPOUT_MIN_FRAMES):
    """A function from a frame of the recording to the same frame with the
    dropouts before it (from start on) taken out: where it lies in what was played."""
    dropped = gaps(left, right, start, end, min_frames)

    def closed(frame):
        return frame - sum(min(count, max(0, frame - at)) for at, count in dropped if at < frame)
    return closed


# ---- processes ----

def cpu_seconds(pid):
    """User + system CPU time of a process so far, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pids, seconds):
    """The share of one core the processes used over the next `seconds`."""
    before = sum(cpu_seconds(p) for p in pids)
    began = time.monotonic()
    time.sleep(seconds)
    used = sum(cpu_seconds(p) for p in pids) - before
    return used / (time.monotonic() - began)


@contextlib.contextmanager
def reaped(process):
    """Kills a process still running when the block is left."""
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
