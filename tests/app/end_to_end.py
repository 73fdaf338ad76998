#!/usr/bin/env python3
"""The whole program, end to end, the way a user drives it.

Starts the built lumetta-player in a virtual X server with SDL's disk output
capturing the sound, and works it with real X input (xdotool): OK with an
empty box, browse, pick the data folder in the folder dialog, OK, choose the
song, check two singers and put one left and one right, Play, and let the
song end by itself; then close the player window. Screenshots of every step
go to the work folder.

Afterwards the capture must hold the left accompaniment and the left singer
in the left channel only, the right accompaniment and the right singer in the
right channel only, nothing of the eight unchecked singers, and the sound
must stop by itself at the song's length.

Every track of the fixture song is a pure tone of its own frequency, so a
single-frequency DFT per channel tells who is heard where.

usage: end_to_end.py PLAYER WORK_FOLDER
"""

import array
import ctypes
import math
import os
import shutil
import subprocess
import sys
import time
import wave

SAMPLE_RATE_HZ = 44100  # the fixture's rate and the mixer's output rate: no resampling
SONG_SECONDS = 2.5
TRACK_COUNT = 12
TONE_AMPLITUDE = 0.2  # twelve of them still sum below full scale
# Tones 150 Hz apart: far enough that a Hann-windowed DFT over two seconds
# sees no trace of one in the bin of another.
TONE_HZ = [400 + 150 * t for t in range(TRACK_COUNT)]
LEFT_SINGER = 0
RIGHT_SINGER = 1
ACCOMPANIMENT_LEFT = 10
ACCOMPANIMENT_RIGHT = 11

# Window captions, and the layouts in twips (1/1440 inch) of what is clicked.
DATA_FOLDER_CAPTION = "Select Path"
FOLDER_DIALOG_CAPTION = "SongWavデータ先"
MESSAGE_CAPTION = "LumettaMusicPlayer"
PLAYER_CAPTION = "Lumetta Music Player Ver 0.01"
FORM2_WIDTH_TWIPS = 5535
FORM1_WIDTH_TWIPS = 10095
FORM2_BROWSE = (120, 960, 1575, 495)
FORM2_OK = (3960, 960, 1455, 495)
FORM1_COMBO = (120, 360, 2535, 300)
FORM1_PLAY = (120, 1200, 1095, 735)
SINGER_HEADINGS = (1440, 840, 3015, 255)  # the two headings just below the song list


def singer_frame(t):
    return (1320, 1080 + 600 * t)


def singer_check(t):
    left, top = singer_frame(t)
    return (left + 120, top + 240, 1095, 255)


def stage_button(t, position):  # position 0 left, 1 centre, 2 right
    left, top = singer_frame(t)
    return (left + 1320 + 600 * position, top + 240, 615, 255)


# Timeouts, generous: the machines running this are slow and shared.
WINDOW_TIMEOUT_S = 30
LOAD_TIMEOUT_S = 30
EXIT_TIMEOUT_S = 20
SETTLE_S = 0.5  # lets a window draw and take input after it appears

# Levels in the capture: a tone counts as heard above a third of its level
# and as absent below 1/300 of it (-50 dB); pan and mute put it at -100 dB.
HEARD = TONE_AMPLITUDE / 3
ABSENT = TONE_AMPLITUDE / 300
SILENCE = 1e-4  # a sample this small is silence (16-bit steps are 3e-5)
ENDING_TOLERANCE_S = 0.05  # a fade at start and stop takes a few milliseconds


class Failure(Exception):
    pass


def log(text):
    print(f"[{time.monotonic() - START:6.2f} s] {text}", flush=True)


START = time.monotonic()


# ---- the fixture ----

def write_tone(path, hz, seconds):
    frames = int(seconds * SAMPLE_RATE_HZ)
    step = 2 * math.pi * hz / SAMPLE_RATE_HZ
    peak = TONE_AMPLITUDE * 32767
    samples = array.array("h", (int(round(peak * math.sin(step * i))) for i in range(frames)))
    if sys.byteorder == "big":
        samples.byteswap()
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(SAMPLE_RATE_HZ)
        out.writeframes(samples.tobytes())


def make_data_folder(folder):
    """Song 0 ("song_ame"), track t a tone of TONE_HZ[t]; its track 1 is the probe file."""
    os.makedirs(folder)
    for t in range(TRACK_COUNT):
        write_tone(os.path.join(folder, f"song_ame000{t:02d}.wav"), TONE_HZ[t], SONG_SECONDS)


# ---- X: windows, input, screenshots ----

def run(*command, timeout=WINDOW_TIMEOUT_S):
    return subprocess.run(command, check=True, capture_output=True, text=True, timeout=timeout).stdout


def find_window(caption, timeout=WINDOW_TIMEOUT_S):
    """The visible window with this exact caption, waiting until it appears."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{caption}$"],
                               capture_output=True, text=True).stdout.split()
        if found:
            time.sleep(SETTLE_S)
            return int(found[-1])
        time.sleep(0.1)
    raise Failure(f'no window "{caption}" within {timeout} s')


def window_visible(caption):
    return bool(subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{caption}$"],
                               capture_output=True, text=True).stdout.split())


def wait_gone(caption, timeout=WINDOW_TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not window_visible(caption):
            return
        time.sleep(0.1)
    raise Failure(f'window "{caption}" still open after {timeout} s')


class Window:
    """A window found by caption, with twips placed at the DPI its width shows."""

    def __init__(self, caption, width_twips=None, timeout=WINDOW_TIMEOUT_S):
        self.caption = caption
        self.id = find_window(caption, timeout)
        geometry = dict(line.split("=", 1) for line in run("xdotool", "getwindowgeometry", "--shell", str(self.id)).split())
        self.x, self.y = int(geometry["X"]), int(geometry["Y"])
        self.width, self.height = int(geometry["WIDTH"]), int(geometry["HEIGHT"])
        self.pixels_per_twip = self.width / width_twips if width_twips else None

    def point(self, rect, dx_px=None):
        """A point of a control: its centre, or dx_px from its left edge."""
        left, top, width, height = rect
        x = left * self.pixels_per_twip + (width * self.pixels_per_twip / 2 if dx_px is None else dx_px)
        y = (top + height / 2) * self.pixels_per_twip
        return self.x + round(x), self.y + round(y)

    def pixels(self, rect):
        left, top, width, height = (round(v * self.pixels_per_twip) for v in rect)
        return self.x + left, self.y + top, width, height

    def hover(self):
        """Puts the pointer in the middle of the window: with no window manager, keys go where the pointer is."""
        run("xdotool", "mousemove", "--sync", str(self.x + self.width // 2), str(self.y + self.height // 2))

    def click(self, rect, dx_px=None):
        x, y = self.point(rect, dx_px)
        run("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")


def look(x, y, width, height):
    """The pixels of a screen rectangle: enough to tell an enabled button from a disabled one."""
    return subprocess.run(["import", "-window", "root", "-crop", f"{width}x{height}+{x}+{y}", "-depth", "8", "rgb:-"],
                          check=True, capture_output=True, timeout=WINDOW_TIMEOUT_S).stdout


def steady_look(rect, timeout=WINDOW_TIMEOUT_S):
    """The look of a rectangle once it has stopped changing (the window has drawn it)."""
    deadline = time.monotonic() + timeout
    previous = look(*rect)
    while time.monotonic() < deadline:
        time.sleep(0.2)
        current = look(*rect)
        if current == previous:
            return current
        previous = current
    raise Failure(f"the screen at {rect} kept changing for {timeout} s")


def wait_for(condition, timeout, what, poll_s=0.05):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise Failure(f"{what} within {timeout} s")
        time.sleep(poll_s)


def screenshot(work, name):
    path = os.path.join(work, f"{name}.png")
    run("import", "-window", "root", path)
    log(f"screenshot {path}")


def close_window(window_id):
    """Asks a window to close, as its close box does (WM_DELETE_WINDOW); there is no window manager here."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    display = x11.XOpenDisplay(None)
    if not display:
        raise Failure("cannot open the X display")
    event = Event()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window_id
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


# ---- the capture ----

def read_capture(path):
    """SDL's disk output: float32 stereo, interleaved, native byte order."""
    samples = array.array("f")
    with open(path, "rb") as capture:
        samples.frombytes(capture.read())
    return samples[0::2], samples[1::2]


def tone_level(channel, start, count, hz):
    """The amplitude of a sine of `hz` in channel[start:start+count] (Hann-windowed Goertzel)."""
    coefficient = 2 * math.cos(2 * math.pi * hz / SAMPLE_RATE_HZ)
    s1 = s2 = 0.0
    window_sum = 0.0
    for i in range(count):
        w = 0.5 - 0.5 * math.cos(2 * math.pi * i / (count - 1))
        window_sum += w
        s0 = channel[start + i] * w + coefficient * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / window_sum


def analyse(capture_path):
    left, right = read_capture(capture_path)
    frames = len(left)
    log(f"capture: {frames} frames ({frames / SAMPLE_RATE_HZ:.2f} s)")
    loud = [i for i in range(frames) if abs(left[i]) > SILENCE or abs(right[i]) > SILENCE]
    if not loud:
        raise Failure("the capture is silent")
    onset, last = loud[0], loud[-1]
    heard_s = (last + 1 - onset) / SAMPLE_RATE_HZ
    after_s = (frames - 1 - last) / SAMPLE_RATE_HZ
    log(f"sound from {onset / SAMPLE_RATE_HZ:.3f} s for {heard_s:.3f} s, then {after_s:.2f} s of silence")
    problems = []
    if abs(heard_s - SONG_SECONDS) > ENDING_TOLERANCE_S:
        problems.append(f"sound lasted {heard_s:.3f} s, the song is {SONG_SECONDS} s")
    if after_s < 0.5:
        problems.append(f"only {after_s:.2f} s of silence after the sound: the song did not stop by itself")

    # The steady middle of the song, clear of the fades at both ends.
    margin = int(0.25 * SAMPLE_RATE_HZ)
    start, count = onset + margin, (last - onset) - 2 * margin
    expected = {t: (False, False) for t in range(TRACK_COUNT)}  # (in left, in right)
    expected[ACCOMPANIMENT_LEFT] = (True, False)
    expected[ACCOMPANIMENT_RIGHT] = (False, True)
    expected[LEFT_SINGER] = (True, False)
    expected[RIGHT_SINGER] = (False, True)
    for t in range(TRACK_COUNT):
        levels = (tone_level(left, start, count, TONE_HZ[t]), tone_level(right, start, count, TONE_HZ[t]))
        log(f"track {t:2d} ({TONE_HZ[t]:4d} Hz): left {levels[0]:.6f}  right {levels[1]:.6f}")
        for channel, level, wanted in zip(("left", "right"), levels, expected[t]):
            if wanted and level < HEARD:
                problems.append(f"track {t} not heard in the {channel} channel ({level:.6f})")
            if not wanted and level > ABSENT:
                problems.append(f"track {t} heard in the {channel} channel ({level:.6f})")
    if problems:
        raise Failure("; ".join(problems))


# ---- the user's session ----

def start_player(player, work, env, log_name):
    with open(os.path.join(work, log_name), "w") as player_log:
        return subprocess.Popen([player], cwd=work, env=env, stdout=player_log, stderr=subprocess.STDOUT)


def expect_exit_0(process, what):
    try:
        status = process.wait(timeout=EXIT_TIMEOUT_S)
    except subprocess.TimeoutExpired:
        raise Failure(f"the player still runs {EXIT_TIMEOUT_S} s after {what}")
    log(f"player exited with {status} after {what}")
    if status != 0:
        raise Failure(f"the player exited with {status} after {what}")


def close_data_folder_window(player, work, env):
    """Closing the first window with its close box ends the program."""
    process = start_player(player, work, env, "player-closed-at-start.log")
    try:
        close_window(Window(DATA_FOLDER_CAPTION, FORM2_WIDTH_TWIPS).id)
        expect_exit_0(process, "closing the data folder window")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def drive(player, work):
    data = os.path.join(work, "data")
    make_data_folder(data)
    # The lyrics are read from the working directory.
    with open(os.path.join(work, "song_ame.txt"), "w", encoding="utf-8", newline="") as lyrics:
        lyrics.write("テストの歌\r\nラララ\r\n")
    capture = os.path.join(work, "out.raw")
    log("fixture written")

    env = dict(os.environ)
    env.update(SDL_AUDIODRIVER="disk", SDL_DISKAUDIOFILE=capture, QT_QPA_PLATFORM="xcb")
    # The folder the player remembers goes here, not into the user's settings.
    env.update(XDG_CONFIG_HOME=os.path.join(work, "config"))
    close_data_folder_window(player, work, env)

    process = start_player(player, work, env, "player.log")
    try:
        form2 = Window(DATA_FOLDER_CAPTION, FORM2_WIDTH_TWIPS)
        log(f"data folder window {form2.width}x{form2.height} at {form2.x},{form2.y}")
        screenshot(work, "01-data-folder-window")

        # OK with an empty box: the first message, and the window stays.
        form2.click(FORM2_OK)
        box = Window(MESSAGE_CAPTION)
        box.hover()
        screenshot(work, "02-message-no-path")
        run("xdotool", "key", "Return")
        wait_gone(MESSAGE_CAPTION)
        if not window_visible(DATA_FOLDER_CAPTION):
            raise Failure("the data folder window closed after the empty-box message")

        # Browse: type the folder into the dialog and accept it.
        form2.click(FORM2_BROWSE)
        Window(FOLDER_DIALOG_CAPTION).hover()
        screenshot(work, "03-folder-dialog")
        run("xdotool", "type", "--delay", "20", data)
        time.sleep(SETTLE_S)
        run("xdotool", "key", "Return")
        wait_gone(FOLDER_DIALOG_CAPTION)
        time.sleep(SETTLE_S)
        screenshot(work, "04-data-folder-chosen")

        form2.click(FORM2_OK)
        form1 = Window(PLAYER_CAPTION, FORM1_WIDTH_TWIPS)
        log(f"player window {form1.width}x{form1.height} at {form1.x},{form1.y}")
        wait_gone(DATA_FOLDER_CAPTION)
        play = form1.pixels(FORM1_PLAY)
        play_disabled = steady_look(play)  # no song yet: Play is disabled
        screenshot(work, "05-player-window")

        # The song list: open it with its arrow (its popup covers the rows
        # below), then take the first song with the keyboard.
        below_list = form1.pixels(SINGER_HEADINGS)
        before_popup = steady_look(below_list)
        form1.click(FORM1_COMBO, dx_px=FORM1_COMBO[2] * form1.pixels_per_twip - 8)
        wait_for(lambda: look(*below_list) != before_popup, WINDOW_TIMEOUT_S, "the song list did not open")
        time.sleep(SETTLE_S)
        screenshot(work, "06-song-list")
        run("xdotool", "key", "Home", "Return")
        wait_for(lambda: look(*play) != play_disabled, LOAD_TIMEOUT_S, "Play was not enabled after choosing the song")
        steady_look(play)
        log("song loaded: Play enabled")

        # Two singers: one on the left, one on the right. The boxes are
        # clicked on their indicators, near their left edge.
        form1.click(singer_check(LEFT_SINGER), dx_px=8)
        form1.click(singer_check(RIGHT_SINGER), dx_px=8)
        form1.click(stage_button(LEFT_SINGER, 0), dx_px=8)
        form1.click(stage_button(RIGHT_SINGER, 2), dx_px=8)
        time.sleep(SETTLE_S)
        screenshot(work, "07-singers-chosen")

        form1.click(FORM1_PLAY)
        played = time.monotonic()
        time.sleep(SONG_SECONDS / 2)
        screenshot(work, "08-playing")
        if look(*play) != play_disabled:
            raise Failure("Play still enabled while playing")
        wait_for(lambda: look(*play) != play_disabled, SONG_SECONDS + LOAD_TIMEOUT_S, "the song did not end by itself")
        log(f"Play enabled again {time.monotonic() - played:.2f} s after Play (song {SONG_SECONDS} s)")
        time.sleep(1.0)  # silence after the end, for the capture
        screenshot(work, "09-song-ended")

        close_window(form1.id)
        expect_exit_0(process, "closing the player window")
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    analyse(capture)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--inside":
        player, work = sys.argv[2], sys.argv[3]
        try:
            drive(player, work)
        except (Failure, subprocess.SubprocessError) as failure:
            log(f"FAILED: {failure}")
            for name in ("player-closed-at-start.log", "player.log"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    with open(path, errors="replace") as player_log:
                        print(f"--- {name} (last lines)\n" + "".join(player_log.readlines()[-20:]), flush=True)
            try:
                screenshot(work, "99-failure")
            except Exception:
                pass
            return 1
        log("passed")
        return 0
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    player, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    missing = [tool for tool in ("xvfb-run", "xdotool", "import") if not shutil.which(tool)]
    if missing:
        print(f"end_to_end: missing {', '.join(missing)} (deps/install installs them)", file=sys.stderr)
        return 1
    # A fresh X server of our own, whatever display the caller has.
    return subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset",
                           sys.executable, os.path.abspath(__file__), "--inside", player, work]).returncode


if __name__ == "__main__":
    sys.exit(main())
