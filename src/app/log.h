// SPDX-License-Identifier: MIT
// The application's log file, crash reports into it, and the lookup of data files shipped beside the program.
#pragma once

#include <QString>

namespace sayquill {

/// `sayquill.log` in the settings folder; not created by asking. Thread: any.
QString log_path();

/// Appends "{HH:mm:ss}  {line}" and a line break to the log (creating the settings folder when missing), then
/// echoes "[sayquill] {line}" to standard output. Never fails: a file that cannot be written loses the entry.
/// Line breaks inside `line` are written in the platform's convention. Thread: any; no lock is taken.
void log(const QString& line);

/// The path of a data file: the program's folder, "assets", `name`. The file need not exist. Thread: any.
QString asset(const QString& name);

/// From now on every error that no code handles becomes one "CRASHED: " entry in the log: errors escaping UI
/// event handlers (through the application object's guard), guarded threads, std::terminate and fatal signals
/// (Windows: unhandled SEH exceptions). Call once, first thing in the application's start-up. Thread: GUI.
void install_crash_logging();

} // namespace sayquill
