#!/usr/bin/env bash
# Sayquill.exe --transcribe started as a command prompt starts a GUI program: no standard streams, a console to
# attach to. Its text and its errors must appear in that console, Russian included, as they read when redirected.
# Usage: console_output.sh WINE_RUN SAYQUILL_EXE CONSOLE_HOST_EXE MODEL
set -euo pipefail
wine_run=$1 exe=$2 host=$3 model=$4
if [ ! -f "$model" ]; then
  echo "the Linux build's tiny model is needed: $model" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/sayquill-console.XXXXXX")
trap 'rm -rf "$work"' EXIT
espeak-ng -v en -w "$work/speech.wav" "hello, this is a dictation test"
export SAYQUILL_MODELS_DIR="Z:$(dirname "$model")"

failed=0
# name | arguments | exit status | the stream whose redirected text the console must show
while IFS='|' read -r name args want_status stream; do
  read -r -a argv <<<"$args"
  status=0
  timeout 180 "$wine_run" "$exe" --transcribe "${argv[@]}" >"$work/$name.out" 2>"$work/$name.err" || status=$?
  if [ "$status" -ne "$want_status" ]; then
    echo "$name: redirected run exited with $status, expected $want_status" >&2; cat "$work/$name.err" >&2
    failed=1; continue
  fi
  expected=$(tr -d '\r' <"$work/$name.$stream")
  line="\"Z:$exe\" --transcribe"
  for a in "${argv[@]}"; do line+=" \"$a\""; done
  timeout 240 "$wine_run" "$host" "$line" >"$work/$name.console" 2>"$work/$name.host.err" || true
  console=$(tr -d '\r' <"$work/$name.console")
  echo "$name: redirected [$expected]"
  echo "$name: console    [$console]"
  if [ -z "$expected" ] || [ "$(head -n1 <<<"$console")" != "exit $want_status" ] \
      || [[ "$(tail -n +2 <<<"$console")" != *"$expected"* ]]; then
    echo "$name: the console does not show what the redirected run printed, or the exit status differs" >&2
    cat "$work/$name.host.err" >&2
    failed=1
  fi
done <<CASES
speech|Z:$work/speech.wav --model Z:$model --device cpu|0|out
no_model|Z:$work/speech.wav --model Z:$work/no-model.bin --device cpu|1|err
CASES
exit "$failed"
