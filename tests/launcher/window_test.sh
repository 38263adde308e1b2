#!/usr/bin/env bash
# Window mode under Xvfb: the window appears with its title and size, shows
# the dashboard, and closing it ends the program with status 0 even while a
# request is still open; the next start opens it where it was.
# Usage: window_test.sh TALLYWICK_EXE CLOSE_WINDOW_EXE ARTIFACT_DIR
set -uo pipefail

exe=$1 close_window=$2 artifacts=$3

for tool in xvfb-run xauth xdotool import identify; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is not installed"
    exit 77
  fi
done
if [[ ! -f "$(dirname "$exe")/tallywick_window.so" ]]; then
  echo "SKIP: the native window module was not built"
  exit 77
fi

if [[ -z "${TW_UNDER_XVFB:-}" ]]; then
  TW_UNDER_XVFB=1 exec xvfb-run -a -s "-screen 0 1600x1000x24" "$0" "$@"
fi

fail() { echo "FAIL: $*"; exit 1; }
# Waits (up to 20 s) until the window's geometry line holds $2; the window
# manager may still be placing it. Prints the last geometry seen.
wait_geometry() {
  local g=""
  for _ in $(seq 1 200); do
    g=$(xdotool getwindowgeometry "$1" 2>/dev/null)
    grep -q "$2" <<<"$g" && break
    sleep 0.1
  done
  echo "$g"
}
title=$("$exe" --version)   # "Quorvant Tallywick 0.1.8" in a build with its record
# Running and not yet a zombie.
alive() { [[ -r /proc/$1/stat ]] && [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]; }

# Waits (up to 30 s) for the window titled $title of process $1 and sets wid;
# $2 names the start in failures, $3 is its stderr file.
wait_window() {
  wid=""
  for _ in $(seq 1 300); do
    wid=$(xdotool search --name "^${title}\$" 2>/dev/null | head -n 1)
    [[ -n "$wid" ]] && return 0
    alive "$1" || { cat "$3"; fail "tallywick ended $2"; }
    sleep 0.1
  done
  fail "no window titled '$title' $2"
}
# Waits (up to 30 s) until the window shows a drawn page (more than 16 colours) in $shot.
wait_drawn() {
  colours=0
  for _ in $(seq 1 60); do
    import -window "$wid" "$shot" 2>/dev/null && colours=$(identify -format "%k" "$shot" 2>/dev/null || echo 0)
    ((colours > 16)) && return 0
    sleep 0.5
  done
}

work=$(mktemp -d)
pid=""
cleanup() {
  [[ -n "$pid" ]] && kill -KILL "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A port that nothing answers on now.
port=""
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 30000))
  if ! (exec 9<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[[ -n "$port" ]] || fail "no free port found"

mkdir -p "$work/home" "$artifacts"
HOME="$work/home" "$exe" --port "$port" >"$work/out" 2>"$work/err" &
pid=$!

wait_window "$pid" "before its window appeared" "$work/err"

geometry=$(wait_geometry "$wid" "Geometry: 1280x820")
grep -q "Geometry: 1280x820" <<<"$geometry" || fail "window geometry: $geometry"

# The page is drawn once the web view has loaded it: wait for a non-blank shot.
shot="$artifacts/window.png"
wait_drawn
((colours > 16)) || fail "the window stays blank ($colours colours), see $shot"
echo "screenshot: $shot ($colours colours)"

# The browser keys (reload, back, forward) leave the window running under its title.
xdotool windowfocus --sync "$wid" 2>/dev/null
xdotool key --window "$wid" F5 ctrl+r alt+Left alt+Right 2>/dev/null || fail "could not send keys"
# The keys are handled once the page has loaded again: wait for a drawn window.
wait_drawn
alive "$pid" || { cat "$work/err"; fail "tallywick ended after the browser keys"; }
[[ "$(xdotool getwindowname "$wid")" == "$title" ]] || fail "title after the keys: $(xdotool getwindowname "$wid")"

# A request the server is still reading when the window closes.
exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "nothing listens on 127.0.0.1:$port"
printf 'GET / HTTP/1.1\r\nHost: 127.0.0.1:%s\r\n' "$port" >&3

"$close_window" "$wid" || fail "could not send the close request"
# It ends on its own; the limit is far beyond the usual moment, as a loaded machine may take a while.
for _ in $(seq 1 600); do alive "$pid" || break; sleep 0.1; done
alive "$pid" && kill -KILL "$pid"
wait "$pid"
status=$?
pid=""
exec 3>&-
[[ "$status" != 137 ]] || fail "tallywick still ran 60 s after its window was closed"
[[ "$status" == 0 ]] || { cat "$work/err"; fail "exit status $status after closing the window"; }
[[ ! -s "$work/out" ]] || fail "unexpected output: $(cat "$work/out")"

# The window's place is kept for the next start, owner-only like the settings.
place="$work/home/.sembrel/tallywick/window.json"
[[ -f "$place" && ! -L "$place" ]] || fail "no window.json after closing the window"
[[ "$(stat -c %a "$place")" == 600 ]] || fail "window.json is not owner-only: $(stat -c %a "$place")"
grep -q '"width":1280' "$place" && grep -q '"height":820' "$place" || fail "window.json: $(cat "$place")"

# Moved and resized by hand (as a window manager would leave it), it opens there again.
printf '{"width":1400,"height":900,"x":40,"y":30,"maximized":false}\n' >"$place"
HOME="$work/home" "$exe" --port "$port" >"$work/out2" 2>"$work/err2" &
pid=$!
wait_window "$pid" "before its second window appeared" "$work/err2"
geometry=$(wait_geometry "$wid" "Geometry: 1400x900")
grep -q "Geometry: 1400x900" <<<"$geometry" || fail "second window geometry: $geometry"
"$close_window" "$wid" || fail "could not close the second window"
wait "$pid"
pid=""
grep -q '"width":1400' "$place" || fail "window.json after the second start: $(cat "$place")"

# A place off every screen (a monitor that is gone) opens on the screen.
printf '{"width":1000,"height":700,"x":30000,"y":20000,"maximized":false}\n' >"$place"
HOME="$work/home" "$exe" --port "$port" >"$work/out4" 2>"$work/err4" &
pid=$!
wait_window "$pid" "with a place off screen" "$work/err4"
geometry=$(wait_geometry "$wid" "Geometry: 1000x700")
pos=$(sed -n 's/.*Position: \([-0-9]*\),\([-0-9]*\).*/\1 \2/p' <<<"$geometry")
read -r px py <<<"$pos"
[[ -n "$px" && "$px" -ge 0 && "$px" -lt 1600 && "$py" -ge 0 && "$py" -lt 1000 ]] ||
  fail "a place off screen opened off screen: $geometry"
"$close_window" "$wid"
wait "$pid"
pid=""

# A damaged file is the default place.
printf 'not json' >"$place"
HOME="$work/home" "$exe" --port "$port" >"$work/out3" 2>"$work/err3" &
pid=$!
wait_window "$pid" "with a damaged window.json" "$work/err3"
geometry=$(wait_geometry "$wid" "Geometry: 1280x820")
grep -q "Geometry: 1280x820" <<<"$geometry" || fail "window geometry with a damaged file: $geometry"
"$close_window" "$wid"
wait "$pid"
pid=""
echo "PASS"
