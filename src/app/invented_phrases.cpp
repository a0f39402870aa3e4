// SPDX-License-Identifier: MIT
// The phrases that Whisper models invent, and their removal from a transcript.
#include "app/invented_phrases.h"

#include <QFile>

namespace sayquill {

namespace {

/// One word of a text and where it starts, in UTF-16 units.
struct Word {
    QString folded;
    qsizetype start = 0;
};

bool is_word_char(char32_t c) {
    return QChar::isLetterOrNumber(c) || QChar::category(c) == QChar::Mark_NonSpacing ||
           QChar::category(c) == QChar::Mark_SpacingCombining;
}

std::vector<Word> words_of(const QString& text) {
    std::vector<Word> words;
    qsizetype at = 0;
    bool in_word = false;
    while (at < text.size()) {
        const qsizetype start = at;
        char32_t c = text.at(at).unicode();
        if (QChar::isHighSurrogate(c) && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(at), text.at(at + 1));
            at += 2;
        } else {
            at += 1;
        }
        if (!is_word_char(c)) {
            in_word = false;
            continue;
        }
        if (!in_word) {
            words.push_back({QString(), start});
            in_word = true;
        }
        words.back().folded += text.mid(start, at - start).toCaseFolded();
    }
    return words;
}

// What joined a cut phrase to the text before it: blanks, a comma or a dash, an opening quote or bracket.
bool is_joining(QChar c) {
    switch (c.category()) {
    case QChar::Punctuation_Dash:
    case QChar::Punctuation_Open:
    case QChar::Punctuation_InitialQuote:
        return true;
    default:
        break;
    }
    return c.isSpace() || c == QLatin1Char(',') || c == QLatin1Char(';') || c == QLatin1Char(':') ||
           c == QLatin1Char('"') || c == QLatin1Char('\'');
}

} // namespace

InventedPhrases::InventedPhrases(const QStringList& phrases) {
    for (const QString& text : phrases) {
        QStringList words;
        for (const Word& w : words_of(text)) {
            words.append(w.folded);
        }
        if (!words.isEmpty()) {
            phrases_.push_back({text.trimmed(), words});
        }
    }
}

InventedPhrases InventedPhrases::load(const QString& path, const LogFn& log) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (log) {
            log(QStringLiteral("PhraseListError: cannot read %1: %2").arg(path, file.errorString()));
        }
        return {};
    }
    QStringList phrases;
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'))) {
        const QString phrase = line.trimmed();
        if (!phrase.isEmpty() && !phrase.startsWith(QLatin1Char('#'))) {
            phrases.append(phrase);
        }
    }
    return InventedPhrases(phrases);
}

PhraseFilterResult InventedPhrases::filter(const QString& transcript) const {
    PhraseFilterResult result{transcript, std::nullopt, {}};
    while (true) {
        const std::vector<Word> words = words_of(result.text);
        // The longest phrase that ends the text wins: "Спасибо за просмотр и до встречи" over "до встречи".
        const Phrase* found = nullptr;
        for (const Phrase& p : phrases_) {
            const auto n = static_cast<std::size_t>(p.words.size());
            if (n > words.size() || (found != nullptr && n <= static_cast<std::size_t>(found->words.size()))) {
                continue;
            }
            bool ends = true;
            for (std::size_t i = 0; i < n && ends; ++i) {
                ends = words[words.size() - n + i].folded == p.words[static_cast<qsizetype>(i)];
            }
            if (ends) {
                found = &p;
            }
        }
        if (found == nullptr) {
            return result;
        }
        const auto n = static_cast<std::size_t>(found->words.size());
        if (n == words.size()) {
            result.text.clear();
            result.dropped = found->text;
            return result;
        }
        qsizetype end = words[words.size() - n].start;
        while (end > 0 && is_joining(result.text.at(end - 1))) {
            --end;
        }
        result.text.truncate(end);
        result.cut.append(found->text);
    }
}

} // namespace sayquill
