#!/usr/bin/env bash
# The NSIS installer under Wine: a silent per-machine install into Program Files (ggml's DLLs and its CPU variants
# among the files) with a Start menu shortcut and an "Apps & features" entry, the program transcribing a file from
# there, and a silent uninstall that removes the program and its entries but leaves the user's settings and models.
# Usage: installer.sh BUILD_DIR MODEL   (inside scripts/wine-tests: WINEPREFIX is a fresh prefix)
set -euo pipefail
build=$1 model=$2
wine=/usr/lib/wine/wine64
: "${WINEPREFIX:?run inside scripts/wine-tests}"
work=$(mktemp -d "${TMPDIR:-/tmp}/sayquill-installer.XXXXXX")
trap 'rm -rf "$work"' EXIT

(cd "$build" && timeout 300 cpack -G NSIS64 -B "$work/package" >"$work/cpack.log" 2>&1) \
  || { tail -30 "$work/cpack.log" >&2; exit 1; }
installer=$(ls "$work"/package/Sayquill-*-win64.exe)
echo "installer: $(basename "$installer") ($(du -h "$installer" | cut -f1))"

program="$WINEPREFIX/drive_c/Program Files/Sayquill"
menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Sayquill"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Sayquill'
settings="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Sayquill"
mkdir -p "$settings"
echo '{}' >"$settings/config.json"

timeout 120 "$wine" "$installer" /S </dev/null >"$work/install.log" 2>&1
[ -f "$program/Sayquill.exe" ] || { echo "no Sayquill.exe in Program Files" >&2; exit 1; }
[ -f "$program/platforms/qwindows.dll" ] || { echo "no platform plugin installed" >&2; exit 1; }
for dll in ggml-base ggml ggml-cpu-x64 ggml-cpu-sse42 ggml-cpu-haswell ggml-cpu-zen4 ggml-cpu-sapphirerapids; do
  [ -f "$program/$dll.dll" ] || { echo "no $dll.dll installed: $(ls "$program")" >&2; exit 1; }
done
[ -f "$menu/Sayquill.lnk" ] || { echo "no Start menu shortcut: $(ls -R "$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu" 2>&1)" >&2; exit 1; }
timeout 60 "$wine" reg query "$uninstall_key" /v UninstallString </dev/null >"$work/reg.txt" 2>&1 \
  || { echo "no uninstall entry:" >&2; cat "$work/reg.txt" >&2; exit 1; }

espeak-ng -v en -w "$work/speech.wav" "hello"
SAYQUILL_MODELS_DIR="Z:$(dirname "$model")" timeout 120 env -u WINEPATH "$wine" "$program/Sayquill.exe" --transcribe "Z:$work/speech.wav" --model "Z:$model" \
  --device cpu >"$work/out.txt" 2>"$work/err.txt" || { echo "the installed program failed:" >&2; cat "$work/err.txt" >&2; exit 1; }
[ -s "$work/out.txt" ] || { echo "the installed program printed nothing" >&2; exit 1; }
echo "transcribed from Program Files: $(tr -d '\r' <"$work/out.txt")"

# The uninstaller copies itself away and returns at once: wait for the folder to go.
timeout 120 "$wine" "$program/Uninstall.exe" /S </dev/null >"$work/uninstall.log" 2>&1
for _ in $(seq 120); do
  [ -e "$program" ] || break
  sleep 0.5
done
if [ -e "$program" ]; then
  echo "left behind in Program Files: $(cd "$program" && find . | head -20)" >&2
  exit 1
fi
[ ! -e "$menu" ] || { echo "the Start menu entry is left" >&2; exit 1; }
if timeout 60 "$wine" reg query "$uninstall_key" </dev/null >/dev/null 2>&1; then
  echo "the uninstall entry is left" >&2; exit 1
fi
[ -f "$settings/config.json" ] || { echo "the user's settings were removed" >&2; exit 1; }
echo "uninstalled: program, shortcut and entry gone, settings kept"
