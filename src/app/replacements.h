// SPDX-License-Identifier: MIT
// The user's replacements: words that recognition keeps getting wrong, put right in the transcript, and the
// wanted words handed to recognition as a hint.
#pragma once

#include "config/config.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace sayquill {

/// A transcript after the replacements.
struct ReplacedText {
    QString text;
    /// How many places were replaced.
    int count = 0;
};

/// Replaces every place of the text where a pair's `from` stands as whole words by its `to`, exactly as written.
/// Words are compared after Unicode case folding; the blanks of `from` match any run of blanks of the text.
/// Whole words: the letters, digits or marks at each end of a match are not continued by another such character
/// (nor joined to one by a hyphen, as in "кто-то"); punctuation, blanks, symbols and emoji next to it do not count.
/// Where matches overlap, the longer `from` wins, then the one that starts first, then the earlier pair. Every
/// match is found in the original text, so a `to` is never matched again. Pairs with a blank `from` are skipped.
/// Thread: any.
[[nodiscard]] ReplacedText apply_replacements(const QString& text, const std::vector<Replacement>& pairs);

/// The words handed to recognition as its hint: the pairs' `to` texts, trimmed, that are neither empty nor already
/// in the vocabulary (each once), then the vocabulary as it is. Thread: any.
[[nodiscard]] QStringList prompt_words(const QStringList& vocabulary, const std::vector<Replacement>& pairs);

} // namespace sayquill
