#!/usr/bin/env bash
# Draws docs/form2.png, docs/form1.png, docs/form1-panel.png and docs/form1-voice.png again from the program as it is
# now: the demo songs are made afresh, the player runs on them in a virtual
# X server (xvfb-run), xdotool works it as a user would and ImageMagick's
# import takes each window. Run it after changing what a window looks like:
#   docs/make-screenshots.sh [BUILD_DIR]     (default: build)
# The data folder window is shown as a first start shows it, with an empty
# box; the player window with the first demo song loaded, its lyrics and its
# end position, two singers on, an A-B loop set, and the tempo and key moved;
# then the same with the practice panel shown (F2), its lines found; then
# the panel's voice row in use: a made voice sings the chosen singer's part
# a little sharp into the microphone over the loop (its trace over the
# melody), a take of it is recorded, listed and heard with the group.
set -euo pipefail
cd "$(dirname "$0")/.."
docs=$(pwd)/docs

# Window captions, and where the clicked controls are, in twips (1/1440 inch)
# of each window's client area: a window's width in pixels over its width in
# twips gives the scale at the display's DPI.
DATA_FOLDER_CAPTION="Select Path"
PLAYER_CAPTION="Lumetta Music Player Ver 0.01"
FORM2_WIDTH_TWIPS=5535
FORM1_WIDTH_TWIPS=10095
FORM2_OK="3960 960 1455 495"
FORM1_COMBO="120 360 2535 300"
# Singer 1's and singer 4's boxes, and their left and right stage buttons.
FORM1_SINGER1_CHECK="1440 1320 1095 255"
FORM1_SINGER4_CHECK="1440 3120 1095 255"
FORM1_SINGER1_LEFT="2640 1320 615 255"
FORM1_SINGER4_RIGHT="3840 3120 615 255"
TIMEOUT_S=30
# The made voice: the chosen singer's own track (the first) from A (0:05),
# as the loop plays it at 90 % a semitone down, and 15 cents sharp so the
# trace stands beside the melody; 12 s covers a pass of the loop.
VOICE_TRACK=song_ame00000.wav
VOICE_FROM_S=5
VOICE_SECONDS=12
VOICE_TEMPO=0.9
VOICE_CENTS=-85
# How long the take sung over the loop lasts.
TAKE_SECONDS=5
# The panel's voice row, from the window's bottom and right edges in pixels
# (windows/live_voice.cpp and take_list.cpp lay it out so): the row's middle,
# the first take in the list, and the button 重ねる.
VOICE_ROW_FROM_BOTTOM_PX=15
TAKE_LIST_FIRST_X_PX=440
HEAR_BUTTON_FROM_RIGHT_PX=176

inside() {
  local build=$1 work=$2
  # SDL's file output: a sound device that is there (with none, the player
  # says so in a message box before its window).
  # And its capture from a file: the made voice is the microphone.
  export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=$work/sound.raw SDL_DISKAUDIOFILEIN=$work/voice.raw QT_QPA_PLATFORM=xcb
  # The remembered browse folder goes to a settings folder of our own.
  export XDG_CONFIG_HOME=$work/config
  # And what the panel keeps per song, to a data folder of our own.
  export XDG_DATA_HOME=$work/data
  cd "$work/demo"  # the lyrics are read from the working directory

  # First start: the data folder window as a new user sees it.
  "$build/lumetta-player" >"$work/player-1.log" 2>&1 &
  local first=$!
  local form2
  form2=$(find_window "$DATA_FOLDER_CAPTION")
  import -window "$form2" "$docs/form2.png"
  kill "$first"
  wait "$first" 2>/dev/null || true

  # Then with the demo folder on the command line: OK, the first song.
  "$build/lumetta-player" "$work/demo" >"$work/player-2.log" 2>&1 &
  local player=$!
  form2=$(find_window "$DATA_FOLDER_CAPTION")
  click "$form2" "$FORM2_WIDTH_TWIPS" "$FORM2_OK"
  local form1
  form1=$(find_window "$PLAYER_CAPTION")
  click "$form1" "$FORM1_WIDTH_TWIPS" "$FORM1_COMBO" right
  sleep 0.5
  xdotool key Home Return
  sleep 1
  for control in "$FORM1_SINGER1_CHECK" "$FORM1_SINGER4_CHECK" "$FORM1_SINGER1_LEFT" "$FORM1_SINGER4_RIGHT"; do
    click "$form1" "$FORM1_WIDTH_TWIPS" "$control" left
  done
  # The practice controls in use: A at 0:05 and B at 0:15 (seeks while
  # stopped, L twice), the tempo down to 90 % and the key down a semitone.
  xdotool key --delay 100 Right L Right Right L bracketleft bracketleft minus
  # The pointer away from the controls, so nothing shows hovered.
  xdotool mousemove 0 0
  steady "$form1"
  import -window "$form1" "$docs/form1.png"
  xdotool key F2
  # Shown, the window grows by the panel: the lines arrive, then it holds still.
  sleep 1
  steady "$form1"
  import -window "$form1" "$docs/form1-panel.png"

  # The voice row: the microphone on, the loop played (from A), a take
  # recorded while the voice sings, the song stopped; then the take chosen
  # in the list and heard with the group (重ねる).
  xdotool key v space
  sleep 1
  xdotool key shift+v
  sleep "$TAKE_SECONDS"
  xdotool key shift+v
  sleep 2
  xdotool key space
  sleep 1
  eval "$(xdotool getwindowgeometry --shell "$form1")"
  local row_y=$((Y + HEIGHT - VOICE_ROW_FROM_BOTTOM_PX))
  xdotool mousemove --sync $((X + TAKE_LIST_FIRST_X_PX)) "$row_y" click 1
  sleep 0.3
  xdotool mousemove --sync $((X + WIDTH - HEAR_BUTTON_FROM_RIGHT_PX)) "$row_y" click 1
  sleep 1
  xdotool mousemove 0 0
  steady "$form1"
  import -window "$form1" "$docs/form1-voice.png"
  # KILL: once the sound is open, SDL turns TERM into a quit request that
  # the windows do not act on.
  kill -KILL "$player"
  wait "$player" 2>/dev/null || true
}

# The id of the visible window with this caption, once it has appeared.
find_window() {
  local deadline=$((SECONDS + TIMEOUT_S)) id
  while [ $SECONDS -lt $deadline ]; do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | tail -n 1 || true)
    if [ -n "$id" ]; then
      sleep 0.5  # let it draw
      echo "$id"
      return
    fi
    sleep 0.1
  done
  echo "make-screenshots: no window \"$1\" within $TIMEOUT_S s" >&2
  return 1
}

# click WINDOW WIDTH_TWIPS "LEFT TOP WIDTH HEIGHT" [left|right]: a click in
# the control's middle, or near its left edge (a box's indicator) or its
# right edge (a list's arrow).
click() {
  local window=$1 width_twips=$2 where=${4:-middle}
  local left top width height
  read -r left top width height <<<"$3"
  eval "$(xdotool getwindowgeometry --shell "$window")"
  local x y
  x=$(awk -v l="$left" -v w="$width" -v px="$WIDTH" -v tw="$width_twips" -v at="$where" 'BEGIN {
        s = px / tw
        if (at == "left") x = l * s + 8; else if (at == "right") x = (l + w) * s - 8; else x = (l + w / 2) * s
        printf "%d", x + 0.5 }')
  y=$(awk -v t="$top" -v h="$height" -v px="$WIDTH" -v tw="$width_twips" 'BEGIN { printf "%d", (t + h / 2) * px / tw + 0.5 }')
  xdotool mousemove --sync $((X + x)) $((Y + y)) click 1
  sleep 0.3
}

# Waits until the window looks the same twice running (a load has shown its
# lyrics and end position).
steady() {
  local deadline=$((SECONDS + TIMEOUT_S)) before after
  before=$(import -window "$1" rgb:- | md5sum)
  while [ $SECONDS -lt $deadline ]; do
    sleep 0.5
    after=$(import -window "$1" rgb:- | md5sum)
    [ "$after" = "$before" ] && return
    before=$after
  done
  echo "make-screenshots: the window kept changing for $TIMEOUT_S s" >&2
  return 1
}

if [ "${1:-}" = "--inside" ]; then
  # On a failure: what the screen showed, and what the player said, to see why.
  work=$3
  trap 'status=$?; if [ $status -ne 0 ]; then
          import -window root "$work/failure.png" || true
          echo "make-screenshots: failed; the screen was saved as $work/failure.png (LUMETTA_KEEP_WORK=1 keeps it)" >&2
          tail -n 20 "$work"/player-*.log >&2 || true
        fi' EXIT
  inside "$2" "$3"
  exit
fi

build=$(cd "${1:-build}" && pwd)
for tool in xvfb-run xdotool import ffmpeg; do
  command -v "$tool" >/dev/null || { echo "make-screenshots: $tool is missing (deps/install installs it)" >&2; exit 1; }
done
for program in lumetta-player lumetta-demo-songs; do
  [ -x "$build/$program" ] || { echo "make-screenshots: no $build/$program; build first" >&2; exit 1; }
done
work=$(mktemp -d)
trap '[ -n "${LUMETTA_KEEP_WORK:-}" ] || rm -rf "$work"' EXIT
# The demo songs as ./run makes them (same length, same lyrics).
"$build/lumetta-demo-songs" --out "$work/demo" >/dev/null
# The made voice, as SDL's file capture reads it: 32-bit float, mono, 44.1 kHz.
# A lower rate read as 44.1 kHz moves the pitch; atempo then sets the pace.
awk -v c="$VOICE_CENTS" -v t="$VOICE_TEMPO" 'BEGIN { r = 2 ^ (c / 1200); printf "asetrate=%d,aresample=44100,atempo=%.5f\n", 44100 * r + 0.5, t / r }' >"$work/voice.filter"
ffmpeg -loglevel error -ss "$VOICE_FROM_S" -i "$work/demo/$VOICE_TRACK" -af "$(cat "$work/voice.filter")" \
  -t "$VOICE_SECONDS" -ac 1 -ar 44100 -f f32le "$work/voice.raw"
xvfb-run -a -s "-screen 0 1280x1600x24 -noreset" bash "$0" --inside "$build" "$work"
echo "make-screenshots: wrote docs/form2.png, docs/form1.png, docs/form1-panel.png and docs/form1-voice.png"
