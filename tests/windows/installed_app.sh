#!/usr/bin/env bash
# The application folder as installed: the files the Windows layout names (Qt's DLLs and plugins, PortAudio, the
# MinGW runtime, ggml and every variant of its CPU backend, our data files), and Sayquill.exe transcribing a file
# from there under plain Wine, with no DLL search path of the build's: the folder must carry everything the program
# loads. Then again with every variant but the plainest cut short, as a broken copy leaves them.
# Usage: installed_app.sh BUILD_DIR MODEL
set -euo pipefail
build=$1 model=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/sayquill-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/Sayquill"
cmake --install "$build" --prefix "$prefix" --component Application >"$work/install.log" 2>&1 \
  || { cat "$work/install.log" >&2; exit 1; }

variants="x64 sse42 sandybridge ivybridge piledriver haswell alderlake skylakex cannonlake cascadelake icelake
cooperlake zen4 sapphirerapids"
expected="Qt6Core.dll Qt6Gui.dll Qt6Network.dll Qt6Widgets.dll Sayquill.exe assets/invented_phrases.txt assets/logo.png
ggml-base.dll ggml.dll $(for v in $variants; do printf 'ggml-cpu-%s.dll ' "$v"; done)
ggml-silero-vad.bin libgcc_s_seh-1.dll libgomp-1.dll libportaudio.dll libstdc++-6.dll libwinpthread-1.dll
licenses/silero-vad-LICENSE.txt licenses/whisper.cpp-LICENSE.txt platforms/qwindows.dll styles/qwindowsvistastyle.dll
tls/qschannelbackend.dll ui/style.qss"
got=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')
want=$(echo $expected | tr ' ' '\n' | sort | tr '\n' ' ')
if [ "$got" != "$want" ]; then
  echo "installed files differ" >&2
  echo "  expected: $want" >&2
  echo "  got:      $got" >&2
  exit 1
fi

empty=$(cd "$prefix" && find . -mindepth 1 -type d -empty)
if [ -n "$empty" ]; then
  echo "empty folders installed: $(echo $empty)" >&2
  exit 1
fi

if [ ! -f "$model" ]; then
  echo "the Linux build's tiny model is needed: $model" >&2
  exit 77
fi
espeak-ng -v en -w "$work/speech.wav" "hello"
transcribe() { # $1 names the run in a failure
  local status=0
  SAYQUILL_MODELS_DIR="Z:$(dirname "$model")" timeout 120 env -u WINEPATH /usr/lib/wine/wine64 "$prefix/Sayquill.exe" \
    --transcribe "Z:$work/speech.wav" --model "Z:$model" --device cpu >"$work/out.txt" 2>"$work/err.txt" || status=$?
  if [ "$status" -ne 0 ] || [ ! -s "$work/out.txt" ]; then
    echo "the installed Sayquill.exe failed $1 ($status):" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
}
transcribe "with every variant"
echo "installed: $got"
echo "transcribed from the installed folder: $(tr -d '\r' <"$work/out.txt")"

for v in $variants; do
  if [ "$v" != x64 ]; then
    dll="$prefix/ggml-cpu-$v.dll"
    truncate -s $(($(stat -c %s "$dll") / 2)) "$dll"
  fi
done
transcribe "with every variant but x64 cut in half"
echo "transcribed with only x64 whole: $(tr -d '\r' <"$work/out.txt")"
