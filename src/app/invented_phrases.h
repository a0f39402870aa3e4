// SPDX-License-Identifier: MIT
// The phrases that Whisper models invent on silence, noise or a cough (subtitle credits, video outros), and
// their removal from a transcript.
#pragma once

#include "core/log_fn.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace sayquill {

/// The file of phrases shipped in the program's "assets" folder: UTF-8, one phrase a line.
inline const QString INVENTED_PHRASES_FILE = QStringLiteral("invented_phrases.txt");

/// What a transcript becomes once the invented phrases are taken away.
struct PhraseFilterResult {
    /// The transcript, or what is left of it after phrases were cut from its end; empty when it was dropped.
    QString text;
    /// The list's phrase that the whole transcript (or what was left of it) was: nothing is to be typed.
    std::optional<QString> dropped;
    /// The list's phrases cut from the end, last first.
    QStringList cut;
};

/// A list of invented phrases. Two texts are compared as their words: runs of letters, digits and marks, in lower
/// case; punctuation, symbols and blanks only separate them ("А.Синецкая" and "а. синецкая" are the same).
/// Thread: any (immutable once built).
class InventedPhrases final {
  public:
    InventedPhrases() = default;
    /// Keeps the phrases that have at least one word.
    explicit InventedPhrases(const QStringList& phrases);

    /// Reads `path`: one phrase a line, UTF-8; blank lines and lines starting with "#" are skipped. A missing or
    /// unreadable file gives an empty list and one log line "PhraseListError: {message}".
    [[nodiscard]] static InventedPhrases load(const QString& path, const LogFn& log);

    /// The whole transcript equal to a phrase: dropped. A transcript ending with a phrase after other words:
    /// the phrase is cut, with the blanks and joining punctuation (",", ";", ":", dashes, opening quotes and
    /// brackets) before it, again as long as another one ends it. Words of a phrase anywhere else are left alone.
    [[nodiscard]] PhraseFilterResult filter(const QString& transcript) const;

    [[nodiscard]] std::size_t size() const { return phrases_.size(); }

  private:
    struct Phrase {
        QString text;
        QStringList words;
    };
    std::vector<Phrase> phrases_;
};

} // namespace sayquill
