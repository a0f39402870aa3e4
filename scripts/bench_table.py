#!/usr/bin/env python3
"""Prints the performance budgets against the figures in a scripts/bench results folder."""
import json
import pathlib
import re
import sys

out = pathlib.Path(sys.argv[1])


def load(name):
    """Benchmark name -> (real time, unit, counters) from one benchmark binary's JSON output."""
    path = out / f"{name}.json"
    if not path.exists():
        return {}
    try:
        data = json.loads(path.read_text())
    except json.JSONDecodeError:
        return {}  # the program died mid-run; its .txt file says why
    rows = {}
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
            continue
        rows[b["name"].split("/")[0]] = b
    return rows


UNIT_TO_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}
results = {p.stem: load(p.stem) for p in sorted(out.glob("*.json"))}


def ms(binary, bench):
    b = results.get(binary, {}).get(bench)
    return None if b is None else b["real_time"] * UNIT_TO_MS[b["time_unit"]]


def fmt_ms(v):
    if v is None:
        return None
    if v < 0.01:
        return f"{v * 1e6:.0f} ns"
    if v < 1:
        return f"{v * 1e3:.1f} µs"
    return f"{v:.2f} ms"


def typing_x11():
    path = out / "typing_x11.txt"
    if not path.exists():
        return None, False
    text = path.read_text(errors="replace")
    m = re.search(r"all arrived within (\d+) ms", text)
    intact = "[  PASSED  ] 1 test" in text
    return (float(m.group(1)) if m else None), intact


rows = []  # (budget name, budget text, measured text, verdict)


def row(name, budget, measured, passed):
    if measured is None:
        rows.append((name, budget, "not measured (see the results folder)", "—"))
    else:
        rows.append((name, budget, measured, "pass" if passed else "FAIL"))


move = ms("input_bench", "mouse_move")
row("hook callback, mouse move", "no lock, < 1 µs", fmt_ms(move), move is not None and move < 1e-3)

press = ms("audio_bench", "BM_press_to_collecting")
row("press → recorder collecting", "< 5 ms", fmt_ms(press), press is not None and press < 5)

channel = ms("speech_bench", "BM_ChannelOneWay120s")
row("120 s of samples across the channel", "< 50 ms", fmt_ms(channel), channel is not None and channel < 50)

def counters(binary, bench):
    return results.get(binary, {}).get(bench)


for label, bench, ours_key, theirs_key in (
        ("engine+worker over the bare whisper_full call", "BM_EngineVsBareWhisper", "engine_ms", "bare_ms"),
        ("sayquill --transcribe over whisper-cli (whole runs)", "BM_OursVsWhisperCli", "ours_ms", "whisper_cli_ms")):
    b = counters("speech_bench", bench)
    if b is None:
        row(label, "< 5 %", None, False)
    else:
        over = (b["ratio_median"] - 1) * 100
        row(label, "< 5 %", f"{over:+.1f} % (median of pairs; means {b[ours_key]:.0f} vs {b[theirs_key]:.0f} ms)",
            over < 5)

records = ms("input_bench", "thousand_cyrillic_records")
row("1,000 Cyrillic chars, Windows: records built", "< 60 ms", fmt_ms(records), records is not None and records < 60)
rows.append(("1,000 Cyrillic chars, Windows: batches sent", "< 60 ms", "Windows only (SendInput)", "—"))
arrived, intact = typing_x11()
row("1,000 Cyrillic chars, X11: arrived intact", "< 500 ms",
    None if arrived is None else f"{arrived:.0f} ms{'' if intact else ' (text NOT intact)'}",
    arrived is not None and arrived < 500 and intact)

save = ms("foundation_bench", "BM_save_default")
row("settings save (write, flush, replace)", "< 5 ms", fmt_ms(save), save is not None and save < 5)

# The controller's own budgets come from its bench when one exists: a benchmark whose name contains
# stop_to_typed, start_to_tray or idle_rss (the last with a counter rss_mb) fills the row.
controller = {"stop → text typed, overhead": ("stop_to_typed", "— (no budget)"),
              "start → tray shown": ("start_to_tray", "— (no budget)"),
              "idle memory, no model": ("idle_rss", "< 80 MB RSS")}
for name, (key, budget) in controller.items():
    found = None
    for binary, benches in results.items():
        for bench_name, b in benches.items():
            if key in bench_name.lower():
                found = b
    if found is None:
        rows.append((name, budget, "measured by the controller bench", "—"))
    elif key == "idle_rss":
        mb = found.get("rss_mb")
        rows.append((name, budget, "see its output" if mb is None else f"{mb:.1f} MB",
                     "—" if mb is None else ("pass" if mb < 80 else "FAIL")))
    else:
        rows.append((name, budget, fmt_ms(found["real_time"] * UNIT_TO_MS[found["time_unit"]]), "—"))

known = {"mouse_move", "BM_press_to_collecting", "BM_ChannelOneWay120s", "BM_EngineVsBareWhisper",
         "BM_OursVsWhisperCli", "thousand_cyrillic_records", "BM_save_default"}
# build_bench has a table of its own below.
extra = [(f"{binary}: {name}", "", fmt_ms(b["real_time"] * UNIT_TO_MS[b["time_unit"]]), "")
         for binary, benches in results.items() for name, b in benches.items()
         if name not in known and binary != "build_bench"]

# A run of some programs only (scripts/bench --only) measured none of the budgets: no table of them then.
if any(r[3] in ("pass", "FAIL") for r in rows):
    widths = [max(len(r[i]) for r in rows + [("budget", "limit", "measured", "verdict")]) for i in range(4)]
    line = "| " + " | ".join("{:<%d}" % w for w in widths) + " |"
    print(line.format("budget", "limit", "measured", "verdict"))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print(line.format(*r))
if extra:
    print("\nOther benchmarks of the run (no budget):")
    for r in extra:
        print(f"  {r[0]}: {r[2]}")

# The shipped build against whisper.cpp's own programs built natively and with the AVX2-only flags (build_bench).
builds = []
path = out / "build_bench.json"
if path.exists():
    try:
        builds = [b for b in json.loads(path.read_text()).get("benchmarks", [])
                  if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred")]
    except json.JSONDecodeError:
        builds = []
if builds:
    print("\nStop → text, the shipped build against whisper.cpp's programs (build_bench; medians, ratios of pairs):")
    head = ("model, speech", "shipped", "native", "AVX2-only", "shipped/native", "shipped/AVX2", "load")
    table = []
    ten = {}
    for b in builds:
        label = b.get("label", b["name"])
        model = label.split(",")[0]
        seconds = round(b.get("seconds", 0))
        load_text = f"{b['load_min']:.0f}–{b['load_max']:.0f}"
        table.append((f"{model}, {seconds} s", f"{b['ours_ms'] / 1000:.2f} s", f"{b['native_ms'] / 1000:.2f} s",
                      f"{b['avx2_ms'] / 1000:.2f} s", f"{b['ours_over_native']:.2f}", f"{b['ours_over_avx2']:.2f}",
                      load_text))
        if seconds == 10:
            ten[model] = b["ours_ms"]
        if "streamed_ms" in b:
            table.append((f"{model}, {seconds} s streamed ({b['streamed_parts']:.0f} parts)",
                          f"{b['streamed_ms'] / 1000:.2f} s", "", "", "", "", load_text))
    widths = [max(len(r[i]) for r in table + [head]) for i in range(len(head))]
    line = "| " + " | ".join("{:<%d}" % w for w in widths) + " |"
    print(line.format(*head))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in table:
        print(line.format(*r))
    for b in builds:
        model = b.get("label", b["name"]).split(",")[0]
        if "streamed_ms" in b and model in ten:
            verdict = "met" if b["streamed_ms"] <= ten[model] else "NOT met"
            print(f"  {model}: 60 s streamed {b['streamed_ms'] / 1000:.2f} s against 10 s whole "
                  f"{ten[model] / 1000:.2f} s: {verdict}")
    worst = max(b["ours_over_native"] for b in builds)
    print(f"  shipped within 5 % of native: {'met' if worst <= 1.05 else 'NOT met'} (worst ratio {worst:.2f})")
