#!/usr/bin/env python3
"""The player on a real sound server of its own: control latency at the sink,
dropouts while the program is stopped now and then (beside pacat as a
control), and the CPU the server and the player use; then the same with the
song stretched (tempo 80 %, key +2, set with the window's keys), and the
time from a seek key to the new place heard, at 100 % and stretched; the
player's CPU with the practice panel shown, and a level change there (focus)
to heard, timed as the singer switch is; and the player's wake-ups per second while a song is loaded and stopped, after a
tempo change and back to 100 %/0, beside a player that never stretched
(context switches of every thread, from /proc/PID/task/*/status); and the
player's CPU with the practice panel shown and the microphone on (V),
reading a virtual microphone (a null sink "mic" whose monitor is the default
source) that a made voice is played into, its trace drawn, beside the same
with the microphone off.

usage: real_sound_bench.py PLAYER WORK [--server pulse|pipewire] [--presses N] [--stall-seconds S]
                          [--only stretched|voice]

--only stretched measures the stretched rows alone (singer to heard and
dropouts under stalls at 80 %/+2), for a quick look while tuning the
stretcher; its dropouts are then weighed against no reference. --only voice
measures the microphone's CPU row alone.

Prints rows of bench/run's table on stdout (progress on stderr) and writes
the raw figures to WORK/figures.txt. LUMETTA_AUDIO_BUFFER_MS, when set, is
passed to the player; pacat's control then uses the buffer the player's
stream really has on the server.

Latency: a song whose singer 1 is a tone and everything else silence; the
"1" key (an XTest key event, as xdotool sends) turns the singer on, and the
arrival from the sink's monitor of the chunk holding the tone's first sample
ends the measure. A null sink renders in blocks and the monitor hands each
block on as it is rendered, so this is when the sink took the sound, plus
parec's own delivery (its fragments are 5 ms here): an upper bound, never less
than the true latency. A seek is timed the same way: the song is silent for
its first 5 s and a tone after, Home takes it to the silence, and -> from
about 1 s in lands in the tone.

Every stretched figure first checks that the stretching is heard (the tone
at the sink raised by two semitones), so its row never measures plain play.
LUMETTA_BENCH_STRETCH_JSON, when set, names lumetta-bench-stretch's JSON
output: the stretcher alone with both engines, reported beside the player's
CPU (the player has no switch between engines).
"""

import array
import ctypes
import contextlib
import math
import os
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "sound_server"))

import realsound as rs  # noqa: E402
from realsound import Failure  # noqa: E402
import player as player_mod  # noqa: E402

SINGER_HZ = rs.TONE_HZ[4]
LEFT_HZ, RIGHT_HZ = rs.TONE_HZ[1], rs.TONE_HZ[3]
ONSET_LEVEL = 0.01  # -40 dBFS: the tone (0.2) passes it a fraction of a millisecond into its fade-in
STALL_S = 0.020
STALL_EVERY_S = 0.5
CPU_SECONDS = 5.0


def stderr_log(text):
    print(text, file=sys.stderr, flush=True)


class LiveRecorder(rs.Recorder):
    """A recording whose chunks, stamped on arrival, are read against the presses."""

    def __init__(self, server, path):
        # Short fragments: each adds its length to the figures at most. No
        # silence stream of our own: the player's stream is open throughout.
        super().__init__(server, path, latency_ms=5, keep_running=False)

    def stop(self):
        self.left, self.right = super().stop()
        return self

    def frame_at(self, t):
        """Frames the monitor had delivered by time t: none of them can hold the answer to a press at t."""
        return max((frames for arrival, frames in self.chunks if arrival <= t), default=0)

    def arrival_of(self, frame):
        """When the chunk holding this frame arrived from the monitor."""
        return next(arrival for arrival, frames in self.chunks if frames > frame)


class Keys:
    """Key presses through the XTest extension: the event xdotool sends, stamped when flushed to the server."""

    def __init__(self):
        self.x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = ctypes.CDLL("libXtst.so.6")
        self.x11.XOpenDisplay.restype = ctypes.c_void_p
        self.x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        self.x11.XStringToKeysym.restype = ctypes.c_ulong
        self.x11.XStringToKeysym.argtypes = [ctypes.c_char_p]
        self.x11.XKeysymToKeycode.restype = ctypes.c_ubyte
        self.x11.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int, ctypes.c_ulong]
        self.display = self.x11.XOpenDisplay(None)
        if not self.display:
            raise Failure("cannot open the X display")

    def press(self, name):
        code = self.x11.XKeysymToKeycode(self.display, self.x11.XStringToKeysym(name.encode()))
        self.xtst.XTestFakeKeyEvent(self.display, code, 1, 0)
        self.x11.XSync(self.display, 0)
        pressed = time.monotonic()
        self.xtst.XTestFakeKeyEvent(self.display, code, 0, 0)
        self.x11.XSync(self.display, 0)
        return pressed


def stream_buffer_ms(server):
    """The player's stream buffer on the server, from pactl: PulseAudio's
    "Buffer Latency", or the latency PipeWire's node asked for (PipeWire's
    PulseAudio front end reports 0 for the former)."""
    text = subprocess.run(["pactl", "list", "sink-inputs"], env=server.tool_env(), capture_output=True,
                          text=True, timeout=10).stdout
    buffer_ms = None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("Buffer Latency:"):
            buffer_ms = float(line.split()[2]) / 1000.0 or None  # usec
        elif line.startswith("node.latency = ") and not buffer_ms:
            frames, rate = line.split("=", 1)[1].strip().strip('"').split("/")
            buffer_ms = 1000.0 * int(frames) / int(rate)
    return buffer_ms


# Tempo 80 % ([ four times) and key +2 (= twice): what "stretching" means below.
STRETCH_KEYS = ["bracketleft"] * 4 + ["equal"] * 2
STRETCH_FACTOR = 2 ** (2 / 12)
# After the keys: the stretcher primed and its ring full, long before this.
STRETCH_SETTLE_S = 1.0


def set_stretch(keys, stretched):
    """Presses the tempo and key keys when stretched; the window has the keyboard once Play was clicked."""
    if stretched:
        for name in STRETCH_KEYS:
            keys.press(name)
            time.sleep(0.05)
        time.sleep(STRETCH_SETTLE_S)


def confirm_pitch(channel, first_frame, hz, stretched, what):
    """Stretching must be heard, or its figures mean nothing: the tone at the
    sink is at hz raised by the key (or at hz itself), within 1 %."""
    wanted = hz * (STRETCH_FACTOR if stretched else 1)
    first_block = int(first_frame) // rs.BLOCK_FRAMES
    blocks = [b for b in range(first_block, rs.block_count(channel))
              if rs.block_peak(channel, channel, b) > 0.1][:8]
    if not blocks:
        raise Failure(f"{what}: no tone heard to measure the key by")
    heard = rs.median(f for f, _ in rs.tone_frequencies(channel, blocks, hz * 0.95, hz * 1.2))
    stderr_log(f"  {what}: {hz} Hz heard at {heard:.1f} Hz (wanted {wanted:.1f})")
    if abs(heard / wanted - 1) > 0.01:
        raise Failure(f"{what}: {hz} Hz heard at {heard:.1f} Hz, not {wanted:.1f} Hz: the keys did not take")


@contextlib.contextmanager
def playing_and_recording(server, program, name, data):
    """The player on the song in `data`, playing, with the sink recorded from
    just before Play; the recording stops and the player closes on leaving."""
    work = os.path.join(WORK, name)
    os.makedirs(work, exist_ok=True)
    with player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        recorder = LiveRecorder(server, os.path.join(WORK, f"{name}.raw")).start()
        try:
            player.play()
            yield recorder
        finally:
            recorder.stop()
        player.close()


ONSET_WINDOW_S = 0.35  # a press not heard within this is counted as not heard


def onset_latencies(recorder, pressed, sounds, what, sounding_before=None):
    """Milliseconds from each key press to the first frame after it where
    sounds(frame) holds, as it reached the sink. A press that finds the
    sound already there (sounding_before(frame)) or is not heard within
    ONSET_WINDOW_S is told and not counted."""
    latencies = []
    for t in pressed:
        start = recorder.frame_at(t)
        if sounding_before and sounding_before(start):
            stderr_log(f"  {what} at {t - pressed[0]:.2f} s began with the sound already there: not counted")
            continue
        end = min(start + int(ONSET_WINDOW_S * rs.SAMPLE_RATE_HZ), len(recorder.left))
        onset = next((i for i in range(start, end) if sounds(i)), None)
        if onset is None:
            stderr_log(f"  {what} at {t - pressed[0]:.2f} s was not heard within {ONSET_WINDOW_S} s")
            continue
        latencies.append((recorder.arrival_of(onset) - t) * 1000)
    return latencies


def measure_latency(server, program, presses, stretched=False):
    name = "latency-stretched" if stretched else "latency"
    data = os.path.join(WORK, f"{name}-data")
    rs.make_song(data, presses * 0.7 + 8, {0: SINGER_HZ})
    keys = Keys()
    with playing_and_recording(server, program, name, data) as recorder:
        time.sleep(1.0)
        set_stretch(keys, stretched)
        buffer_ms = stream_buffer_ms(server)
        pressed = []
        for _ in range(presses):
            pressed.append(keys.press("1"))  # singer on
            time.sleep(0.35)
            keys.press("1")  # and off again
            time.sleep(0.3)
        time.sleep(0.5)
    left, right = recorder.left, recorder.right
    latencies = onset_latencies(recorder, pressed, lambda i: abs(left[i]) > ONSET_LEVEL or abs(right[i]) > ONSET_LEVEL,
                                "a press")
    stderr_log("  latencies (ms): " + " ".join(f"{v:.1f}" for v in latencies))
    confirm_pitch(left, recorder.frame_at(pressed[0]), SINGER_HZ, stretched, "the singer")
    return latencies, len(pressed), buffer_ms


SEEK_SILENT_S = 5.0  # the left accompaniment is silent this long, then a tone to the end


def measure_seek(server, program, presses, stretched):
    """Seek key to the new place heard: a song silent for its first 5 s, then
    a tone. From about 1 s in, -> lands in the tone: its first sound at the
    sink ends the measure. Home takes the song back to the silence, and again."""
    name = "seek-stretched" if stretched else "seek"
    data = os.path.join(WORK, f"{name}-data")
    seconds = SEEK_SILENT_S + 7
    rs.make_song(data, seconds, {})
    frames = int(seconds * rs.SAMPLE_RATE_HZ)
    silent = int(SEEK_SILENT_S * rs.SAMPLE_RATE_HZ)
    track = rs.array.array("h", bytes(2 * silent))
    track.extend(rs.tone_samples(LEFT_HZ, frames - silent))
    rs.write_wav(os.path.join(data, "song_ame00010.wav"), track)
    keys = Keys()
    with playing_and_recording(server, program, name, data) as recorder:
        set_stretch(keys, stretched)
        pressed = []
        for _ in range(presses):
            keys.press("Home")
            time.sleep(0.9)  # the song about 1 s (0.7 s stretched) into its silence
            pressed.append(keys.press("Right"))
            time.sleep(0.4)
        time.sleep(0.3)
    left, right = recorder.left, recorder.right

    def still_sounding(start):
        return rs.block_peak(left, right, max(0, start // rs.BLOCK_FRAMES - 1)) > ONSET_LEVEL

    latencies = onset_latencies(recorder, pressed, lambda i: abs(left[i]) > ONSET_LEVEL, "a seek", still_sounding)
    stderr_log("  seek latencies (ms): " + " ".join(f"{v:.1f}" for v in latencies))
    confirm_pitch(left, recorder.frame_at(pressed[0]), LEFT_HZ, stretched, "after a seek")
    return latencies, len(pressed)


# Gaps closer than this are one dropout: a stream starved by one stall comes
# back in fits and starts. The stalls are 0.5 s apart, so each is its own.
DROPOUT_MERGE_S = 0.1


def count_dropouts(path):
    """Dropouts (gaps merged as above) and the silence they left, in seconds."""
    left, right = rs.read_recording(path)
    span = rs.sound_span(left, right)
    if span is None:
        return None, 0.0
    dropped = rs.gaps(left, right, span[0], span[1] + 1, rs.DROPOUT_MIN_FRAMES)
    events = 0
    last_end = None
    for start, count in dropped:
        if last_end is None or start - last_end > DROPOUT_MERGE_S * rs.SAMPLE_RATE_HZ:
            events += 1
        last_end = start + count
    return events, sum(n for _, n in dropped) / rs.SAMPLE_RATE_HZ


def stall_repeatedly(pid, seconds):
    """Stops a process for STALL_S every STALL_EVERY_S, by absolute deadlines, for `seconds`."""
    began = time.monotonic()
    k = 0
    while True:
        due = began + k * STALL_EVERY_S
        if due - began >= seconds:
            break
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        os.kill(pid, signal.SIGSTOP)
        time.sleep(STALL_S)
        os.kill(pid, signal.SIGCONT)
        k += 1
    return k


def measure_play(server, program, stall_seconds, stretched=False):
    """Server CPU idle and playing, player CPU playing, and dropouts under stalls.
    Stretched: the player's CPU playing and the dropouts only."""
    name = "play-stretched" if stretched else "play"
    data = os.path.join(WORK, f"{name}-data")
    seconds = stall_seconds + 2 * CPU_SECONDS + 10
    rs.make_song(data, seconds, {10: LEFT_HZ, 11: RIGHT_HZ})
    work = os.path.join(WORK, name)
    os.makedirs(work, exist_ok=True)
    figures = {}
    with player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        time.sleep(2.0)  # the window settles; the song is loaded and stopped
        if not stretched:
            figures["server_cpu_idle"] = rs.cpu_share(server.pids(), CPU_SECONDS)
            figures["player_cpu_idle"] = rs.cpu_share([player.process.pid], CPU_SECONDS)
        played = player.play()
        time.sleep(1.0)
        set_stretch(Keys() if stretched else None, stretched)
        figures["buffer_ms"] = stream_buffer_ms(server)
        both = rs.cpu_share(server.pids() + [player.process.pid], 0)  # warms the /proc reads
        del both
        before = {p: rs.cpu_seconds(p) for p in server.pids() + [player.process.pid]}
        t0 = time.monotonic()
        time.sleep(CPU_SECONDS)
        span = time.monotonic() - t0
        used = {p: rs.cpu_seconds(p) - v for p, v in before.items()}
        figures["server_cpu_playing"] = sum(used[p] for p in server.pids()) / span
        figures["player_cpu_playing"] = used[player.process.pid] / span
        if not stretched:
            figures["player_cpu_panel"] = panel_cpu(player)
        path = os.path.join(WORK, f"stalled-{name}.raw")
        with rs.Recorder(server, path) as recorder:
            time.sleep(0.3)
            figures["stalls"] = stall_repeatedly(player.process.pid, stall_seconds)
            time.sleep(0.3)
            recorder.stop()
        if time.monotonic() - played > seconds - 1:
            raise Failure("the song ended before the stalls did")
        player.close()
    figures["dropouts"], figures["dropped_s"] = count_dropouts(path)
    left, right = rs.read_recording(path)
    confirm_pitch(right, 0, RIGHT_HZ, stretched, "under stalls")
    return figures


# The practice panel, as windows/practice_panel.cpp draws it: pixels from
# its top left corner to a lane's name, the panel right under the window's own part.
PANEL_NAME_X_PX = 40
PANEL_LANES_TOP_PX = 4 + 18 + 20
PANEL_LANE_PX = 14


def panel_cpu(player):
    """The player's CPU playing at 100 % with the practice panel shown (F2),
    its playhead moving and its timer ticking; hidden again after, so the
    players that follow start as before (the panel comes back as it was left)."""
    keys = Keys()
    keys.press("F2")
    time.sleep(1.0)  # shown, and its lines found
    share = rs.cpu_share([player.process.pid], CPU_SECONDS)
    keys.press("F2")
    time.sleep(0.3)
    return share


# The microphone's CPU: VOICE_CPU_SECONDS each with it on and off, the
# player pinned to one core (taskset, all its threads and those it starts
# after), as the in-process CPU figures are.
VOICE_CPU_SECONDS = 30.0
VOICE_CORE = 1
# The made voice: phrases of a sung A3 with vibrato and a vowel's harmonics, and breaths between.
VOICE_HZ = 220.0
VOICE_PHRASE_S, VOICE_BREATH_S = 1.5, 0.5
# The vowel "a": its two lowest formants (Hz) and their width, which shape the harmonics' levels.
VOICE_FORMANTS_HZ = (700.0, 1220.0)
VOICE_FORMANT_WIDTH_HZ = 130.0
VOICE_HARMONICS = 12
# Once the microphone is on: the device opened and the trace under way, well within this.
VOICE_SETTLE_S = 3.0
# The trace's colour as windows/voice_strip.cpp draws it (VoiceStrip::sung_colour), and how near a pixel must be.
SUNG_RGB = (20, 150, 230)
SUNG_NEAR = 30


def write_voice(path, seconds):
    """A made voice, phrase after phrase, as 16-bit mono WAV: one phrase made and repeated."""
    rate = rs.SAMPLE_RATE_HZ
    phrase = int(VOICE_PHRASE_S * rate)
    weights = []
    for k in range(1, VOICE_HARMONICS + 1):
        f = k * VOICE_HZ
        weights.append(sum(1.0 / (1.0 + ((f - formant) / VOICE_FORMANT_WIDTH_HZ) ** 2) for formant in VOICE_FORMANTS_HZ)
                       + 0.3 / k)
    scale = 0.3 / sum(weights)
    samples = array.array("h", bytes(2 * int((VOICE_PHRASE_S + VOICE_BREATH_S) * rate)))
    phase = 0.0
    fade = int(0.02 * rate)
    for i in range(phrase):
        hz = VOICE_HZ * 2 ** (30 / 1200 * math.sin(2 * math.pi * 5.5 * i / rate))
        phase += 2 * math.pi * hz / rate
        envelope = min(1.0, i / fade, (phrase - i) / fade)
        value = sum(w * math.sin(k * phase) for k, w in enumerate(weights, start=1))
        samples[i] = int(32767 * scale * envelope * value)
    repeats = int(seconds / (VOICE_PHRASE_S + VOICE_BREATH_S)) + 1
    rs.write_wav(path, samples * repeats)


def trace_pixels():
    """Pixels of the screen in the trace's colour."""
    shot = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], check=True, capture_output=True,
                          timeout=60).stdout
    r, g, b = shot[0::3], shot[1::3], shot[2::3]
    return sum(1 for x, y, z in zip(r, g, b)
               if abs(x - SUNG_RGB[0]) + abs(y - SUNG_RGB[1]) + abs(z - SUNG_RGB[2]) < SUNG_NEAR)


def measure_voice_cpu(server, program):
    """The player's CPU playing with the practice panel shown, the microphone
    off and then on, hearing a made voice through the virtual microphone, its
    trace drawn over singer 1's melody (singer 1 sings a tone, so there is one)."""
    env = server.tool_env()
    subprocess.run(["pactl", "load-module", "module-null-sink", "sink_name=mic"], env=env, check=True,
                   capture_output=True, timeout=10)
    subprocess.run(["pactl", "set-default-source", "mic.monitor"], env=env, check=True, timeout=10)
    data = os.path.join(WORK, "voice-data")
    rs.make_song(data, 2 * VOICE_CPU_SECONDS + 30, {0: rs.TONE_HZ[0], 10: LEFT_HZ, 11: RIGHT_HZ})
    voice = os.path.join(WORK, "voice.wav")
    write_voice(voice, VOICE_CPU_SECONDS + VOICE_SETTLE_S + 10)
    work = os.path.join(WORK, "voice")
    os.makedirs(work, exist_ok=True)
    figures = {}
    with player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        player.play()
        subprocess.run(["taskset", "-a", "-p", "-c", str(VOICE_CORE), str(player.process.pid)], check=True,
                       capture_output=True, timeout=10)
        keys = Keys()
        keys.press("F2")
        time.sleep(1.0)  # shown, its lines found, singer 1's melody taken
        figures["voice_cpu_off"] = rs.cpu_share([player.process.pid], VOICE_CPU_SECONDS)
        # The colour may be found elsewhere on the screen: the trace is what the microphone adds.
        figures["voice_trace_pixels_off"] = trace_pixels()
        with rs.reaped(subprocess.Popen(["paplay", "-d", "mic", voice], env=env)) as playing:
            keys.press("v")
            time.sleep(VOICE_SETTLE_S)
            figures["voice_cpu_on"] = rs.cpu_share([player.process.pid], VOICE_CPU_SECONDS)
            figures["voice_trace_pixels"] = trace_pixels()
            keys.press("v")
            playing.kill()
        keys.press("F2")
        time.sleep(0.3)
        player.close()
    if figures["voice_trace_pixels"] <= figures["voice_trace_pixels_off"]:
        raise Failure("the microphone's trace was not drawn: no more pixels of its colour than with it off")
    return figures


def voice_row(v):
    if "voice_failure" in v:
        row("  player CPU, panel, microphone on, traced", "FAILED", v["voice_failure"][:30], "-", "<= 12%", False)
        return
    on, off = v["voice_cpu_on"], v["voice_cpu_off"]
    row("  player CPU, panel, microphone on, traced", f"{100 * on:.1f}% core",
        f"microphone off: {100 * off:.1f}%", "-", "<= 12%", on <= 0.12)


def voice_only(program, kind):
    """The microphone's CPU row alone."""
    with rs.Server(kind, os.path.join(WORK, "server")) as server:
        stderr_log(f"== real sound ({kind}): the player's CPU with the microphone on and its trace drawn")
        voice = measure_voice_cpu(server, program)
    for k, v in voice.items():
        stderr_log(f"  {k} {v}")
    name = "PulseAudio" if kind == "pulse" else "PipeWire"
    row(f"7 real sound on {name}, microphone only", "", "", "-", "-", None)
    voice_row(voice)
    return 0


def choose_lane(player, singer):
    """Chooses a singer in the panel by a click on its name in its lane."""
    form1 = player.form1
    x = form1.x + PANEL_NAME_X_PX
    y = form1.y + form1.height + PANEL_LANES_TOP_PX + PANEL_LANE_PX * singer + PANEL_LANE_PX // 2
    player_mod.e2e.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")


LEVEL_FULL_HEARD = 0.12  # between the tone at -12 dB (0.05) and at full level (0.2)


def measure_level(server, program, presses):
    """Level change to heard: singers 1 (a tone) and 2 (silence) sing, the
    panel shown; focus on singer 2 (F) makes singer 1 soft (-12 dB), focus on
    it makes it full again; from that F to the tone at full level at the sink.
    Timed as the singer switch is (onset_latencies)."""
    name = "level"
    data = os.path.join(WORK, f"{name}-data")
    rs.make_song(data, presses * 1.2 + 10, {0: SINGER_HZ})
    work = os.path.join(WORK, name)
    os.makedirs(work, exist_ok=True)
    keys = Keys()
    with player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        recorder = LiveRecorder(server, os.path.join(WORK, f"{name}.raw")).start()
        try:
            player.play()
            time.sleep(0.5)
            keys.press("F2")
            keys.press("1")
            keys.press("2")
            time.sleep(1.0)
            pressed = []
            for _ in range(presses):
                choose_lane(player, 1)
                keys.press("f")
                time.sleep(0.4)
                choose_lane(player, 0)
                pressed.append(keys.press("f"))
                time.sleep(0.4)
            keys.press("F2")
            time.sleep(0.3)
        finally:
            recorder.stop()
        player.close()
    left, right = recorder.left, recorder.right

    def full(i):
        return abs(left[i]) > LEVEL_FULL_HEARD or abs(right[i]) > LEVEL_FULL_HEARD

    def already_full(start):
        return rs.block_peak(left, right, max(0, start // rs.BLOCK_FRAMES - 1)) > LEVEL_FULL_HEARD

    latencies = onset_latencies(recorder, pressed, full, "a focus", already_full)
    stderr_log("  level latencies (ms): " + " ".join(f"{v:.1f}" for v in latencies))
    return latencies, len(pressed)


WAKEUP_SETTLE_S = 3.0  # after Stop: the output closes once idle for 1 s, and a worker leaves
WAKEUP_SECONDS = 10.0


def context_switches(pid):
    """Each thread's voluntary plus involuntary context switches so far: a
    thread that sleeps and is woken counts one each time."""
    counts = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                counts[task] = sum(int(line.split()[1]) for line in f
                                   if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
        except (FileNotFoundError, ProcessLookupError):
            pass  # the thread ended meanwhile
    return counts


def wakeups_per_second(pid, seconds):
    """Context switches of all the process's threads per second over the next
    `seconds` (a thread that ends meanwhile counts what it did before)."""
    before = context_switches(pid)
    began = time.monotonic()
    time.sleep(seconds)
    after = context_switches(pid)
    span = time.monotonic() - began
    return sum(n - before.get(task, 0) for task, n in after.items()) / span


def measure_wakeups(server, program, stretched):
    """Wake-ups of the player, a song loaded and stopped. Stretched: while it
    played, one press of [ and one of Backspace (back to 100 %/0) first."""
    name = "wakeups-stretched" if stretched else "wakeups"
    data = os.path.join(WORK, f"{name}-data")
    rs.make_song(data, 30, {10: LEFT_HZ, 11: RIGHT_HZ})
    work = os.path.join(WORK, name)
    os.makedirs(work, exist_ok=True)
    keys = Keys()
    with player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        player.play()
        time.sleep(1.0)
        if stretched:
            keys.press("bracketleft")
            time.sleep(1.0)
            keys.press("BackSpace")
            time.sleep(1.0)
        keys.press("space")  # Stop
        time.sleep(WAKEUP_SETTLE_S)
        rate = wakeups_per_second(player.process.pid, WAKEUP_SECONDS)
        threads = len(os.listdir(f"/proc/{player.process.pid}/task"))
        player.close()
    stderr_log(f"  {'after a tempo change and back' if stretched else 'never stretched'}: "
               f"{rate:.1f} wake-ups/s, {threads} threads")
    return rate, threads


def measure_wakeup_figures(server, program):
    """The player stopped: never stretched, and after a tempo change and back to 100 %/0."""
    plain, plain_threads = measure_wakeups(server, program, stretched=False)
    after, after_threads = measure_wakeups(server, program, stretched=True)
    return {"wakeups_plain_per_s": plain, "wakeups_after_stretch_per_s": after,
            "threads_plain": plain_threads, "threads_after_stretch": after_threads}


def wakeup_row(w):
    plain, after = w["wakeups_plain_per_s"], w["wakeups_after_stretch_per_s"]
    row(f"  wake-ups/s, stopped, after [ and Backspace", f"{after:.1f}/s ({w['threads_after_stretch']} thr)",
        f"never stretched: {plain:.1f}/s ({w['threads_plain']} thr)", "-", "<= +5/s", after <= plain + 5)


def pacat_control(server, buffer_ms, stall_seconds):
    """pacat playing the same mix with the same buffer, stopped in the same way."""
    mix = os.path.join(WORK, "control.wav")
    frames = int((stall_seconds + 2) * rs.SAMPLE_RATE_HZ)
    left, right = rs.tone_samples(LEFT_HZ, frames), rs.tone_samples(RIGHT_HZ, frames)
    stereo = rs.array.array("h", bytes(4 * frames))
    stereo[0::2], stereo[1::2] = left, right
    rs.write_wav(mix, stereo, channels=2)
    latency = max(1, round(buffer_ms))
    path = os.path.join(WORK, "stalled-pacat.raw")
    with rs.Recorder(server, path) as recorder:
        pacat = subprocess.Popen(["pacat", "--playback", f"--latency-msec={latency}", mix], env=server.tool_env())
        with rs.reaped(pacat):
            time.sleep(0.5)
            stalls = stall_repeatedly(pacat.pid, stall_seconds)
            pacat.wait(timeout=30)
        time.sleep(0.3)
        recorder.stop()
    dropouts, dropped_s = count_dropouts(path)
    return {"control_dropouts": dropouts, "control_dropped_s": dropped_s, "control_stalls": stalls,
            "control_latency_ms": latency}


ROWS = sys.stdout


def dropouts_met(ours, pacat):
    """The stalls starve any client: the target is to drop no more often than
    pacat does with the same buffer and stalls. No recording (None) never meets it."""
    return ours is not None and pacat is not None and ours <= pacat


def row(figure, ours, ref, ratio, target, met):
    print(f"| {figure:<47} | {ours:<14} | {ref:<30} | {ratio:<6} | {target:<13} | "
          f"{'-' if met is None else 'yes' if met else 'NO':<3} |", file=ROWS, flush=True)


def median_row(figure, latencies, asked, ref, target_ms, target_text):
    if latencies:
        med = rs.median(latencies)
        row(f"{figure}, median of {len(latencies)}", f"{med:.1f} ms", ref or f"{len(latencies)} of {asked} heard",
            "-", target_text, med <= target_ms and len(latencies) == asked)
    else:
        row(figure, "none heard", f"0 of {asked} heard", "-", target_text, False)


def stretch_engines():
    """The stretcher alone at 80 %/+2 for both engines (bench/sound's
    lumetta-bench-stretch, when bench/real_sound/run could build it): the
    player has no switch between them, so this is what the other would cost."""
    path = os.environ.get("LUMETTA_BENCH_STRETCH_JSON")
    if not path or not os.path.exists(path):
        return None
    import json
    with open(path) as f:
        found = {b["name"]: b for b in json.load(f)["benchmarks"]}
    try:
        return {engine: found[f"BM_Pull/engine:{n}/iterations:1"]["cpu_pct"] for engine, n in (("finer", 3),
                                                                                              ("faster", 2))}
    except KeyError:
        return None


def stretched_only(program, kind, presses, stall_seconds):
    """The two stretched figures that take tuning: singer to heard and dropouts under stalls."""
    with rs.Server(kind, os.path.join(WORK, "server")) as server:
        stderr_log(f"== real sound ({kind}): control latency at 80 %/+2, {presses} presses")
        latencies, asked, _ = measure_latency(server, program, presses, stretched=True)
        stderr_log(f"== real sound ({kind}): {stall_seconds:.0f} s of 20 ms stalls every 0.5 s at 80 %/+2")
        stretched = measure_play(server, program, stall_seconds, stretched=True)
        stderr_log(f"== real sound ({kind}): wake-ups of the player, stopped")
        wakeups = measure_wakeup_figures(server, program)
    with open(os.path.join(WORK, "figures.txt"), "w") as f:
        for k, v in {"stretched_heard": len(latencies), **{f"stretched_{k}": v for k, v in stretched.items()}}.items():
            f.write(f"{k} {v}\n")
            stderr_log(f"  {k} {v}")
    name = "PulseAudio" if kind == "pulse" else "PipeWire"
    row(f"7 real sound on {name}, stretched rows only", "", f"stream buffer {stretched['buffer_ms'] or 0:.1f} ms", "-",
        "-", None)
    sd = stretched["dropouts"]
    row(f"  dropouts, {stall_seconds:.0f} s of stalls, at 80 %/+2",
        f"{sd} ({1000 * stretched['dropped_s']:.0f} ms)" if sd is not None else "silent",
        f"of {stretched['stalls']} stalls", "-", "(report)", None)
    median_row("  singer to heard at 80 %/+2", latencies, asked, "", 90, "<= 90 ms")
    wakeup_row(wakeups)
    for k, v in wakeups.items():
        stderr_log(f"  {k} {v}")
    return 0


def main_inside(program, kind, presses, stall_seconds, only=None):
    if only == "stretched":
        return stretched_only(program, kind, presses, stall_seconds)
    if only == "voice":
        return voice_only(program, kind)
    buffer_env = os.environ.get("LUMETTA_AUDIO_BUFFER_MS")
    with rs.Server(kind, os.path.join(WORK, "server")) as server:
        stderr_log(f"== real sound ({kind}): control latency, {presses} presses")
        latencies, asked, buffer_latency_ms = measure_latency(server, program, presses)
        stderr_log(f"== real sound ({kind}): control latency at 80 %/+2, {presses} presses")
        stretched_latencies, stretched_asked, _ = measure_latency(server, program, presses, stretched=True)
        stderr_log(f"== real sound ({kind}): level change (focus in the practice panel) to heard, {presses} presses")
        levels, levels_asked = measure_level(server, program, presses)
        stderr_log(f"== real sound ({kind}): seek key to sound, {presses} seeks at 100 % and at 80 %/+2")
        seeks, seeks_asked = measure_seek(server, program, presses, stretched=False)
        stretched_seeks, stretched_seeks_asked = measure_seek(server, program, presses, stretched=True)
        stderr_log(f"== real sound ({kind}): CPU, and {stall_seconds:.0f} s of 20 ms stalls every 0.5 s")
        play = measure_play(server, program, stall_seconds)
        stderr_log(f"== real sound ({kind}): the same at 80 %/+2")
        stretched = measure_play(server, program, stall_seconds, stretched=True)
        buffer_ms = play["buffer_ms"] or buffer_latency_ms or 6.0
        stderr_log(f"== real sound ({kind}): pacat with the same {buffer_ms:.1f} ms buffer, the same stalls")
        control = pacat_control(server, buffer_ms, stall_seconds)
        stderr_log(f"== real sound ({kind}): wake-ups of the player, stopped")
        wakeups = measure_wakeup_figures(server, program)
        stderr_log(f"== real sound ({kind}): the player's CPU with the microphone on and its trace drawn")
        # Its own row says when it fails: the rows above stand without it.
        try:
            voice = measure_voice_cpu(server, program)
        except (Failure, player_mod.e2e.Failure, subprocess.SubprocessError, OSError) as failure:
            stderr_log(f"  the microphone's CPU FAILED: {failure}")
            voice = {"voice_failure": str(failure)}
    engines = stretch_engines()
    figures = {"server": kind, "buffer_setting_ms": buffer_env or "default", "presses": asked,
               "heard": len(latencies), **play, **{f"stretched_{k}": v for k, v in stretched.items()}, **control,
               "stretched_heard": len(stretched_latencies), "seeks_heard": len(seeks), "levels_heard": len(levels),
               "stretched_seeks_heard": len(stretched_seeks), **wakeups, **voice}
    for name, values in (("latency", latencies), ("stretched_latency", stretched_latencies), ("seek", seeks),
                         ("stretched_seek", stretched_seeks), ("level", levels)):
        if values:
            figures[f"{name}_median_ms"] = rs.median(values)
            figures[f"{name}_worst_ms"] = max(values)
    if engines:
        figures.update({f"stretch_alone_cpu_pct_{k}": v for k, v in engines.items()})
    with open(os.path.join(WORK, "figures.txt"), "w") as f:
        for k, v in figures.items():
            f.write(f"{k} {v}\n")
            stderr_log(f"  {k} {v}")

    name = "PulseAudio" if kind == "pulse" else "PipeWire"
    setting = f", LUMETTA_AUDIO_BUFFER_MS={buffer_env}" if buffer_env else ""
    row(f"7 real sound on {name}{setting}", "", f"stream buffer {buffer_ms:.1f} ms", "-", "-", None)
    if latencies:
        med, worst = figures["latency_median_ms"], figures["latency_worst_ms"]
        row(f"  control latency at the sink, median of {len(latencies)}", f"{med:.1f} ms", "key to tone at monitor",
            "-", "< 50 ms", med < 50 and len(latencies) == asked)
        row("  control latency at the sink, worst", f"{worst:.1f} ms", f"{len(latencies)} of {asked} presses heard",
            "-", "(report)", None)
    else:
        row("  control latency at the sink", "none heard", f"0 of {asked} presses heard", "-", "< 50 ms", False)
    d, c = play["dropouts"], control["control_dropouts"]
    row(f"  dropouts, {stall_seconds:.0f} s, 20 ms stop every 0.5 s",
        f"{d} ({1000 * play['dropped_s']:.0f} ms)" if d is not None else "silent",
        f"pacat {control['control_latency_ms']} ms: {c}", "-", "<= pacat", dropouts_met(d, c))
    row("  server CPU, song loaded, stopped", f"{100 * play['server_cpu_idle']:.1f}% core", "", "-", "< 3%",
        play["server_cpu_idle"] < 0.03)
    row("  server CPU, playing", f"{100 * play['server_cpu_playing']:.1f}% core", "", "-", "(report)", None)
    row("  player CPU, playing", f"{100 * play['player_cpu_playing']:.1f}% core",
        f"stopped: {100 * play['player_cpu_idle']:.1f}%", "-", "(report)", None)
    panel = play["player_cpu_panel"]
    row("  player CPU, playing, practice panel shown", f"{100 * panel:.1f}% core",
        f"hidden: {100 * play['player_cpu_playing']:.1f}%", "-", "<= 8%", panel <= 0.08)
    voice_row(voice)
    median_row("  level change (F, focus) heard", levels, levels_asked,
               f"singer switch: {figures['latency_median_ms']:.1f} ms" if latencies else "", 50, "< 50 ms")
    # Tempo 80 % and key +2: the finer engine (R3), run ahead of the callback.
    cpu = stretched["player_cpu_playing"]
    row("  player CPU, playing at 80 %/+2 (finer)", f"{100 * cpu:.1f}% core",
        f"at 100 %: {100 * play['player_cpu_playing']:.1f}%", "-", "<= 20%", cpu <= 0.20)
    if engines:
        row("  (stretcher alone, 80 %/+2: finer / faster)",
            f"{engines['finer']:.1f}% / {engines['faster']:.1f}%", "bench/sound BM_Pull, no switch in the player",
            "-", "(report)", None)
    sd = stretched["dropouts"]
    row(f"  dropouts, {stall_seconds:.0f} s of stalls, at 80 %/+2",
        f"{sd} ({1000 * stretched['dropped_s']:.0f} ms)" if sd is not None else "silent",
        f"100 %: {d}; pacat: {c}", "-", "<= 100%,pacat",
        dropouts_met(sd, d) and dropouts_met(sd, c))
    median_row("  singer to heard at 80 %/+2", stretched_latencies, stretched_asked,
               f"100 %: {figures['latency_median_ms']:.1f} ms" if latencies else "", 90, "<= 90 ms")
    median_row("  seek key to heard at 100 %", seeks, seeks_asked, "", 60, "<= 60 ms")
    median_row("  seek key to heard at 80 %/+2", stretched_seeks, stretched_seeks_asked, "", 100,
               "<= 100 ms")
    wakeup_row(wakeups)
    return 0


WORK = None


def main():
    global WORK, ROWS
    ROWS = sys.stdout
    args = sys.argv[1:]
    inside = args[:1] == ["--inside"]
    if inside:
        args = args[1:]
    options = {"--server": "pulse", "--presses": "20", "--stall-seconds": "60", "--only": ""}
    positional = []
    i = 0
    while i < len(args):
        if args[i] in options and i + 1 < len(args):
            options[args[i]] = args[i + 1]
            i += 2
        else:
            positional.append(args[i])
            i += 1
    if len(positional) != 2 or options["--server"] not in ("pulse", "pipewire") or \
            options["--only"] not in ("", "stretched", "voice"):
        print(__doc__, file=sys.stderr)
        return 2
    program, WORK = os.path.abspath(positional[0]), os.path.abspath(positional[1])
    if inside:
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(128 + signum))
        try:
            # The rows alone go to stdout; everything else says its progress on stderr.
            sys.stdout = sys.stderr
            return main_inside(program, options["--server"], int(options["--presses"]),
                               float(options["--stall-seconds"]), options["--only"] or None)
        except (Failure, player_mod.e2e.Failure, subprocess.SubprocessError, OSError) as failure:
            stderr_log(f"real sound benchmark FAILED: {failure}")
            row(f"7 real sound on {options['--server']}", "FAILED", str(failure)[:30], "-", "-", False)
            return 1
    os.makedirs(WORK, exist_ok=True)
    rest = ["--server", options["--server"], "--presses", options["--presses"],
            "--stall-seconds", options["--stall-seconds"], "--only", options["--only"], program, WORK]
    return player_mod.in_x_server(__file__, rest)


if __name__ == "__main__":
    sys.exit(main())
