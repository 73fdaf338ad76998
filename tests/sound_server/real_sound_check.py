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

--pending marks a check of behaviour still being built: it passes when the
program already behaves, and otherwise is skipped (exit 77) with what went
wrong, unless LUMETTA_REALSOUND_STRICT=1.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

from realsound import (BLOCK_S, SAMPLE_RATE_HZ, TONE_HZ, Failure, Recorder, Server, block_count, check_channels,
                       close_gaps, dominant_step, log, make_song, sound_span, sounding_blocks, write_tone)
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


CHECKS = {"tones": (check_tones, False), "player": (check_player, True), "lost-server": (check_lost_server, True),
          "late-server": (check_late_server, True), "idle-stream": (check_idle_stream, True),
          "signals": (check_signals, True), "hung-server": (check_hung_server, True)}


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
