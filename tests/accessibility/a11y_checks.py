"""The checks a11y_session.py runs, one function each, given the session.

Everything is found by what assistive software sees: a window by its title,
a control by its role and accessible name; every step is an accessible
action or, in the keyboard road, a key.
"""

import re
import subprocess

import pyatspi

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
    boxes = [n.name for n in nodes(folder_window) if n.getRoleName() == "text"]
    if boxes != [FOLDER_LABEL]:
        problems.append(f'"{folder_window.name}": the folder box reads {boxes!r}, want its label "{FOLDER_LABEL}"')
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
    for role, name in [("combo box", SONG_LIST), ("text", LYRICS), ("push button", PLAY), ("push button", STOP)] + \
            [("check box", a) for a in ACCOMPANIMENT]:
        try:
            find(player, role, name, timeout=0)
        except Failure as failure:
            problems.append(str(failure))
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
    combo = find(player, "combo box", SONG_LIST)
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
    session.start_player()
    folder_window = window(DATA_FOLDER_TITLE)
    box = find(folder_window, "text", FOLDER_LABEL)
    if text_of(box) != session.data:
        raise Failure(f'the folder box reads "{text_of(box)}", not "{session.data}"')
    act(find(folder_window, "push button", "OK"), "Press")
    player = window(PLAYER_TITLE)
    window_gone(DATA_FOLDER_TITLE)

    title = choose_first_song(player)
    wait_loaded(player, title)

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
    """The control that has the keyboard in window w, as (role, name), or None."""
    for node in nodes(w):
        if node.getRoleName() in CONTROL_ROLES and state(node, pyatspi.STATE_FOCUSED):
            return node.getRoleName(), node.name
    return None


def expect_focus(w, role, name):
    try:
        wait_for(lambda: focused(w) == (role, name), KEY_TIMEOUT_S, "")
    except Failure:
        raise Failure(f'focus on {focused(w)}, want {role} "{name}"')
    log(f'  focus: {role} "{name}"')


def tab_round(player, start):
    """Tab from `start` until the focus comes back to it: the controls in the order Tab visits them."""
    visited = []
    for _ in range(80):
        press("Tab")
        now = wait_for(lambda: (lambda f: f if f and f != (visited[-1] if visited else start) else None)(
            focused(player)), KEY_TIMEOUT_S, "Tab did not move the focus")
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
    expect_focus(player, "combo box", SONG_LIST)

    # The song: the list opened, Down, Return; the list keeps the focus.
    combo = find(player, "combo box", SONG_LIST)
    title = find(combo, "list item").name
    for key in ("alt+Down", "Down", "Return"):
        press(key)
    wait_loaded(player, title)
    expect_focus(player, "combo box", SONG_LIST)

    # The README's keys work at once, and type nothing into the list's field.
    for key, singer in (("1", SINGERS[0]), ("3", SINGERS[2])):
        press(key)
        box = find(player, "check box", singer)
        wait_for(lambda: state(box, pyatspi.STATE_CHECKED), KEY_TIMEOUT_S, f'key {key}: {singer} not switched on')
    play, stop = find(player, "push button", PLAY), find(player, "push button", STOP)
    press("space")
    wait_for(lambda: state(stop, pyatspi.STATE_ENABLED), KEY_TIMEOUT_S, "Space did not play")
    press("space")
    wait_for(lambda: state(play, pyatspi.STATE_ENABLED), KEY_TIMEOUT_S, "Space did not stop")
    edit = [n for n in nodes(combo) if n.getRoleName() == "text"]
    if edit and text_of(edit[0]) != title:
        raise Failure(f'the song list\'s field reads "{text_of(edit[0])}", not "{title}": the keys were typed into it')
    expect_focus(player, "combo box", SONG_LIST)

    # Tab visits everything in reading order and comes back round.
    round_trip = tab_round(player, ("combo box", SONG_LIST))
    log(f"Tab order: {[name for _, name in round_trip]}")
    wanted = [("push button", PLAY)] + [("check box", a) for a in ACCOMPANIMENT]
    for k, singer in enumerate(SINGERS):
        wanted += [("check box", singer), ("radio button", f"{singer} 中")]
    wanted.append(("text", LYRICS))
    if not is_subsequence(wanted, round_trip):
        raise Failure(f"Tab order {round_trip} does not follow reading order {wanted}")

    # The arrows move among one singer's stage buttons, choosing as they go.
    while focused(player) != ("radio button", f"{SINGERS[0]} 中"):
        press("Tab")
    for key, stage in (("Left", "左"), ("Right", "中"), ("Right", "右"), ("Left", "中"), ("Left", "左")):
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
    while focused(player) != ("text", LYRICS):
        press("Tab")
    press("Menu")
    entry = wait_for(lambda: next((n for w in windows() if w is not None for n in nodes(w)
                                   if n.getRoleName() == "menu item" and n.name == SAVE_ACTION and showing(n)), None),
                     KEY_TIMEOUT_S, f'the menu key gives no "{SAVE_ACTION}" entry')
    if not state(entry, pyatspi.STATE_ENABLED):
        raise Failure(f'"{SAVE_ACTION}" disabled in the menu with a song loaded')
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
