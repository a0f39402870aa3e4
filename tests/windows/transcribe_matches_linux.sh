#!/usr/bin/env bash
# Sayquill.exe --transcribe under Wine against the Linux build's sayquill, for the same model and audio: both
# must succeed and print the same text (line ends aside: CR LF on Windows).
# Usage: transcribe_matches_linux.sh WINE_RUN SAYQUILL_EXE LINUX_SAYQUILL MODEL
set -euo pipefail
wine_run=$1 exe=$2 linux_exe=$3 model=$4
if [ ! -x "$linux_exe" ] || [ ! -f "$model" ]; then
  echo "the Linux build (preset linux-debug) with its tiny model is needed: $linux_exe, $model" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/sayquill-transcribe.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Speech at 22.05 kHz: the resampler runs on both sides. The voice-activity model is looked up beside the model.
espeak-ng -v en -w "$work/speech.wav" "hello, this is a dictation test"

status=0
SAYQUILL_MODELS_DIR=$(dirname "$model") timeout 120 "$linux_exe" --transcribe "$work/speech.wav" --model "$model" --device cpu >"$work/linux.txt" \
  2>"$work/linux.err" || status=$?
if [ "$status" -ne 0 ]; then
  echo "Linux build failed ($status):" >&2; cat "$work/linux.err" >&2; exit 1
fi
SAYQUILL_MODELS_DIR="Z:$(dirname "$model")" timeout 120 "$wine_run" "$exe" --transcribe "Z:$work/speech.wav" --model "Z:$model" --device cpu \
  >"$work/windows.txt" 2>"$work/windows.err" || status=$?
if [ "$status" -ne 0 ]; then
  echo "Sayquill.exe failed ($status):" >&2; cat "$work/windows.err" >&2; exit 1
fi
linux_text=$(cat "$work/linux.txt")
windows_text=$(tr -d '\r' <"$work/windows.txt")
echo "Linux:   [$linux_text]"
echo "Windows: [$windows_text]"
if [ -z "$linux_text" ] || [ "$linux_text" != "$windows_text" ]; then
  echo "the texts differ (or are empty)" >&2
  exit 1
fi
