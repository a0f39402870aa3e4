#!/usr/bin/env bash
# Sayquill.exe --transcribe under Wine against the Linux build's sayquill, for the same model and audio: both
# must succeed and print the same text (line ends aside: CR LF on Windows). The Windows program also runs from
# folders whose names are not ASCII (users' profile folders often are not): the installed program, its
# voice-activity model, the audio and the model under Cyrillic names (outside Wine's ANSI code page, so whisper.cpp
# gets short names), and a models folder named in the code page.
# Usage: transcribe_matches_linux.sh WINE_RUN SAYQUILL_EXE LINUX_SAYQUILL MODEL BUILD_DIR
set -euo pipefail
wine_run=$1 exe=$2 linux_exe=$3 model=$4 build=$5
if [ ! -x "$linux_exe" ] || [ ! -f "$model" ]; then
  echo "the Linux build (preset linux-debug) with its tiny model is needed: $linux_exe, $model" >&2
  exit 77
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/sayquill-transcribe.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Speech at 22.05 kHz: the resampler runs on both sides.
espeak-ng -v en -w "$work/speech.wav" "hello, this is a dictation test"

status=0
SAYQUILL_MODELS_DIR=$(dirname "$model") timeout 120 "$linux_exe" --transcribe "$work/speech.wav" --model "$model" --device cpu >"$work/linux.txt" \
  2>"$work/linux.err" || status=$?
if [ "$status" -ne 0 ]; then
  echo "Linux build failed ($status):" >&2; cat "$work/linux.err" >&2; exit 1
fi
linux_text=$(cat "$work/linux.txt")
echo "Linux:   [$linux_text]"
if [ -z "$linux_text" ]; then
  echo "the Linux build printed nothing" >&2
  exit 1
fi

# The installed folder and the files under names that are not ASCII.
installed="$work/Программы/Sayquill"
cmake --install "$build" --prefix "$installed" --component Application >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; exit 1; }
mkdir -p "$work/Модели" "$work/Записи" "$work/Modèles"
cp "$model" "$work/Модели/модель.bin"
cp "$work/speech.wav" "$work/Записи/речь.wav"
cp "$model" "$work/Modèles/ggml-tiny-q8_0.bin" # the store's file for the name "tiny"

failed=0
# name | program | models folder | audio | model
while IFS='|' read -r name program models audio model_arg; do
  status=0
  # A closed local port for downloads: a model the program fails to find is never fetched from the internet.
  SAYQUILL_MODELS_DIR="Z:$models" SAYQUILL_MODEL_URL="http://127.0.0.1:1/" timeout 120 "$wine_run" "$program" --transcribe "Z:$audio" --model "$model_arg" \
    --device cpu >"$work/$name.txt" 2>"$work/$name.err" || status=$?
  text=$(tr -d '\r' <"$work/$name.txt")
  echo "Windows, $name: [$text]"
  if [ "$status" -ne 0 ] || [ "$text" != "$linux_text" ]; then
    echo "$name: Sayquill.exe exited with $status, or its text differs:" >&2; cat "$work/$name.err" >&2
    failed=1
  fi
done <<CASES
build_tree|$exe|$(dirname "$model")|$work/speech.wav|Z:$model
cyrillic_folders|$installed/Sayquill.exe|$work/Модели|$work/Записи/речь.wav|Z:$work/Модели/модель.bin
models_folder_in_the_code_page|$installed/Sayquill.exe|$work/Modèles|$work/speech.wav|tiny
CASES
exit "$failed"
