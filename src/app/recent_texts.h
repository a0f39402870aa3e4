// SPDX-License-Identifier: MIT
// The texts delivered in this run, newest first, for the tray's recent texts, and the programs they went to, for
// the modes page; kept in memory only.
#pragma once

#include "app/dictation_parts.h"

#include <QString>
#include <cstddef>
#include <functional>
#include <vector>

namespace sayquill {

/// How many delivered texts the tray offers again.
inline constexpr std::size_t RECENT_TEXT_COUNT = 10;
/// How many characters of a text its menu entry shows.
inline constexpr qsizetype RECENT_LABEL_CHARS = 40;

/// A text as its menu entry shows it: its first RECENT_LABEL_CHARS characters (code points), each line break
/// (CR LF, CR, LF, U+2028, U+2029) as one space, and "…" after it when it was cut. Thread: any.
[[nodiscard]] QString recent_label(const QString& text);

/// How many programs of the windows dictated into the modes page names.
inline constexpr std::size_t RECENT_PROGRAM_COUNT = 5;

/// The last `count` delivered texts (RECENT_TEXT_COUNT unless told), newest first, each text once: a text
/// delivered again moves to the front. Never written anywhere; gone with the object. Thread: GUI.
class RecentTexts final : public DeliveredTexts {
  public:
    /// `on_change` is called after every change of the list (may be empty).
    explicit RecentTexts(std::function<void()> on_change = {}, std::size_t count = RECENT_TEXT_COUNT);

    void remember(const QString& text) override;
    [[nodiscard]] const std::vector<QString>& texts() const { return texts_; }

  private:
    std::function<void()> on_change_;
    std::size_t count_;
    std::vector<QString> texts_;
};

} // namespace sayquill
