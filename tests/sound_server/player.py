"""The real lumetta-player in an X server, worked with real input (xdotool).

Reuses the end-to-end test's window helpers; the data folder is typed into
the first window's box rather than picked in the folder dialog, which the
end-to-end test already covers.
"""

import os
import shutil
import signal
import subprocess
import sys
import time

from realsound import E2E, log

sys.path.insert(0, os.path.abspath(E2E))
import end_to_end as e2e  # noqa: E402

FORM2_TEXT1 = (120, 480, 5295, 375)
NOTICE_FIND_S = 2.0  # a message box seen a moment ago is found again well within this


class Player:
    def __init__(self, program, work, env):
        self.program = program
        self.work = work
        env = dict(env)
        env["QT_QPA_PLATFORM"] = "xcb"
        self.env = env
        self.process = None
        self.form1 = None
        self.messages = []  # when each message box was seen (monotonic)

    def start(self, log_name="player.log", args=()):
        self.log_path = os.path.join(self.work, log_name)
        with open(self.log_path, "w") as player_log:
            self.process = subprocess.Popen([self.program, *args], cwd=self.work, env=self.env, stdout=player_log,
                                            stderr=subprocess.STDOUT)
        return self

    def open_song(self, data_folder=None):
        """Types the data folder (none: the command line gave it), OK, chooses
        song 0 and waits until Play is enabled."""
        # The lyrics are read from the working directory.
        with open(os.path.join(self.work, "song_ame.txt"), "w", encoding="utf-8", newline="") as lyrics:
            lyrics.write("テストの歌\r\nラララ\r\n")
        form2 = e2e.Window(e2e.DATA_FOLDER_CAPTION, e2e.FORM2_WIDTH_TWIPS)
        if data_folder is not None:
            form2.click(FORM2_TEXT1)
            e2e.run("xdotool", "type", "--delay", "10", data_folder)
            time.sleep(e2e.SETTLE_S)
        form2.click(e2e.FORM2_OK)
        # With no sound output the program says so in a message box first.
        e2e.wait_for(lambda: self.attend() or e2e.window_visible(e2e.PLAYER_CAPTION), e2e.WINDOW_TIMEOUT_S,
                     "no player window", poll_s=0.1)
        form1 = e2e.Window(e2e.PLAYER_CAPTION, e2e.FORM1_WIDTH_TWIPS)
        e2e.wait_gone(e2e.DATA_FOLDER_CAPTION)
        self.play_rect = form1.pixels(e2e.FORM1_PLAY)
        self.play_disabled = e2e.steady_look(self.play_rect)
        below_list = form1.pixels(e2e.SINGER_HEADINGS)
        before_popup = e2e.steady_look(below_list)
        form1.click(e2e.FORM1_COMBO, dx_px=e2e.FORM1_COMBO[2] * form1.pixels_per_twip - 8)
        e2e.wait_for(lambda: e2e.look(*below_list) != before_popup, e2e.WINDOW_TIMEOUT_S,
                     "the song list did not open")
        time.sleep(e2e.SETTLE_S)
        e2e.run("xdotool", "key", "Home", "Return")
        e2e.wait_for(self.play_enabled, e2e.LOAD_TIMEOUT_S, "Play was not enabled after choosing the song")
        e2e.steady_look(self.play_rect)
        self.form1 = form1
        log("song loaded: Play enabled")
        return form1

    def attend(self):
        """Answers a message box if one is open, as a user would (OK); returns False."""
        if e2e.window_visible(e2e.MESSAGE_CAPTION):
            self.messages.append(time.monotonic())
            try:
                # It was there a moment ago: if it cannot be found at once, the
                # player took it back, and waiting the full window timeout
                # would push the song's end past what the check measures.
                box = e2e.Window(e2e.MESSAGE_CAPTION, timeout=NOTICE_FIND_S)
                box.hover()
                e2e.run("xdotool", "key", "Return")
                e2e.wait_gone(e2e.MESSAGE_CAPTION)
                log(f"message box {len(self.messages)} answered")
            except (subprocess.CalledProcessError, e2e.Failure):
                # A notice the player took back itself (its sound returned)
                # may go before it is found again, or before it is answered.
                if e2e.window_visible(e2e.MESSAGE_CAPTION):
                    raise
                log(f"message box {len(self.messages)} closed by the player")
                # The pointer never left the player window: moving it to
                # where it already is would wait for a move that never comes.
                return False
            if self.form1 is not None:
                self.form1.hover()
        return False

    def play_enabled(self):
        return e2e.look(*self.play_rect) != self.play_disabled

    def singer(self, t, position):
        """Checks singer t and puts it left (0), centre (1) or right (2)."""
        self.form1.click(e2e.singer_check(t), dx_px=8)
        self.form1.click(e2e.stage_button(t, position), dx_px=8)

    def play(self):
        """Clicks Play; returns when the click was done. The click itself fell
        somewhere in self.played_between."""
        before = time.monotonic()
        self.form1.click(e2e.FORM1_PLAY)
        played = time.monotonic()
        self.played_between = (before, played)
        # The pointer stays over the window, so the digit keys reach it.
        self.form1.hover()
        return played

    def wait_end(self, timeout_s):
        """Waits until Play is enabled again (the song ended). Each look at the
        button takes a screenshot, which on a busy machine takes a good part of
        a second: Play was enabled somewhere in self.ended_between, after the
        last look that began with the song still playing and before the first
        that saw it over had finished."""
        still_playing_at = [self.played_between[0]]

        def over():
            self.attend()
            looking = time.monotonic()
            if self.play_enabled():
                return True
            still_playing_at[0] = looking
            return False

        time.sleep(0.3)
        e2e.wait_for(over, timeout_s, "the song did not end by itself", poll_s=0.02)
        self.ended_between = (still_playing_at[0], time.monotonic())

    def song_length_s(self):
        """The shortest and longest the song may have lasted from the Play
        click to Play enabled again, given when each was seen."""
        return (self.ended_between[0] - self.played_between[1], self.ended_between[1] - self.played_between[0])

    def key(self, name):
        e2e.run("xdotool", "key", name)

    def close(self):
        if self.form1 is not None:
            e2e.close_window(self.form1.id)
        e2e.expect_exit_0(self.process, "closing the player window")

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def tail_log(self, lines=20):
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except (OSError, AttributeError):
            return ""

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None and self.process is not None and self.process.poll() is None:
            # What the screen showed when it went wrong, before the window goes.
            subprocess.run(["import", "-window", "root", os.path.join(self.work, "failure.png")], timeout=30,
                           check=False)
        self.kill()


def in_x_server(script, args, on_signal=None):
    """Runs `script --inside args...` in a fresh X server of its own; returns its exit status.
    on_signal(handler) installs handler for SIGTERM/SIGINT: it passes the
    signal on to everything started here, so the inside unwinds too."""
    missing = [tool for tool in ("xvfb-run", "xdotool", "import", "parec", "pactl") if not shutil.which(tool)]
    if missing:
        print(f"missing {', '.join(missing)} (deps/install installs them)", file=sys.stderr)
        return 1
    # -noreset: the checks start one player after another, and an X server
    # that resets when its last client leaves refuses the next for a moment.
    process = subprocess.Popen(["xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -noreset", sys.executable,
                                os.path.abspath(script), "--inside", *args], start_new_session=True)

    def pass_on():
        # No waiting here: the handler runs inside process.wait() below, which
        # holds the lock a second wait would need. The inside unwinds by itself.
        try:
            os.killpg(process.pid, signal.SIGTERM)
        except OSError:
            pass

    if on_signal:
        on_signal(pass_on)
    return process.wait()

