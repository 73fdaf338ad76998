#!/usr/bin/env python3
"""Checks through a real sound server of our own (PulseAudio or PipeWire),
with SDL choosing its output as it does on a desktop (no SDL_AUDIODRIVER),
judged from a recording of the null sink's monitor.

usage: real_sound_check.py CHECK pulse|pipewire PROGRAM WORK [--pending]

  tones        PROGRAM is lumetta-play-tones: the sound layer alone plays a
               left, a right and a centred tone; each in its channel, for its length.
  player       PROGRAM is lumetta-player: a song of tone tracks, two singers
               left and right, Play; each tone in its channel, and the length.
  lost-server  the server is stopped mid-song and started again: sound comes
               back by itself, at the position the song has reached by then,
               and the song ends on time.
  late-server  the player starts with no server; the server comes mid-song:
               sound comes without a restart, at the right position, on time.
  idle-stream  song loaded and stopped: no stream at the server; Play brings
               one, and after the song's end it goes again.
  signals      SIGTERM, SIGINT and SIGHUP while a song plays, and SIGTERM at
               the first window: exit 0 within 1 s.
  hung-server  the server is stopped with SIGSTOP mid-song (its socket open)
               and the player window is closed: exit 0 within 1 s.
  seek         a song whose tone steps every second; playing, -> <- and
               Shift+-> Shift+<- move it 5 s and 1 s (+-0.3 s), Home to 0.
  loop         L at A, L at B 2.4 s later: the sound goes round A..B with no
               silence, the same A and B each time, the song never ending.
  tempo        [ four times (80 %): each second lasts 1.25 s, the song ends
               at its length / 0.8 (+-0.5 s) and its stream goes.
  key          = twice (+2): steady tones heard at f * 2^(2/12) +-1 %.
  practice-panel  the panel shown (F2) while playing: a click on a singer's
               line loops it, heard going round its line; C and a click on
               another line count it in (four clicks 0.5 s apart, the song on
               the beat after the last, at that line); T then raises the
               tempo, each pass lasting as 70 %, 75 %, 75 %, 80 % say.
  parts        a folder of four MP3 parts on the command line: a part
               switched on and placed left, a loop set: it goes round, on
               the left only, and the parts left off are not heard.

  take         the panel shown, a virtual microphone hearing the player's own
               output through a loopback with a set latency (a room): the
               round trip measured (Shift+M), then a take recorded while the
               song plays lands on the song's time: each noise burst of the
               song lies in the take where the take's placement says (+-5 ms).

--pending marks a check of behaviour still being built: it passes when the
program already behaves, and otherwise is skipped (exit 77) with what went
wrong, unless LUMETTA_REALSOUND_STRICT=1.
"""

import array
import contextlib
import math
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

from realsound import (BLOCK_S, SAMPLE_RATE_HZ, TONE_HZ, Failure, Recorder, Server, block_count, check_channels,
                       close_gaps, dominant_step, log, make_song, median, sound_span, sounding_blocks, write_tone)
import player as player_mod
import realsound as rs

SKIP = 77
# How exactly a song's sound must last. PulseAudio's null sink keeps time;
# PipeWire's recordings now and then lose a block, and its stream start
# takes longer, so there only a minimum of sound and a looser span are asked.
SPAN_TOLERANCE_S = {"pulse": 0.1, "pipewire": 0.3}
MIN_SOUND_SHARE = {"pulse": 0.9, "pipewire": 0.7}
LOST_PER_DROPOUT_S = 0.002
# Recovery: the program retries every 1-2 s; with the stream start and a
# loaded machine, sound must be back within this long of the server.
COMEBACK_S = 3.5
END_TOLERANCE_S = 0.5
SIGNAL_EXIT_S = 1.0


MIN_CLEAN_BLOCKS = 5
# Absent means below -40 dB of the tone on clean blocks; with seams in every
# block, -26 dB (a machine that drops dozens of times a second splashes up
# to about -29 dB into every block). A track heard where it must not be (a
# wrong pan is at most -21.7 dB, a wrong mute 0 dB) is above either.
ABSENT = rs.TONE_AMPLITUDE / 100
ABSENT_WITH_SEAMS = rs.TONE_AMPLITUDE / 20


def judge_length(kind, left, right, seconds, problems, what="the sound"):
    """Checks the sound's length, dropouts aside; returns the recording from
    its first to its last sound with the dropouts cut out, and the blocks
    of its steady middle, clear of the fades at both ends."""
    span = sound_span(left, right)
    if span is None:
        raise Failure("the recording is silent")
    first, last = span
    # A dropout the machine caused delays the rest of the sound: the song's
    # length is its sound without those gaps, and the tones are judged on it.
    left, right, dropped = close_gaps(left, right, first, last)
    dropped_s = sum(n for _, n in dropped) / SAMPLE_RATE_HZ
    heard_s = len(left) / SAMPLE_RATE_HZ
    blocks = sounding_blocks(left, right)
    share = len(blocks) * BLOCK_S / seconds
    log(f"{what}: from {first / SAMPLE_RATE_HZ:.3f} s for {heard_s:.3f} s besides {len(dropped)} dropouts "
        f"({dropped_s * 1000:.0f} ms); {len(blocks)} sounding blocks ({share:.0%} of {seconds} s)")
    # A stream that underran also loses about a millisecond of what came
    # late (measured: 40-50 ms over 50 dropouts): the machine's, not a fault.
    short_tolerance_s = SPAN_TOLERANCE_S[kind] + LOST_PER_DROPOUT_S * len(dropped)
    if not -short_tolerance_s <= heard_s - seconds <= SPAN_TOLERANCE_S[kind]:
        problems.append(f"{what} lasted {heard_s:.3f} s, expected {seconds} s")
    if share < MIN_SOUND_SHARE[kind]:
        problems.append(f"only {share:.0%} of the {seconds} s had sound")
    steady = [b for b in blocks if 0.2 <= b * BLOCK_S <= heard_s - 0.3]
    # Each cut leaves a seam that splashes a little of every tone everywhere:
    # judge on the blocks without one when there are enough of them.
    seams, removed = set(), 0
    for start, count in dropped:
        seams.add((start - first - removed) // rs.BLOCK_FRAMES)
        removed += count
    clean = [b for b in steady if b not in seams]
    log(f"{len(clean)} of {len(steady)} steady blocks have no seam")
    if len(clean) >= MIN_CLEAN_BLOCKS:
        return left, right, clean, ABSENT
    return left, right, steady, ABSENT_WITH_SEAMS


def judge_end(player, seconds, problems):
    """The song must end on time, Play enabled again END_TOLERANCE_S around its
    length after Play, however slowly the checks could look."""
    shortest, longest = player.song_length_s()
    log(f"Play enabled again {shortest:.2f}-{longest:.2f} s after Play (song {seconds} s)")
    if longest < seconds - END_TOLERANCE_S or shortest > seconds + END_TOLERANCE_S:
        problems.append(f"the song ended {shortest:.2f}-{longest:.2f} s after Play; it is {seconds} s")


def finish(problems):
    if problems:
        raise Failure("; ".join(problems))


# ---- the sound layer alone ----

def check_tones(kind, program, work):
    seconds = 2.0
    tones = {"L": TONE_HZ[2], "R": TONE_HZ[4], "C": TONE_HZ[6]}
    args = []
    for where, hz in tones.items():
        path = os.path.join(work, f"{where}.wav")
        write_tone(path, hz, seconds)
        args.append(f"{where}={path}")
    with Server(kind, os.path.join(work, "server")) as server:
        with Recorder(server, os.path.join(work, "tones.raw")) as recorder:
            run = subprocess.run([program, *args], env=server.tool_env(), capture_output=True, text=True, timeout=60)
            log(f"lumetta-play-tones: exit {run.returncode}; {run.stdout.strip()} {run.stderr.strip()}")
            if run.returncode != 0:
                raise Failure(f"lumetta-play-tones exited with {run.returncode}: {run.stderr.strip()}")
            left, right = recorder.stop()
    if "driver dummy" in run.stdout or "silent 1" in run.stdout:
        raise Failure("SDL did not reach the server")
    problems = []
    left, right, blocks, absent = judge_length(kind, left, right, seconds, problems)
    check_channels(left, right, blocks, {tones["L"]: (True, False), tones["R"]: (False, True),
                                         tones["C"]: (True, True), TONE_HZ[8]: (False, False)}, problems,
                   absent=absent)
    finish(problems)


# ---- the real player ----

LEFT_SINGER, RIGHT_SINGER = 0, 1


def player_song(folder, seconds):
    """Track t a tone of TONE_HZ[t]: singers 0-9, left and right accompaniment 10 and 11."""
    make_song(folder, seconds, {t: TONE_HZ[t] for t in range(12)})


def expected_mix():
    expected = {TONE_HZ[t]: (False, False) for t in range(12)}
    expected[TONE_HZ[LEFT_SINGER]] = (True, False)
    expected[TONE_HZ[RIGHT_SINGER]] = (False, True)
    expected[TONE_HZ[10]] = (True, False)
    expected[TONE_HZ[11]] = (False, True)
    return expected


def check_player(kind, program, work):
    seconds = 3.0
    data = os.path.join(work, "data")
    player_song(data, seconds)
    with Server(kind, os.path.join(work, "server")) as server, \
            player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        player.singer(LEFT_SINGER, 0)
        player.singer(RIGHT_SINGER, 2)
        time.sleep(0.3)
        with Recorder(server, os.path.join(work, "player.raw")) as recorder:
            player.play()
            player.wait_end(seconds + 30)
            time.sleep(0.5)
            left, right = recorder.stop()
        player.close()
    problems = []
    judge_end(player, seconds, problems)
    left, right, blocks, absent = judge_length(kind, left, right, seconds, problems)
    check_channels(left, right, blocks, expected_mix(), problems, absent=absent)
    finish(problems)


# ---- losing and regaining the server ----

STEP_S = 1.0
# Left accompaniment: a tone that changes every second, so each block of a
# recording tells where in the song it was; right accompaniment: one tone.
STEPS = [TONE_HZ[i] for i in (0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7)]
MARK_HZ = TONE_HZ[15]


def position_song(folder, seconds):
    steps = STEPS[:int(seconds / STEP_S)]
    make_song(folder, seconds, {10: (steps, STEP_S), 11: MARK_HZ})
    return steps


def judge_messages(player, played, problems):
    """A lost output is said once, and nothing more is said when it is back."""
    after_play = [t for t in player.messages if t >= played]
    if len(after_play) > 1:
        problems.append(f"{len(after_play)} message boxes after Play; the loss is said once")


def judge_position(left, right, at, played, seconds, steps, problems, what):
    """Each block plays the step of the song the clock since Play has reached.
    at(frame) is when a frame of the recording reached the sink."""
    judged = right_place = 0
    for b in sounding_blocks(left, right):
        song_s = at((b + 0.5) * BLOCK_S * SAMPLE_RATE_HZ) - played
        into_step = song_s % STEP_S
        if not (0.25 < into_step < STEP_S - 0.25) or not (0 <= song_s < seconds):
            continue  # too near a step's edge for the timing of a recording
        judged += 1
        step, level = dominant_step(left, b, steps)
        right_place += step == int(song_s / STEP_S)
    log(f"{what}: {right_place} of {judged} judged blocks at the song's clock")
    if judged == 0 or right_place < 0.8 * judged:
        problems.append(f"{what}: only {right_place} of {judged} blocks played the part the clock had reached")


def judge_comeback(kind, left, right, at, back_from, played, seconds, steps, problems):
    """After the server is back at back_from (monotonic): sound within
    COMEBACK_S, each block at the step the song's clock has reached (the
    position kept moving while the output was gone), and the sound ending
    when the song does."""
    span = sound_span(left, right)
    if span is None:
        raise Failure(f"no sound at all in the {block_count(left) * BLOCK_S:.1f} s after the server came back")
    first, last = span
    log(f"sound back {at(first) - back_from:.2f} s after the server; it ended {at(last) - played:.2f} s "
        f"after Play (song {seconds} s)")
    if at(first) - back_from > COMEBACK_S:
        problems.append(f"sound came back {at(first) - back_from:.2f} s after the server, over {COMEBACK_S} s")
    if abs(at(last) - played - seconds) > END_TOLERANCE_S:
        problems.append(f"the sound ended {at(last) - played:.2f} s after Play; the song is {seconds} s")
    judge_position(left, right, at, played, seconds, steps, problems, "after the server came back")
    # Only heard where it belongs: the seams of the machine's dropouts leak a
    # little of every tone everywhere, and this recording keeps them.
    check_channels(left, right, sounding_blocks(left, right)[2:-3], {MARK_HZ: (False, True)}, problems,
                   absent=float("inf"))


def check_lost_server(kind, program, work):
    seconds = 8.0
    data = os.path.join(work, "data")
    steps = position_song(data, seconds)
    server = Server(kind, os.path.join(work, "server"))
    try:
        server.start()
        with player_mod.Player(program, work, server.client_env()) as player:
            player.start().open_song(data)
            with Recorder(server, os.path.join(work, "before.raw")) as recorder:
                played = player.play()
                time.sleep(2.0)
                before = recorder.stop()
                before_at = recorder.time_of
            server.stop()
            gone = time.monotonic()
            log(f"server stopped {gone - played:.2f} s after Play")
            time.sleep(1.0)
            server.start()
            back = time.monotonic()
            with Recorder(server, os.path.join(work, "after.raw")) as recorder:
                player.wait_end(seconds + 30)
                time.sleep(0.5)
                left, right = recorder.stop()
            problems = []
            if sound_span(*before) is None:
                problems.append("no sound before the server was stopped")
            else:
                judge_position(*before, before_at, played, seconds, steps, problems, "before the server went")
            judge_end(player, seconds, problems)
            judge_comeback(kind, left, right, recorder.time_of, back, played, seconds, steps, problems)
            judge_messages(player, played, problems)
            player.close()
            finish(problems)
    finally:
        if server.running:
            server.stop()


def check_late_server(kind, program, work):
    seconds = 8.0
    data = os.path.join(work, "data")
    steps = position_song(data, seconds)
    server = Server(kind, os.path.join(work, "server"))
    env = dict(os.environ)
    env.pop("SDL_AUDIODRIVER", None)
    # The folders the server will use, still without a server in them.
    paths = rs.env_for_runtime_dir(server.folder)
    for folder in (paths["XDG_RUNTIME_DIR"], paths["HOME"]):
        os.makedirs(folder, mode=0o700, exist_ok=True)
    env.update(paths)
    try:
        with player_mod.Player(program, work, env) as player:
            player.start().open_song(data)
            played = player.play()
            time.sleep(1.5)
            server.start()
            back = time.monotonic()
            with Recorder(server, os.path.join(work, "after.raw")) as recorder:
                player.wait_end(seconds + 30)
                time.sleep(0.5)
                left, right = recorder.stop()
            problems = []
            judge_end(player, seconds, problems)
            judge_comeback(kind, left, right, recorder.time_of, back, played, seconds, steps, problems)
            judge_messages(player, played, problems)
            player.close()
            finish(problems)
    finally:
        if server.running:
            server.stop()


# ---- no stream while nothing plays ----

def sink_inputs(server):
    listing = subprocess.run(["pactl", "list", "short", "sink-inputs"], env=server.tool_env(), capture_output=True,
                             text=True, timeout=10, check=True).stdout
    return [line for line in listing.splitlines() if line.strip()]


def check_idle_stream(kind, program, work):
    """Song loaded and stopped: no stream at the server, so it can idle; Play
    brings one (and the sound); after the song's end it goes again."""
    seconds = 2.0
    data = os.path.join(work, "data")
    player_song(data, seconds)
    problems = []
    with Server(kind, os.path.join(work, "server")) as server, \
            player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        time.sleep(1.0)
        idle = sink_inputs(server)
        log(f"loaded and stopped: {len(idle)} streams at the server")
        if idle:
            problems.append(f"{len(idle)} streams feed the server while nothing plays")
        # No stream of our own either: it would keep the server busy, and be counted.
        with Recorder(server, os.path.join(work, "idle.raw"), keep_running=False) as recorder:
            player.play()
            time.sleep(0.5)
            if not sink_inputs(server):
                problems.append("no stream at the server while playing")
            player.wait_end(seconds + 30)
            time.sleep(1.5)
            after = sink_inputs(server)
            log(f"1.5 s after the end: {len(after)} streams at the server")
            if after:
                problems.append(f"{len(after)} streams still feed the server 1.5 s after the song ended")
            left, right = recorder.stop()
        player.close()
    judge_length(kind, left, right, seconds, problems)
    finish(problems)


# ---- the session's signals ----

def expect_exit_after(process, sig, what, problems):
    """Sends `sig` to the player: it must exit 0 within SIGNAL_EXIT_S (and is
    given up on after 3 s)."""
    sent = time.monotonic()
    process.send_signal(sig)
    try:
        status = process.wait(timeout=3)
    except subprocess.TimeoutExpired:
        problems.append(f"{what}: still running 3 s after {sig.name}")
        return
    took = time.monotonic() - sent
    log(f"{what}: exit {status} after {took:.2f} s")
    if status != 0:
        problems.append(f"{what}: exit status {status}")
    if took > SIGNAL_EXIT_S:
        problems.append(f"{what}: took {took:.2f} s to exit")


def check_signals(kind, program, work):
    """Each signal at the player window while a song plays, and SIGTERM at
    the first window: exit 0 within SIGNAL_EXIT_S."""
    seconds = 30.0
    data = os.path.join(work, "data")
    player_song(data, seconds)
    problems = []
    cases = [(sig, "playing") for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)]
    cases.append((signal.SIGTERM, "data folder window"))
    with Server(kind, os.path.join(work, "server")) as server:
        for sig, where in cases:
            with player_mod.Player(program, work, server.client_env()) as player:
                player.start(f"player-{sig.name}-{where.replace(' ', '-')}.log")
                if where == "playing":
                    player.open_song(data)
                    player.singer(LEFT_SINGER, 0)
                    player.play()
                    time.sleep(1.0)
                else:
                    player_mod.e2e.Window(player_mod.e2e.DATA_FOLDER_CAPTION)
                expect_exit_after(player.process, sig, f"{sig.name} ({where})", problems)
    finish(problems)


def check_hung_server(kind, program, work):
    """A server that hangs holds SDL's close of its stream: closing the
    player window (as SIGTERM does) still ends the program within SIGNAL_EXIT_S."""
    seconds = 30.0
    data = os.path.join(work, "data")
    player_song(data, seconds)
    problems = []
    with Server(kind, os.path.join(work, "server")) as server:
        with player_mod.Player(program, work, server.client_env()) as player:
            player.start()
            player.open_song(data)
            player.play()
            time.sleep(1.0)
            for pid in server.pids():
                os.kill(pid, signal.SIGSTOP)
            try:
                expect_exit_after(player.process, signal.SIGTERM, "closed on a hung server", problems)
            finally:
                for pid in server.pids():
                    os.kill(pid, signal.SIGCONT)
    finish(problems)


# ---- the practice keys: seek, A-B loop, tempo, key ----

# Left accompaniment: second k of the song is SECOND_STEPS[k], so a block of
# a recording tells the song's time (realsound.step_boundaries).
SECOND_STEPS = TONE_HZ[:14]
# After a key, the sound is judged from this long on: the output's latency and
# the mapping of wall clock to recording (PipeWire's capture delivers up to
# 0.2 s late) both fit well inside it.
SETTLE_S = 0.6
LANDING_TOLERANCE_S = 0.3


def seconds_song(folder, seconds):
    steps = SECOND_STEPS[:int(seconds)]
    make_song(folder, seconds, {10: (steps, 1.0)})
    return steps


def press(player, key):
    """Sends one key; returns when it was sent (the middle of xdotool's run)."""
    before = time.monotonic()
    player.key(key)
    return (before + time.monotonic()) / 2


def sleep_until(t):
    time.sleep(max(0.0, t - time.monotonic()))


def offsets_between(boundaries, edges, settle_frames):
    """The song offset of each stretch between two edges (frames of key
    presses), from settle_frames after the first to just before the second."""
    return [rs.song_offset(boundaries, lo + (settle_frames if i else 0), hi - 0.05 * SAMPLE_RATE_HZ)
            for i, (lo, hi) in enumerate(zip(edges, edges[1:]))]


# (key, seconds it moves the song; None for Home, which goes to 0)
# Every 2.4 s: 2.4 -> 7.4, 9.8 -> 4.8, 7.2 -> 8.2, 10.6 -> 9.6, 12.0 -> 0, well inside the 14 s song.
SEEK_MOVES = [("Right", 5.0), ("Left", -5.0), ("shift+Right", 1.0), ("shift+Left", -1.0), ("Home", None)]
SEEK_EVERY_S = 2.4


def heard_steps(left, right, steps, span=None):
    """The recording's clock and the song's second boundaries heard in it.

    closed(frame) turns a frame of the recording into a frame of what was
    played (a dropout of the machine delays what follows); dominant is each
    block's step; the boundaries are (played frame, song second) pairs."""
    span = span or sound_span(left, right)
    if span is None:
        raise Failure("the recording is silent")
    closed = rs.without_gaps(left, right, span[0], span[1] + 1)
    dominant = rs.step_blocks(left, steps)
    return closed, dominant, [(closed(f), s) for f, s in rs.step_boundaries(left, steps, dominant)]


@contextlib.contextmanager
def song_player(kind, program, work, data):
    """A private server of `kind` and the player on the song in `data`,
    ready to play; the player is closed on leaving (after what was recorded)."""
    with Server(kind, os.path.join(work, "server")) as server, \
            player_mod.Player(program, work, server.client_env()) as player:
        player.start().open_song(data)
        time.sleep(0.3)
        yield server, player
        player.close()


def check_seek(kind, program, work):
    """Playing, each seek key moves the song by what it says, +-0.3 s, heard at the sink."""
    seconds = 14.0
    data = os.path.join(work, "data")
    steps = seconds_song(data, seconds)
    with song_player(kind, program, work, data) as (server, player):
        with Recorder(server, os.path.join(work, "seek.raw")) as recorder:
            played = player.play()
            presses = []
            for key, _ in SEEK_MOVES:
                sleep_until(played + SEEK_EVERY_S * (len(presses) + 1))
                presses.append(press(player, key))
            sleep_until(presses[-1] + SEEK_EVERY_S)
            left, right = recorder.stop()
    problems = []
    closed, dominant, boundaries = heard_steps(left, right, steps)
    log(f"{len(boundaries)} step boundaries heard: " +
        " ".join(f"{s:.0f}s@{f / SAMPLE_RATE_HZ:.2f}" for f, s in boundaries))
    edges = [closed(recorder.frame_of(t)) for t in [played] + presses] + [len(left)]
    offsets = offsets_between(boundaries, edges, SETTLE_S * SAMPLE_RATE_HZ)
    for i, (key, move) in enumerate(SEEK_MOVES):
        before, after = offsets[i], offsets[i + 1]
        if before is None or after is None:
            problems.append(f"{key}: no second boundary heard {'before' if before is None else 'after'} it")
            continue
        at_press = edges[i + 1] / SAMPLE_RATE_HZ
        heard = before + at_press
        if move is None:
            # Song time 0 must be heard from the press to SETTLE_S after it.
            zero_at = -after
            log(f"{key}: heard {heard:.2f} s at the press; song time 0 heard {zero_at - at_press:+.2f} s from it")
            if not -LANDING_TOLERANCE_S <= zero_at - at_press <= SETTLE_S:
                problems.append(f"{key}: the song's start was heard {zero_at - at_press:+.2f} s from the key")
            continue
        moved = after - before
        log(f"{key}: heard {heard:.2f} s at the press, moved {moved:+.2f} s (asked {move:+.0f} s)")
        if abs(moved - move) > LANDING_TOLERANCE_S:
            problems.append(f"{key} moved the song {moved:+.2f} s, not {move:+.0f} s")
    finish(problems)


LOOP_A_AT_S = 1.6
LOOP_LENGTH_S = 2.4
LOOP_PLAY_S = 8.0  # after B: three times round and more
LOOP_SEAM_GAP_FRAMES = int(0.005 * SAMPLE_RATE_HZ)
LOOP_DRIFT_S = 0.01


def check_loop(kind, program, work):
    """L at A, L at B: the sound goes round A..B with no silence between, each
    time from the same A to the same B, and the song does not end by itself."""
    seconds = 8.0
    data = os.path.join(work, "data")
    steps = seconds_song(data, seconds)
    with song_player(kind, program, work, data) as (server, player):
        problems, _, _ = play_loop(server, player, work, steps)
    finish(problems)


def play_loop(server, player, work, steps):
    """Plays, sets a loop with L at A and L at B and judges what the sink
    heard of it (in the left channel); returns the problems and the recording."""
    problems = []
    with Recorder(server, os.path.join(work, "loop.raw")) as recorder:
        played = player.play()
        sleep_until(played + LOOP_A_AT_S)
        a_pressed = press(player, "l")
        sleep_until(a_pressed + LOOP_LENGTH_S)
        b_pressed = press(player, "l")
        sleep_until(b_pressed + LOOP_PLAY_S)
        left, right = recorder.stop()
    log(f"{time.monotonic() - played:.1f} s after Play, past the song's {len(steps)} s")
    if player.play_enabled():
        problems.append("the song ended by itself with a loop set")
    press(player, "l")
    span = sound_span(left, right)
    closed, dominant, boundaries = heard_steps(left, right, steps, span)
    b_frame = recorder.frame_of(b_pressed)

    def heard_at(t):
        """The song time heard at t, from the last second boundary before it."""
        frame = closed(recorder.frame_of(t))
        offset = rs.song_offset(boundaries, frame - 1.1 * SAMPLE_RATE_HZ, frame)
        if offset is None:
            raise Failure(f"no second boundary heard in the second before {t - played:.2f} s after Play")
        return offset + frame / SAMPLE_RATE_HZ
    heard_a, heard_b = heard_at(a_pressed), heard_at(b_pressed)
    log(f"heard at the L presses: {heard_a:.2f} s and {heard_b:.2f} s")

    # From B on, the song's seconds either step on (a boundary inside one time
    # round) or fall back (a wrap, which starts the next time round). B is set
    # where the song is heard, so the first wrap follows the key at once.
    rounds, wraps = [[]], []
    for b, n, old, new in rs.changes(dominant):
        if n * rs.BLOCK_FRAMES < b_frame - rs.BLOCK_FRAMES:
            continue
        frame = rs.change_frame(left, steps, b, n, old, new)
        if new == old + 1:
            if frame is not None:
                rounds[-1].append((closed(frame), new))
        elif new < old:
            # The old second may last too short to be judged: then the block edge.
            wraps.append(frame if frame is not None else n * rs.BLOCK_FRAMES)
            rounds.append([])
        else:
            problems.append(f"the song jumped from second {old} to {new} while looping")
    log(f"{len(wraps)} wraps at " + " ".join(f"{w / SAMPLE_RATE_HZ:.3f}" for w in wraps) + " s of the recording")
    # The time rounds between two wraps, each with its song offset: one
    # round's offset less the next's is the loop's length as played.
    offsets = [rs.song_offset(r, 0, float("inf")) for r in rounds[1:len(wraps)]]
    lengths = [o1 - o2 for o1, o2 in zip(offsets, offsets[1:]) if o1 is not None and o2 is not None]
    starts = [o + closed(w) / SAMPLE_RATE_HZ for o, w in zip(offsets, wraps) if o is not None]
    log("heard from A at " + " ".join(f"{a:.3f}" for a in starts) + " s, going round in " +
        " ".join(f"{x:.4f}" for x in lengths) + " s")
    if len(lengths) < 2:
        raise Failure(f"only {len(lengths)} whole time rounds told in the {LOOP_PLAY_S} s after B "
                      f"({len(wraps)} wraps)")
    length = median(lengths)
    # A stream that underran loses a millisecond or two of what came late.
    dropouts = len(rs.gaps(left, right, int(wraps[0]), int(wraps[-1]), rs.DROPOUT_MIN_FRAMES))
    if max(abs(x - length) for x in lengths) > LOOP_DRIFT_S + LOST_PER_DROPOUT_S * dropouts:
        problems.append("the loop's length changed from one time round to the next: " +
                        " ".join(f"{x:.4f}" for x in lengths))
    if abs(length - (heard_b - heard_a)) > LANDING_TOLERANCE_S:
        problems.append(f"the loop is {length:.2f} s long; L was pressed {heard_b - heard_a:.2f} s apart")
    if abs(median(starts) - heard_a) > LANDING_TOLERANCE_S + 0.1:
        problems.append(f"the loop starts at {median(starts):.2f} s; A was pressed at {heard_a:.2f} s")
    # No gap: no silent block anywhere from the first sound on, and no
    # silence at the wraps beyond what the machine's own dropouts leave now
    # and then (a gap the loop makes is at every wrap).
    first_block = span[0] // rs.BLOCK_FRAMES + 1
    silent = [b for b in range(first_block, block_count(left)) if rs.block_peak(left, right, b) <= rs.SILENCE]
    if silent:
        problems.append(f"{len(silent)} silent blocks while looping, first at {silent[0] * BLOCK_S:.1f} s")
    seams = [w for w in wraps if rs.gaps(left, right, int(w - BLOCK_S * SAMPLE_RATE_HZ),
                                          int(w + BLOCK_S * SAMPLE_RATE_HZ), LOOP_SEAM_GAP_FRAMES)]
    log(f"{len(seams)} of {len(wraps)} wraps have 5 ms or more of silence")
    if len(seams) > len(wraps) // 2:
        problems.append(f"{len(seams)} of {len(wraps)} wraps have a gap of silence")
    looping_from = int((b_frame + SETTLE_S * SAMPLE_RATE_HZ) // rs.BLOCK_FRAMES)
    outside = [b for b in range(looping_from, len(dominant))
               if dominant[b] is not None and not int(heard_a) - 1 <= dominant[b] <= int(heard_b) + 1]
    if outside:
        problems.append(f"{len(outside)} blocks while looping play seconds outside A-B")
    return problems, left, right


# A folder of part files: four MP3 parts, made through libsndfile (its MPEG
# writer) as a choir hands them out, named by voice. Their rows follow the
# file names: Alto, Bass, Soprano, Tenor.
PART_FILES = ["Hymn Soprano.mp3", "Hymn Alto.mp3", "Hymn Tenor.mp3", "Hymn Bass.mp3"]
PART_ROWS = sorted(PART_FILES)
# The parts left off hold tones of their own, outside the soprano's steps.
OFF_PART_HZ = {"Hymn Alto.mp3": TONE_HZ[14], "Hymn Tenor.mp3": TONE_HZ[15], "Hymn Bass.mp3": TONE_HZ[13]}


def write_mp3(path, samples):
    """Mono 16-bit samples at SAMPLE_RATE_HZ as an MP3 file, through libsndfile."""
    import ctypes

    class SfInfo(ctypes.Structure):
        _fields_ = [("frames", ctypes.c_int64), ("samplerate", ctypes.c_int), ("channels", ctypes.c_int),
                    ("format", ctypes.c_int), ("sections", ctypes.c_int), ("seekable", ctypes.c_int)]
    sndfile = ctypes.CDLL("libsndfile.so.1")
    sndfile.sf_open.restype = ctypes.c_void_p
    sndfile.sf_open.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.POINTER(SfInfo)]
    sndfile.sf_writef_short.restype = ctypes.c_int64
    sndfile.sf_writef_short.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64]
    sndfile.sf_close.argtypes = [ctypes.c_void_p]
    sfm_write, mpeg_layer_iii = 0x20, 0x230000 | 0x0082
    info = SfInfo(0, SAMPLE_RATE_HZ, 1, mpeg_layer_iii, 0, 0)
    handle = sndfile.sf_open(os.fsencode(path), sfm_write, ctypes.byref(info))
    if not handle:
        raise Failure(f"libsndfile cannot write MP3 here ({path})")
    buffer = (ctypes.c_short * len(samples)).from_buffer_copy(samples.tobytes())
    written = sndfile.sf_writef_short(handle, buffer, len(samples))
    if sndfile.sf_close(handle) != 0 or written != len(samples):
        raise Failure(f"writing {path} failed")


def make_part_folder(folder, seconds):
    """The soprano steps its tone every second (the ear tells the song's time by it)."""
    os.makedirs(folder, exist_ok=True)
    steps = SECOND_STEPS[:int(seconds)]
    for name in PART_FILES:
        if name in OFF_PART_HZ:
            samples = rs.tone_samples(OFF_PART_HZ[name], int(seconds * SAMPLE_RATE_HZ))
        else:
            samples = array.array("h")
            for hz in steps:
                samples.extend(rs.tone_samples(hz, SAMPLE_RATE_HZ))
        write_mp3(os.path.join(folder, name), samples)
    return steps


def check_parts(kind, program, work):
    """A folder of four MP3 parts named on the player's command line: OK, the
    song, the soprano switched on and placed left, a loop: heard going round
    at the sink, on the left only, the other parts not at all."""
    seconds = 8.0
    folder = os.path.join(work, "Hymn")
    steps = make_part_folder(folder, seconds)
    with Server(kind, os.path.join(work, "server")) as server, \
            player_mod.Player(program, work, server.client_env()) as player:
        player.start(args=[folder]).open_song()
        player.singer(PART_ROWS.index("Hymn Soprano.mp3"), 0)
        time.sleep(0.3)
        problems, left, right = play_loop(server, player, work, steps)
        player.close()
    span = sound_span(left, right)
    blocks = range(span[0] // rs.BLOCK_FRAMES + 1, span[1] // rs.BLOCK_FRAMES)
    right_peak = max((max(map(abs, right[b * rs.BLOCK_FRAMES:(b + 1) * rs.BLOCK_FRAMES])) for b in blocks), default=0.0)
    log(f"right channel's peak {right_peak:.4f} while the soprano plays on the left")
    if right_peak > ABSENT_WITH_SEAMS:
        problems.append(f"the soprano, placed left, is heard on the right at {right_peak:.3f}")
    for name, hz in OFF_PART_HZ.items():
        heard = median([rs.tone_level(left, b, hz) for b in blocks])
        if heard > ABSENT:
            problems.append(f"{name}, left off, is heard at {heard:.3f}")
    finish(problems)


# The tempo and key checks press their keys after Play, as the seek and loop
# checks do: with the song chosen from the list opened by the mouse, the song
# box keeps the keyboard, and keys pressed before Play are typed into it.


def check_tempo(kind, program, work):
    """Play, [ four times (80 %): each second of the song lasts 1.25 s, the
    song ends at its length / 0.8 (+-0.5 s), and its stream goes."""
    seconds, tempo = 6.0, 0.8
    data = os.path.join(work, "data")
    steps = seconds_song(data, seconds)
    problems = []
    with song_player(kind, program, work, data) as (server, player):
        # No stream of our own: the one check of a stream is that the player's goes.
        with Recorder(server, os.path.join(work, "tempo.raw"), keep_running=False) as recorder:
            played = player.play()
            # Right after Play, with the keyboard on the window (see above).
            for _ in range(4):
                slowed = press(player, "bracketleft")
            # The song ran at 100 % until the last key; from there at 80 %.
            at_100_s = slowed - played
            stretched_s = round(at_100_s + (seconds - at_100_s) / tempo, 2)
            player.wait_end(stretched_s + 30)
            time.sleep(1.5)
            after = sink_inputs(server)
            left, right = recorder.stop()
    log(f"1.5 s after the end: {len(after)} streams at the server")
    if after:
        problems.append(f"{len(after)} streams still feed the server 1.5 s after the song ended")
    judge_end(player, stretched_s, problems)
    span = sound_span(left, right)
    if span is None:
        raise Failure("the recording is silent")
    dropped = sum(n for _, n in rs.gaps(left, right, span[0], span[1] + 1, rs.DROPOUT_MIN_FRAMES))
    heard_s = (span[1] - span[0] - dropped) / SAMPLE_RATE_HZ
    log(f"sound for {heard_s:.2f} s besides {dropped / SAMPLE_RATE_HZ * 1000:.0f} ms of dropouts "
        f"(song {seconds} s, at {tempo:.0%} from {at_100_s:.2f} s: {stretched_s:.2f} s)")
    if abs(heard_s - stretched_s) > END_TOLERANCE_S:
        problems.append(f"the sound lasted {heard_s:.2f} s; at {tempo:.0%} the song is {stretched_s:.2f} s")
    _, dominant, boundaries = heard_steps(left, right, steps, span)
    spacing = [(f2 - f1) / SAMPLE_RATE_HZ for (f1, _), (f2, _) in zip(boundaries, boundaries[1:])]
    log("seconds of the song last " + " ".join(f"{s:.3f}" for s in spacing) + " s")
    if len(spacing) < 3:
        problems.append(f"only {len(boundaries)} of the song's {int(seconds) - 1} seconds were told apart")
    elif abs(median(spacing) - 1 / tempo) > 0.02:
        problems.append(f"a second of the song lasts {median(spacing):.3f} s at {tempo:.0%}, not {1 / tempo:.3f} s")
    # The pitch is kept: each second's tone is heard at its own frequency.
    heard = [b for b, step in enumerate(dominant) if step is not None]
    share = len(heard) * BLOCK_S / stretched_s
    log(f"{len(heard)} blocks hold a second's own tone ({share:.0%} of {stretched_s:.2f} s)")
    if share < MIN_SOUND_SHARE[kind] - 0.1:
        problems.append(f"only {share:.0%} of the song's {stretched_s:.2f} s had its tones at their pitch")
    finish(problems)


KEY_TONES_HZ = (300, 490)  # left, right: steady, a whole number of samples to the period
KEY_SEMITONES = 2
KEY_TOLERANCE = 0.01


def check_key(kind, program, work):
    """Play, = twice (+2 semitones): each steady tone is heard at f * 2^(2/12)
    +-1 %, its own pitch gone, and the song keeps its length."""
    seconds = 4.0
    data = os.path.join(work, "data")
    make_song(data, seconds, {10: KEY_TONES_HZ[0], 11: KEY_TONES_HZ[1]})
    problems = []
    with song_player(kind, program, work, data) as (server, player):
        with Recorder(server, os.path.join(work, "key.raw")) as recorder:
            player.play()
            # Right after Play, with the keyboard on the window (see above).
            for _ in range(KEY_SEMITONES):
                raised = press(player, "equal")
            player.wait_end(seconds + 30)
            time.sleep(0.5)
            left, right = recorder.stop()
    judge_end(player, seconds, problems)
    span = sound_span(left, right)
    if span is None:
        raise Failure("the recording is silent")
    first = max(span[0] + 0.3 * SAMPLE_RATE_HZ, recorder.frame_of(raised + SETTLE_S))
    blocks = [b for b in sounding_blocks(left, right)
              if first <= b * rs.BLOCK_FRAMES <= span[1] - 0.4 * SAMPLE_RATE_HZ]
    factor = 2 ** (KEY_SEMITONES / 12)
    for name, channel, hz in (("left", left, KEY_TONES_HZ[0]), ("right", right, KEY_TONES_HZ[1])):
        wanted = hz * factor
        found = rs.tone_frequencies(channel, blocks, hz * 0.95, hz * 1.3)
        measured = median(f for f, level in found)
        level = median(level for f, level in found)
        own = median(rs.tone_level(channel, b, hz) for b in blocks)
        log(f"  {name}: {hz} Hz heard at {measured:.1f} Hz (wanted {wanted:.1f}), level {level:.3f}, "
            f"at {hz} Hz {own:.4f}, over {len(blocks)} blocks")
        if abs(measured / wanted - 1) > KEY_TOLERANCE:
            problems.append(f"{hz} Hz in the {name} channel is heard at {measured:.1f} Hz, not {wanted:.1f} Hz")
        if level < rs.TONE_AMPLITUDE / 3:
            problems.append(f"{hz} Hz shifted is heard at a level of {level:.3f} only in the {name} channel")
        if own > rs.TONE_AMPLITUDE / 20:
            problems.append(f"{hz} Hz itself is still heard in the {name} channel ({own:.4f})")
    finish(problems)


# ---- the practice panel: a line clicked, a count-in, the speed trainer ----

# Singer 1 sings two lines, a steady tone, silent between: its lane holds them.
PANEL_LINES_S = ((2.0, 4.0), (7.0, 9.0))
PANEL_SINGER_HZ = TONE_HZ[15]
PANEL_SONG_S = 12.0
# Where the panel draws (windows/practice_panel.cpp), in pixels from its
# top left corner: the name column, then the ruler, the outline and a lane per singer.
PANEL_NAMES_PX, PANEL_MARGIN_PX, PANEL_RULER_PX, PANEL_OUTLINE_PX, PANEL_LANE_PX = 128, 4, 18, 20, 14
# The count-in with nothing tapped or typed: four clicks at 120 BPM, the
# first 1500 Hz and the others 1000 Hz, each 30 ms.
COUNT_IN_BEAT_S = 0.5
COUNT_IN_CLICKS = 4
CLICK_S = 0.03
# A click's onset or the song's after it, heard to within a few periods of
# the null sink even with a dropout of the machine in between.
COUNT_IN_TOLERANCE_S = 0.01
# The speed trainer: 70 % at T, 5 % more after every two passes.
TRAINER_TEMPOS = (0.70, 0.75, 0.75, 0.80)
PASS_TOLERANCE_S = 0.08


def panel_song(folder):
    steps = seconds_song(folder, PANEL_SONG_S)
    frames = int(PANEL_SONG_S * SAMPLE_RATE_HZ)
    track = rs.array.array("h", bytes(2 * frames))
    for start_s, end_s in PANEL_LINES_S:
        a, b = int(start_s * SAMPLE_RATE_HZ), int(end_s * SAMPLE_RATE_HZ)
        track[a:b] = rs.tone_samples(PANEL_SINGER_HZ, b - a)
    rs.write_wav(os.path.join(folder, "song_ame00000.wav"), track)
    return steps


def click_line(player, line):
    """Clicks the middle of one of singer 1's lines in the panel's lane."""
    form1 = player.form1
    start_s, end_s = PANEL_LINES_S[line]
    ruler_px = form1.width - PANEL_NAMES_PX - PANEL_MARGIN_PX
    x = form1.x + PANEL_NAMES_PX + round((start_s + end_s) / 2 / PANEL_SONG_S * ruler_px)
    y = (form1.y + form1.height + PANEL_MARGIN_PX + PANEL_RULER_PX + PANEL_OUTLINE_PX + PANEL_LANE_PX // 2)
    before = time.monotonic()
    player_mod.e2e.run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")
    return (before + time.monotonic()) / 2


def onsets(channel, start, end, level=0.01, quiet_frames=2000):
    """Frames in [start, end) where the sound rises out of at least quiet_frames of near silence
    (the sound at `start` itself is none: what came before it is not looked at)."""
    found, quiet = [], 0
    for i in range(int(start), min(int(end), len(channel))):
        if abs(channel[i]) > level:
            if quiet >= quiet_frames:
                found.append(i)
            quiet = 0
        elif abs(channel[i]) < rs.SILENCE:
            quiet += 1
    return found


def wraps_between(left, steps, first_frame, last_frame, old, new):
    """Frames where the song falls back from second `old` to second `new` (a loop's wrap)."""
    dominant = rs.step_blocks(left, steps)
    found = []
    for b, n, was, now in rs.changes(dominant):
        if was == old and now == new and first_frame <= b * rs.BLOCK_FRAMES <= last_frame:
            frame = rs.change_frame(left, steps, b, n, was, now)
            found.append(frame if frame is not None else n * rs.BLOCK_FRAMES)
    return found


def check_practice_panel(kind, program, work):
    """One player, the panel shown (F2) while playing: a click on a line loops
    it, heard going round its line; C and a click on the other line count it
    in, four clicks at 120 BPM and the song on the beat after the last; T
    then raises the tempo, each pass of the loop lasting as its tempo says."""
    data = os.path.join(work, "data")
    steps = panel_song(data)
    problems = []
    with song_player(kind, program, work, data) as (server, player):
        with Recorder(server, os.path.join(work, "panel.raw")) as recorder:
            played = player.play()
            sleep_until(played + 0.5)
            press(player, "F2")
            sleep_until(played + 1.5)  # the lines are found long before
            looped = click_line(player, 0)
            sleep_until(played + 9.0)  # three times round the first line
            press(player, "c")
            counted = click_line(player, 1)
            sleep_until(counted + 3.0)  # in the second line, after its count-in
            trained = press(player, "t")
            sleep_until(trained + 13.0)  # four whole passes after the first wrap
            left, right = recorder.stop()
    # A click on the first line: it loops, going round [2, 4) s.
    first_wraps = wraps_between(left, steps, recorder.frame_of(looped), recorder.frame_of(counted), 3, 2)
    periods = [(b - a) / SAMPLE_RATE_HZ for a, b in zip(first_wraps, first_wraps[1:])]
    log("the clicked line: wraps at " + " ".join(f"{w / SAMPLE_RATE_HZ:.3f}" for w in first_wraps) +
        " s, going round in " + " ".join(f"{p:.3f}" for p in periods) + " s")
    line_s = PANEL_LINES_S[0][1] - PANEL_LINES_S[0][0]
    if len(periods) < 2:
        problems.append(f"the clicked line was heard going round {len(first_wraps)} times, not 3")
    elif any(abs(p - line_s) > 0.1 for p in periods):
        problems.append(f"the clicked line goes round in {periods} s; the line lasts {line_s} s")

    # The count-in: four clicks a beat apart, nothing of the song between,
    # and the song on the beat after the last, at its second line's start.
    # The first click starts on the frame the song starts to fade out, so it
    # rises out of no silence: it is looked for a beat before the second.
    pressed = int(recorder.frame_of(counted))
    found = onsets(left, pressed, pressed + 4 * SAMPLE_RATE_HZ)
    log("after C and the click: onsets at " + " ".join(f"{(f - pressed) / SAMPLE_RATE_HZ:.4f}" for f in found) +
        " s from the click")

    def lasts(at):
        return max(map(abs, left[int(at + 0.1 * SAMPLE_RATE_HZ):int(at + 0.15 * SAMPLE_RATE_HZ)]), default=0) > 0.05

    beat = COUNT_IN_BEAT_S * SAMPLE_RATE_HZ
    tolerance = COUNT_IN_TOLERANCE_S * SAMPLE_RATE_HZ
    song_at = next((f for f in found if lasts(f)), None)
    if song_at is None:
        problems.append("the song was not heard after the count-in")
    else:
        clicks = [f for f in found if f < song_at]
        for k in range(1, COUNT_IN_CLICKS):
            wanted = song_at - (COUNT_IN_CLICKS - k) * beat
            if not any(abs(f - wanted) <= tolerance for f in clicks):
                problems.append(f"no click {k + 1} heard {COUNT_IN_CLICKS - k:.0f} beats before the song came in")
        first = int(song_at - COUNT_IN_CLICKS * beat)
        peak = max(map(abs, left[first:first + int(CLICK_S * SAMPLE_RATE_HZ)]), default=0)
        # Between the clicks nothing: neither the song nor a step where it went.
        after = max(max(map(abs, left[int(first + k * beat + (CLICK_S + 0.005) * SAMPLE_RATE_HZ):
                                      int(first + (k + 1) * beat - tolerance)]), default=1)
                    for k in range(COUNT_IN_CLICKS))
        log(f"{len(clicks)} clicks rose out of silence; a beat before them a peak of {peak:.3f}; "
            f"between the clicks at most {after:.4f}")
        if peak < 0.3:
            problems.append(f"no first click heard four beats before the song (peak {peak:.3f})")
        if after > rs.SILENCE:
            problems.append(f"sound between the count-in's clicks (up to {after:.4f})")
        second, level = dominant_step(left, int((song_at + 0.3 * SAMPLE_RATE_HZ) // rs.BLOCK_FRAMES), steps)
        log(f"the song came in at second {second} (level {level:.3f})")
        if second != int(PANEL_LINES_S[1][0]):
            problems.append(f"the song came in at second {second}, not at the line's start ({PANEL_LINES_S[1][0]} s)")

    # The speed trainer: the time from one wrap to the next is the loop's
    # length at the tempo of that pass.
    trainer_wraps = wraps_between(left, steps, recorder.frame_of(trained), len(left), 8, 7)
    passes = [(b - a) / SAMPLE_RATE_HZ for a, b in zip(trainer_wraps, trainer_wraps[1:])]
    log("the speed trainer's passes last " + " ".join(f"{p:.3f}" for p in passes) + " s")
    loop_s = PANEL_LINES_S[1][1] - PANEL_LINES_S[1][0]
    if len(passes) < len(TRAINER_TEMPOS):
        problems.append(f"only {len(passes)} whole passes heard with the speed trainer on")
    for n, (heard, tempo) in enumerate(zip(passes, TRAINER_TEMPOS)):
        if abs(heard - loop_s / tempo) > PASS_TOLERANCE_S:
            problems.append(f"pass {n + 2} lasted {heard:.3f} s; at {tempo:.0%} the loop lasts {loop_s / tempo:.3f} s")
    finish(problems)


# The take: a song of short noise bursts at uneven times (so no burst can be
# mistaken for its neighbour), heard back through a room of its own.
TAKE_SONG_S = 14.0
TAKE_ROOM_MS = 60
TAKE_BURST_S = 0.02
TAKE_FIRST_BURST_S = 0.5
TAKE_GAPS_S = (0.41, 0.57, 0.37, 0.63, 0.47)
TAKE_RECORD_S = 6.0
# A loopback just loaded plays later at first and settles on its latency
# within a second or two (measured here: 112 ms, then 94 ms, for a room of 60).
TAKE_ROOM_SETTLE_S = 3.0
# Where a burst is found in the take against where the placement puts it.
# The round trip is measured to about half a millisecond; the rest is how
# exactly a take's first frame and the song frame heard then are known.
TAKE_TOLERANCE_MS = 5.0
CALIBRATE_KEY = "shift+m"


def take_song(folder):
    """Song 0: the accompaniment's two tracks hold the same bursts, the singers nothing.
    Returns the bursts' first frames, and the track."""
    make_song(folder, TAKE_SONG_S, {})
    frames = int(TAKE_SONG_S * SAMPLE_RATE_HZ)
    track = rs.array.array("h", bytes(2 * frames))
    noise = random.Random(7)
    bursts, at, k = [], TAKE_FIRST_BURST_S, 0
    while at + TAKE_BURST_S < TAKE_SONG_S - 0.5:
        first = int(at * SAMPLE_RATE_HZ)
        for i in range(int(TAKE_BURST_S * SAMPLE_RATE_HZ)):
            track[first + i] = int(noise.uniform(-0.5, 0.5) * 32767)
        bursts.append(first)
        at += TAKE_GAPS_S[k % len(TAKE_GAPS_S)]
        k += 1
    for t in (10, 11):
        rs.write_wav(os.path.join(folder, f"song_ame000{t:02d}.wav"), track)
    return bursts, track


def pactl(server, *args):
    return subprocess.run(["pactl", *args], env=server.tool_env(), check=True, capture_output=True, text=True,
                          timeout=30).stdout.strip()


def wait_for_file(folder, pattern, timeout_s):
    """The first file under `folder` whose name ends with `pattern`, waited for."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        for root, _, names in os.walk(folder):
            for name in sorted(names):
                if name.endswith(pattern):
                    return os.path.join(root, name)
        time.sleep(0.1)
    raise Failure(f"no {pattern} under {folder} after {timeout_s:.0f} s")


def decode_take(path):
    """The take's samples (mono floats) and the placement its comment carries."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format_tags=comment", "-of",
                            "default=nw=1:nk=1", path], check=True, capture_output=True, text=True, timeout=30)
    found = re.search(r"song_frame=(-?\d+) rate=(\d+)", probe.stdout)
    if not found:
        raise Failure(f"the take carries no placement: {probe.stdout.strip()!r}")
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-f", "s16le", "-ac", "1", "-ar",
                          str(SAMPLE_RATE_HZ), "-"], check=True, capture_output=True, timeout=60).stdout
    samples = array.array("h", raw)
    if sys.byteorder == "big":
        samples.byteswap()
    return [s / 32768 for s in samples], int(found.group(1)), int(found.group(2))


def take_residual_db(samples, song_frame, track):
    """The take less the song's bursts where the take says it lies, at the
    level that leaves least, against the take itself (dB); a figure for the
    benchmark table, not judged: white noise bursts leave all of themselves
    for a placement one frame off."""
    song = [track[song_frame + i] / 32767 if 0 <= song_frame + i < len(track) else 0.0 for i in range(len(samples))]
    cross = sum(a * b for a, b in zip(samples, song))
    power = sum(b * b for b in song)
    taken = sum(a * a for a in samples)
    if power == 0 or taken == 0:
        return 0.0
    left = taken - cross * cross / power
    return 10 * math.log10(max(left, 1e-12) / taken)


def check_take(kind, program, work):
    """The player's own output heard back through a room of TAKE_ROOM_MS:
    after the round trip is measured, a take recorded while the song plays
    holds each burst where its placement says the song had it."""
    data = os.path.join(work, "data")
    bursts, track = take_song(data)
    problems = []
    with song_player(kind, program, work, data) as (server, player):
        home = player.env["HOME"]
        pactl(server, "load-module", "module-null-sink", "sink_name=mic")
        pactl(server, "set-default-source", "mic.monitor")
        pactl(server, "load-module", "module-loopback", f"source={server.sink}.monitor", "sink=mic",
              f"latency_msec={TAKE_ROOM_MS}")
        press(player, "F2")
        time.sleep(TAKE_ROOM_SETTLE_S)
        press(player, CALIBRATE_KEY)
        stored = wait_for_file(home, "round-trips.txt", 30)
        with open(stored) as f:
            log("round trips kept: " + " | ".join(line.strip() for line in f))
        played = player.play()
        sleep_until(played + 0.6)
        press(player, "v")
        sleep_until(played + 1.6)
        press(player, "shift+v")
        sleep_until(played + 1.6 + TAKE_RECORD_S)
        press(player, "shift+v")
        take = wait_for_file(home, ".flac", 10)
        time.sleep(0.5)
    samples, song_frame, rate_hz = decode_take(take)
    if rate_hz != SAMPLE_RATE_HZ:
        raise Failure(f"the take is placed at {rate_hz} Hz, the song is at {SAMPLE_RATE_HZ} Hz")
    log(f"take: {len(samples) / SAMPLE_RATE_HZ:.2f} s from song frame {song_frame} "
        f"({song_frame / SAMPLE_RATE_HZ:.3f} s)")
    peak = max(map(abs, samples), default=0)
    if peak < 0.05:
        raise Failure(f"the take is silent (peak {peak:.4f}): the microphone did not hear the song")
    found = onsets(samples, 0, len(samples), level=peak / 4, quiet_frames=int(0.2 * SAMPLE_RATE_HZ))
    errors_ms = []
    for onset in found:
        at = song_frame + onset
        nearest = min(bursts, key=lambda b: abs(b - at))
        errors_ms.append((at - nearest) * 1000 / SAMPLE_RATE_HZ)
    log("each burst in the take against the song (ms): " + " ".join(f"{e:+.2f}" for e in errors_ms))
    log(f"what is left of the take with the song taken off, placed as it says: {take_residual_db(samples, song_frame, track):.1f} dB")
    if len(errors_ms) < 5:
        problems.append(f"only {len(errors_ms)} bursts found in the take")
    else:
        off_ms = median(errors_ms)
        if abs(off_ms) > TAKE_TOLERANCE_MS:
            problems.append(f"the take lies {off_ms:+.2f} ms off the song's time (within {TAKE_TOLERANCE_MS} ms asked)")
    finish(problems)


CHECKS = {"tones": (check_tones, False), "player": (check_player, True), "lost-server": (check_lost_server, True),
          "late-server": (check_late_server, True), "idle-stream": (check_idle_stream, True),
          "signals": (check_signals, True), "hung-server": (check_hung_server, True),
          "seek": (check_seek, True), "loop": (check_loop, True), "tempo": (check_tempo, True),
          "key": (check_key, True), "practice-panel": (check_practice_panel, True),
          "parts": (check_parts, True), "take": (check_take, True)}


def run_check(check, kind, program, work, pending):
    try:
        CHECKS[check][0](kind, program, work)
    except (Failure, player_mod.e2e.Failure, subprocess.SubprocessError, OSError) as failure:
        log(f"FAILED: {failure}")
        for name in sorted(os.listdir(work)):
            if name.startswith("player") and name.endswith(".log"):
                with open(os.path.join(work, name), errors="replace") as f:
                    print(f"--- {name} (last lines)\n" + "".join(f.readlines()[-15:]), flush=True)
        if pending and os.environ.get("LUMETTA_REALSOUND_STRICT") != "1":
            log("SKIPPED: this behaviour is still being built (LUMETTA_REALSOUND_STRICT=1 makes it count)")
            return SKIP
        return 1
    log("passed")
    return 0


def leave_on_signal(handler=None):
    """SIGTERM (a ctest timeout) and SIGINT unwind the check, so every server
    and program it started is stopped on the way out."""
    def unwind(signum, frame):
        if handler:
            handler()
        sys.exit(128 + signum)
    signal.signal(signal.SIGTERM, unwind)
    signal.signal(signal.SIGINT, unwind)


def main():
    args = sys.argv[1:]
    pending = "--pending" in args
    args = [a for a in args if a != "--pending"]
    inside = args[:1] == ["--inside"]
    if inside:
        args = args[1:]
    if len(args) != 4 or args[0] not in CHECKS or args[1] not in ("pulse", "pipewire"):
        print(__doc__, file=sys.stderr)
        return 2
    check, kind, program, work = args[0], args[1], os.path.abspath(args[2]), os.path.abspath(args[3])
    if inside:
        leave_on_signal()
        return run_check(check, kind, program, work, pending)
    # A server an earlier run could not stop (killed outright) goes first, by its recorded PIDs.
    if os.path.exists(os.path.join(work, "server", "pids")):
        subprocess.run([rs.SERVER_SCRIPT, "stop", os.path.join(work, "server")], check=False, timeout=60)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    needs_x = CHECKS[check][1]
    if not needs_x:
        leave_on_signal()
        return run_check(check, kind, program, work, pending)
    return player_mod.in_x_server(__file__, [check, kind, program, work] + (["--pending"] if pending else []),
                                  leave_on_signal)


if __name__ == "__main__":
    sys.exit(main())
