// SPDX-License-Identifier: MIT
// The typing target of the tests (tests/inserter/type_target.cpp): an editor window in a process of its own.
#pragma once

#include "support/process.h"

#include <QString>
#include <chrono>
#include <string>
#include <vector>

namespace sayquill::test {

/// Starts the editor with the title given, on the X display whatever Qt platform the test itself uses, and waits
/// until it has the keyboard focus. Started with posix_spawn (the thread sanitizer cannot follow the clone() that
/// QProcess uses); ended with its process group. Thread: the test's.
class TypeTarget {
  public:
    /// `qt_args` go on the editor's command line after the title (say "-name", "xterm" for its WM_CLASS).
    explicit TypeTarget(const std::string& title, std::chrono::milliseconds ready_limit = std::chrono::seconds(60),
                        const std::vector<std::string>& qt_args = {});
    TypeTarget(const TypeTarget&) = delete;
    TypeTarget& operator=(const TypeTarget&) = delete;
    ~TypeTarget() = default;

    /// True once the window has the focus.
    [[nodiscard]] bool ok() const { return ok_; }
    [[nodiscard]] pid_t pid() const { return process_.pid(); }
    /// What the editor holds now; empty when it does not answer.
    QString text();
    /// Empties the editor.
    void clear();
    /// Selects all the editor holds; `deselect` leaves the cursor where it is with nothing selected.
    void select_all();
    void deselect();
    /// The key presses the editor got with Control held, as Qt names them ("Ctrl+Shift+C"), blank-separated.
    QString chords();
    /// How many Return presses without Shift the editor got (a chat program would have sent that many); -1 when
    /// it does not answer.
    int sends();
    /// Waits until the editor holds `expected`; gives what it holds last.
    QString wait_for_text(const QString& expected, std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// Waits until the editor holds some text that stays the same for `quiet` (typing has ended); gives it.
    QString wait_for_settled_text(std::chrono::milliseconds limit,
                                  std::chrono::milliseconds quiet = std::chrono::milliseconds(500));

  private:
    Process process_;
    bool ok_ = false;
};

} // namespace sayquill::test
