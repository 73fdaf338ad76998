"""The checks a11y_session.py runs, one function each, given the session.

Everything is found by what assistive software sees: a window by its title,
a control by its role and accessible name; every step is an accessible
action or, in the keyboard road, a key.
"""

import re
import subprocess
import time

import pyatspi
from gi.repository import GLib

from a11y_session import Failure, log, wait_for

APP_NAME = "lumetta-player"
DATA_FOLDER_TITLE = "Select Path"
PLAYER_TITLE = "Lumetta Music Player Ver 0.01"
TIMEOUT_S = 30

# ---- the tree ----


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None and app.name == APP_NAME:
            return app
    return None


def windows():
    app = application()
    if app is None:
        return []
    return [app.getChildAtIndex(i) for i in range(app.childCount)]


def window(title, timeout=TIMEOUT_S):
    """The showing window with this title, once it is there."""
    def found():
        for w in windows():
            if w is not None and w.name == title and w.getState().contains(pyatspi.STATE_SHOWING):
                return w
        return None
    return wait_for(found, timeout, f'no window "{title}" on the accessibility bus')


def window_gone(title, timeout=TIMEOUT_S):
    wait_for(lambda: not any(w is not None and w.name == title and w.getState().contains(pyatspi.STATE_SHOWING)
                             for w in windows()),
             timeout, f'window "{title}" still showing')


def nodes(root):
    """Every node below root, depth first, in the tree's order."""
    out = []

    def walk(node):
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None:
                continue
            out.append(child)
            walk(child)
    walk(root)
    return out


def find(root, role, name=None, timeout=TIMEOUT_S):
    """The first showing node of this role (and name) below root."""
    def found():
        for node in nodes(root):
            if node.getRoleName() == role and (name is None or node.name == name):
                return node
        return None
    return wait_for(found, timeout, f'no {role} "{name}" in "{root.name}"')


def state(node, which):
    return node.getState().contains(which)


def actions(node):
    try:
        action = node.queryAction()
    except NotImplementedError:
        return []
    return [action.getName(i) for i in range(action.nActions)]


def act(node, name):
    """Does the named action of a node, as assistive software does."""
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == name:
            log(f'{name} on {node.getRoleName()} "{node.name}"')
            action.doAction(i)
            return
    raise Failure(f'{node.getRoleName()} "{node.name}" has no action {name} (it has {actions(node)})')


class Listener:
    """What a screen reader hears: the focus moving, and the names and
    descriptions changing, as the bus tells them (its events)."""

    KINDS = ("focus:", "object:property-change:accessible-description", "object:property-change:accessible-name",
             "object:state-changed:showing")

    def __init__(self):
        self.heard = []  # (kind, role, name, description)
        pyatspi.Registry.registerEventListener(self.on_event, *self.KINDS)
        # The program learns of a new listener from the registry's signal.
        self.pump()

    def on_event(self, event):
        try:
            source = event.source
            self.heard.append((event.type, source.getRoleName(), source.name, source.description))
        except Exception as error:  # a node gone meanwhile
            self.heard.append((event.type, "?", "?", f"(unreadable: {error})"))

    def pump(self, seconds=0.2):
        """Lets the events that have come in be heard."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while True:
            while context.pending():
                context.iteration(False)
            if time.monotonic() >= deadline:
                return
            time.sleep(0.02)

    def mark(self):
        """Where "from now on" starts: events are also taken in during any call on the bus."""
        return len(self.heard)

    def wait_heard(self, what, match, since, timeout=TIMEOUT_S):
        """The first event heard since the mark for which match(kind, role, name, description) holds."""
        start = since

        def found():
            self.pump(0)
            return next((h for h in self.heard[start:] if match(*h)), None)
        try:
            heard = wait_for(found, timeout, "")
        except Failure:
            for kind, role, name, description in self.heard[start:][-12:]:
                log(f'  heard before: {kind} on {role} "{name}": "{description}"')
            raise Failure(f"a listener did not hear {what} within {timeout} s "
                          f"({len(self.heard) - start} events heard meanwhile, the last listed above)")
        log(f'  heard: {heard[0]} on {heard[1]} "{heard[2]}": "{heard[3]}"')
        return heard

    def wait_told(self, text_part, since, timeout=TIMEOUT_S):
        """Waits for a description telling text_part (what an announcement changes)."""
        return self.wait_heard(f'"{text_part}"', lambda kind, role, name, description:
                               kind.endswith("accessible-description") and text_part in (description or ""),
                               since, timeout)


def describe(node):
    states = [pyatspi.stateToString(s) for s in node.getState().getStates()]
    return (f'{node.getRoleName()} "{node.name}" desc="{node.description}" actions={actions(node)} '
            f'states={",".join(states)}')


# ---- what the windows show: their captions, which the names must match ----

FOLDER_LABEL = "Songデータ(WAV)のあるPathを指定して下さい。"
SONG_LIST = "選曲ファイル"
LYRICS = "歌詞データ(サンプル)"
PLAY = "再生"
STOP = "停止"
SAVE_ACTION = "ミックスを保存..."
SAVE_DIALOG_TITLE = "ミックスを保存"
STAGE_CAPTIONS = ("左", "中", "右")
SINGERS = ("琴音", "ゆかり", "みどり", "凛花", "詩乃", "結衣", "晴奈", "蓮", "彩葉", "瑠璃")
ACCOMPANIMENT = ("伴奏(左)", "伴奏(右)")
# What a person acts on; each must be named.
CONTROL_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "password text",
                 "slider", "spin button", "scroll bar", "list item", "menu item"}
AUDITED_ROLES = {"push button", "toggle button", "check box", "radio button", "combo box", "text", "slider",
                 "spin button"}
POSITION = re.compile(r"^(CurrentPosition|EndPosition) (\d+)$")


def showing(node):
    return state(node, pyatspi.STATE_SHOWING)


def parent_role(node):
    parent = node.parent
    return parent.getRoleName() if parent is not None else ""


def position(player, which):
    """The number a position label reads (its accessible name is "which N")."""
    for node in nodes(player):
        if node.getRoleName() == "label":
            match = POSITION.match(node.name or "")
            if match and match.group(1) == which:
                return int(match.group(2))
    raise Failure(f'no label named "{which} N" in the player window')


def labelled_by(node):
    """The names of the labels that name a node (a label's buddy on the bus)."""
    names = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY:
            names += [relation.getTarget(i).name for i in range(relation.getNTargets())]
    return names


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


# ---- the audit ----


def audit_window(w):
    """Problems with the names of one window's controls, as readable lines."""
    problems = []
    controls = [n for n in nodes(w) if n.getRoleName() in AUDITED_ROLES and showing(n)]
    if not controls:
        problems.append(f'"{w.name}": no controls on the bus')
    names = {}
    for node in controls:
        name = (node.name or "").strip()
        where = f'"{w.name}": {node.getRoleName()}'
        if not name:
            problems.append(f"{where} without a name (description \"{node.description}\")")
            continue
        # A combo box's own edit field carries the combo box's name.
        if node.getRoleName() == "text" and parent_role(node) == "combo box":
            if name != node.parent.name:
                problems.append(f'{where} "{name}" in combo box "{node.parent.name}" reads another name')
            continue
        names.setdefault(name, []).append(node.getRoleName())
    for name, roles in names.items():
        if len(roles) > 1:
            problems.append(f'"{w.name}": {len(roles)} controls share the name "{name}" ({", ".join(roles)})')
    return problems


def audit_singer_rows(player):
    """Each singer's row: a group named after the singer, its stage buttons naming the singer."""
    problems = []
    rows = [n for n in nodes(player) if n.getRoleName() in ("panel", "grouping")
            and any(c.getRoleName() == "radio button" for c in nodes(n))]
    if len(rows) != len(SINGERS):
        problems.append(f"{len(rows)} groups hold stage buttons, not {len(SINGERS)}")
    for row, singer in zip(rows, SINGERS):
        boxes = [n.name for n in nodes(row) if n.getRoleName() == "check box"]
        stage = [n.name for n in nodes(row) if n.getRoleName() == "radio button"]
        wanted_stage = [f"{singer} {caption}" for caption in STAGE_CAPTIONS]
        for what, got, wanted in (("group", row.name, singer), ("check box", boxes, [singer]),
                                  ("stage buttons", stage, wanted_stage)):
            if got != wanted:
                problems.append(f"singer {singer}: {what} read {got!r}, want {wanted!r}")
    return problems


def audit_descriptions(player):
    """The descriptions tell the keys, as the tooltips do."""
    wanted = [("push button", PLAY, "Space"), ("push button", STOP, "Space")]
    wanted += [("check box", singer, f"({(k + 1) % 10} キー)") for k, singer in enumerate(SINGERS)]
    problems = []
    for role, name, key in wanted:
        node = find(player, role, name, timeout=0)
        if key not in (node.description or ""):
            problems.append(f'{role} "{name}": description "{node.description}" does not tell "{key}"')
    return problems


def audit(session):
    """Every control of every window named, once per window; the rows and stage
    buttons name their singer; the positions read with their value; the notice
    about the sound output is an alert whose button closes it."""
    # A sound driver that does not exist: the player tells of the missing output.
    session.start_player({"SDL_AUDIODRIVER": "lumetta-no-such-driver"})
    folder_window = window(DATA_FOLDER_TITLE)
    problems = audit_window(folder_window)
    boxes = [n for n in nodes(folder_window) if n.getRoleName() == "text"]
    if [b.name for b in boxes] != [FOLDER_LABEL] or labelled_by(boxes[0]) != [FOLDER_LABEL]:
        problems.append(f'"{folder_window.name}": the folder box reads {[b.name for b in boxes]!r}, '
                        f'want it named and labelled by "{FOLDER_LABEL}"')
    act(find(folder_window, "push button", "OK"), "Press")
    player = window(PLAYER_TITLE)

    # The notice: an alert, its OK button pressed through its action.
    notice = wait_for(lambda: next((w for w in windows() if w is not None and w.getRoleName() == "alert"
                                    and showing(w)), None), TIMEOUT_S, "no alert about the sound output")
    log(f'alert "{notice.name}": {[n.name for n in nodes(notice) if n.getRoleName() == "label"]}')
    problems += audit_window(notice)
    act(find(notice, "push button", "OK", timeout=5), "Press")
    wait_for(lambda: not any(w is not None and w.getRoleName() == "alert" and showing(w) for w in windows()),
             TIMEOUT_S, "the alert still showing after OK")

    problems += audit_window(player)
    problems += audit_singer_rows(player)
    problems += audit_descriptions(player)
    for which in ("CurrentPosition", "EndPosition"):
        try:
            position(player, which)
        except Failure as failure:
            problems.append(str(failure))
    for role, name in [("text", LYRICS), ("push button", PLAY), ("push button", STOP)] + \
            [("check box", a) for a in ACCOMPANIMENT]:
        try:
            find(player, role, name, timeout=0)
        except Failure as failure:
            problems.append(str(failure))
    # The labels beside the song list and the lyrics name them. (On Linux a
    # combo box's name is its text once a song is chosen; the label stays
    # its label.)
    for w, role, label in ((player, "combo box", SONG_LIST), (player, "text", LYRICS)):
        controls = [n for n in nodes(w) if n.getRoleName() == role and n.name in (label, "")]
        if not controls or label not in labelled_by(controls[0]):
            problems.append(f'"{w.name}": no {role} labelled by "{label}"')
    # The window offers the save as an action of its own: no button shows it.
    if SAVE_ACTION not in actions(player):
        problems.append(f'the player window has no action "{SAVE_ACTION}" (it has {actions(player)})')
    for problem in problems:
        log(f"audit: {problem}")
    if problems:
        raise Failure(f"{len(problems)} audit problems (listed above)")
    log(f"{len(nodes(player))} nodes in the player window: all named")


# ---- the road through actions ----


def choose_first_song(player):
    """Chooses the list's first song by its item's action, as voice control does; returns its title."""
    combo = find(player, "combo box")
    item = find(combo, "list item")
    title = item.name
    act(item, "Toggle")
    return title


def wait_loaded(player, title):
    play = find(player, "push button", PLAY)
    wait_for(lambda: position(player, "EndPosition") > 0 and state(play, pyatspi.STATE_ENABLED),
             TIMEOUT_S, f'"{title}" not loaded (EndPosition 0 or Play disabled)')
    log(f'"{title}" loaded: EndPosition {position(player, "EndPosition")}')


def actions_road(session):
    """OK, a song, a singer switched on and placed, Play, Stop, the save dialog
    opened and cancelled: each step an accessible action, nothing else."""
    # Listening before the program starts: it reads the listeners' wishes
    # when it joins the bus.
    listener = Listener()
    session.start_player()
    folder_window = window(DATA_FOLDER_TITLE)
    box = find(folder_window, "text", FOLDER_LABEL)
    if text_of(box) != session.data:
        raise Failure(f'the folder box reads "{text_of(box)}", not "{session.data}"')
    act(find(folder_window, "push button", "OK"), "Press")
    player = window(PLAYER_TITLE)
    window_gone(DATA_FOLDER_TITLE)

    since = listener.mark()
    title = choose_first_song(player)
    wait_loaded(player, title)
    listener.wait_told(f"「{title}」を読み込みました", since)

    singer = SINGERS[0]
    box = find(player, "check box", singer)
    act(box, "Toggle")
    wait_for(lambda: state(box, pyatspi.STATE_CHECKED), TIMEOUT_S, f"{singer} not switched on")
    left, centre = find(player, "radio button", f"{singer} 左"), find(player, "radio button", f"{singer} 中")
    act(left, "Toggle")
    wait_for(lambda: state(left, pyatspi.STATE_CHECKED) and not state(centre, pyatspi.STATE_CHECKED),
             TIMEOUT_S, f"{singer} not placed left")

    play, stop = find(player, "push button", PLAY), find(player, "push button", STOP)
    act(play, "Press")
    wait_for(lambda: state(stop, pyatspi.STATE_ENABLED) and not state(play, pyatspi.STATE_ENABLED),
             TIMEOUT_S, "Play pressed: Stop not enabled")
    wait_for(lambda: position(player, "CurrentPosition") > 0, TIMEOUT_S, "the position does not move while playing")
    act(stop, "Press")
    wait_for(lambda: state(play, pyatspi.STATE_ENABLED) and not state(stop, pyatspi.STATE_ENABLED),
             TIMEOUT_S, "Stop pressed: Play not enabled again")
    log(f'stopped at CurrentPosition {position(player, "CurrentPosition")}')
    # Played to its end, the song tells that it has ended.
    since = listener.mark()
    act(play, "Press")
    listener.wait_told("曲が終わりました", since)
    wait_for(lambda: state(play, pyatspi.STATE_ENABLED), TIMEOUT_S, "Play not enabled at the song's end")

    act(player, SAVE_ACTION)
    dialog = window(SAVE_DIALOG_TITLE)
    act(find(dialog, "push button", "Cancel"), "Press")
    window_gone(SAVE_DIALOG_TITLE)
    # The window goes on: a second song loads after the dialog.
    if not state(play, pyatspi.STATE_ENABLED):
        raise Failure("Play disabled after the save dialog was cancelled")


# ---- the keyboard road (X11: xdotool types into the focused window) ----

KEY_TIMEOUT_S = 10


def x_window(title):
    found = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$"],
                                            capture_output=True, text=True).stdout.split(),
                     TIMEOUT_S, f'no X window "{title}"')
    return found[-1]


def give_focus(title):
    """What a window manager does when a window opens: the X server here has none."""
    subprocess.run(["xdotool", "windowfocus", "--sync", x_window(title)], check=True, timeout=TIMEOUT_S)


def press(key):
    log(f"key {key}")
    subprocess.run(["xdotool", "key", key], check=True, timeout=TIMEOUT_S)


def focused(w):
    """The control that has the keyboard in window w, as (role, name), or None.
    A closed list (a combo box's) is not showing: its current item's focus
    state is no focus on screen."""
    def walk(node):
        for i in range(node.childCount):
            child = node.getChildAtIndex(i)
            if child is None or not showing(child):
                continue
            if child.getRoleName() in CONTROL_ROLES and state(child, pyatspi.STATE_FOCUSED):
                return child.getRoleName(), child.name
            found = walk(child)
            if found:
                return found
        return None
    return walk(w)


def expect_focus(w, role, name=None):
    """Waits for the focus on a control of this role and name (any name when None)."""
    def there():
        now = focused(w)
        return now if now and now[0] == role and (name is None or now[1] == name) else None
    try:
        now = wait_for(there, KEY_TIMEOUT_S, "")
    except Failure:
        raise Failure(f'focus on {focused(w)}, want {role} "{name}"')
    log(f'  focus: {role} "{now[1]}"')
    return now


def tab_round(player, start):
    """Tab from `start` until the focus comes back to it: the controls in the order Tab visits them."""
    visited = []
    for _ in range(80):
        press("Tab")
        try:
            now = wait_for(lambda: (lambda f: f if f and f != (visited[-1] if visited else start) else None)(
                focused(player)), KEY_TIMEOUT_S, "")
        except Failure:
            raise Failure(f"Tab did not move the focus from {visited[-1] if visited else start} to a control "
                          f"(visited {visited}; focus now on {focused(player)})")
        if now == start:
            return visited
        if now in visited:
            raise Failure(f"Tab came back to {now} before {start}: {visited}")
        visited.append(now)
    raise Failure(f"80 Tabs and never back to {start}: {visited}")


def is_subsequence(wanted, got):
    rest = iter(got)
    return all(item in rest for item in wanted)


def keyboard_road(session):
    """The folder window and the player with the keyboard alone: after every key
    the control with the focus, and its name, is the one a user expects."""
    listener = Listener()
    session.start_player()
    folder_window = window(DATA_FOLDER_TITLE)
    give_focus(DATA_FOLDER_TITLE)
    expect_focus(folder_window, "text", FOLDER_LABEL)
    for key, role, name in (("Tab", "push button", "フォルダー参照"), ("Tab", "push button", "OK"),
                            ("shift+Tab", "push button", "フォルダー参照"), ("Tab", "push button", "OK")):
        press(key)
        expect_focus(folder_window, role, name)
    press("space")
    player = window(PLAYER_TITLE)
    give_focus(PLAYER_TITLE)
    # Before a choice the song list reads its label.
    expect_focus(player, "combo box", SONG_LIST)

    # The song: the list opened (on its first song), Down, Return chooses the
    # second; the list keeps the focus and reads the song chosen.
    combo = find(player, "combo box")
    title = [n.name for n in nodes(combo) if n.getRoleName() == "list item"][1]
    since = listener.mark()
    for key in ("alt+Down", "Down", "Return"):
        press(key)
    wait_loaded(player, title)
    expect_focus(player, "combo box", title)
    # The load is told as a notification shown, which a screen reader speaks
    # wherever the keyboard is.
    told = f"「{title}」を読み込みました"
    listener.wait_heard(f'"{told}" as a notification shown', lambda kind, role, name, description:
                        kind.startswith("object:state-changed:showing") and role == "notification" and told in name,
                        since)

    # The README's keys work at once, and type nothing into the list's field.
    for key, singer in (("1", SINGERS[0]), ("3", SINGERS[2])):
        press(key)
        box = find(player, "check box", singer)
        wait_for(lambda: state(box, pyatspi.STATE_CHECKED), KEY_TIMEOUT_S, f'key {key}: {singer} not switched on')
    edit = [n for n in nodes(combo) if n.getRoleName() == "text"]
    if edit and text_of(edit[0]) != title:
        raise Failure(f'the song list\'s field reads "{text_of(edit[0])}", not "{title}": the keys were typed into it')
    # Space plays: the list and Play go off, the keyboard moves on to Stop;
    # Space stops: back to Play.
    play, stop = find(player, "push button", PLAY), find(player, "push button", STOP)
    press("space")
    wait_for(lambda: state(stop, pyatspi.STATE_ENABLED), KEY_TIMEOUT_S, "Space did not play")
    expect_focus(player, "push button", STOP)
    press("space")
    wait_for(lambda: state(play, pyatspi.STATE_ENABLED), KEY_TIMEOUT_S, "Space did not stop")
    expect_focus(player, "push button", PLAY)

    # Tab visits everything in reading order and comes back round.
    round_trip = tab_round(player, ("push button", PLAY))
    log(f"Tab order: {[name for _, name in round_trip]}")
    wanted = [("check box", a) for a in ACCOMPANIMENT]
    for k, singer in enumerate(SINGERS):
        wanted += [("check box", singer), ("radio button", f"{singer} 中")]
    wanted += [("text", LYRICS), ("combo box", title)]
    if not is_subsequence(wanted, round_trip):
        raise Failure(f"Tab order {round_trip} does not follow reading order {wanted}")

    # Up and Down move among one singer's stage buttons, choosing as they go
    # (Left and Right are the window's seek keys everywhere).
    while focused(player) != ("radio button", f"{SINGERS[0]} 中"):
        press("Tab")
    for key, stage in (("Up", "左"), ("Down", "中"), ("Down", "右"), ("Up", "中"), ("Up", "左")):
        press(key)
        expect_focus(player, "radio button", f"{SINGERS[0]} {stage}")
        node = find(player, "radio button", f"{SINGERS[0]} {stage}")
        wait_for(lambda: state(node, pyatspi.STATE_CHECKED), KEY_TIMEOUT_S, f"{SINGERS[0]} {stage} not chosen")

    # The save: Ctrl+S opens the dialog, Esc closes it, the focus comes back.
    press("ctrl+s")
    window(SAVE_DIALOG_TITLE)
    give_focus(SAVE_DIALOG_TITLE)
    press("Escape")
    window_gone(SAVE_DIALOG_TITLE)
    give_focus(PLAYER_TITLE)
    expect_focus(player, "radio button", f"{SINGERS[0]} 左")

    # ... and the lyrics box's menu, from the keyboard, offers it too.
    # (A popup menu is no window on the bus: its entries are heard as the
    # focus reaches them.)
    while focused(player) != ("text", LYRICS):
        press("Tab")
    since = listener.mark()
    press("Menu")
    press("Up")  # the last entry: the save
    listener.wait_heard(f'the menu entry "{SAVE_ACTION}"', lambda kind, role, name, description:
                        kind.startswith("focus") and role == "menu item" and name == SAVE_ACTION,
                        since, KEY_TIMEOUT_S)
    press("Escape")
    expect_focus(player, "text", LYRICS)


def dump(session):
    """Prints the tree of every window: a look at what a screen reader reads."""
    session.start_player()
    act(find(window(DATA_FOLDER_TITLE), "push button", "OK"), "Press")
    window(PLAYER_TITLE)
    for w in windows():
        print(describe(w))
        for node in nodes(w):
            print("   ", describe(node))



