# Sourced by scripts/test-session and scripts/wine-tests: a private Xvfb display.
# start_xvfb WHO SCREEN DIR starts Xvfb with screen SCREEN (e.g. 1280x800x24), its log and display number in
# DIR, and sets `display` (the number) and `xvfb_pid`; on failure it says why, prefixed by WHO, and returns 1.
# -displayfd picks a free number and writes it once the server accepts clients. A file, not a pipe polled with
# `read -t`: a timeout that splits the line leaves the digits in a failed read and the next read empty.

start_xvfb_once() {
  local who=$1 screen=$2 dir=$3
  Xvfb -displayfd 3 -nolisten tcp -screen 0 "$screen" 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 300); do
    if grep -qx '[0-9][0-9]*' "$dir/display" 2>/dev/null; then
      display=$(tr -d '[:space:]' <"$dir/display")
      return 0
    fi
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$xvfb_pid" 2>/dev/null; then
    echo "$who: Xvfb gave no display number within 30 s:" >&2
    kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  else
    echo "$who: Xvfb did not start:" >&2
  fi
  xvfb_pid=""
  cat "$dir/xvfb.log" >&2
  return 1
}

# A second server if the first gave no number: one CI run ended with an empty Xvfb log and no cause found.
start_xvfb() {
  display=""
  start_xvfb_once "$@" && return 0
  echo "$1: starting Xvfb once more" >&2
  start_xvfb_once "$@"
}
