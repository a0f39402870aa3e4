// SPDX-License-Identifier: MIT
// Replacing the words that recognition keeps getting wrong.
#include "app/replacements.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringView>
#include <algorithm>

namespace sayquill {

namespace {

char32_t code_point_at(const QString& s, qsizetype at, qsizetype* next) {
    const QChar c = s.at(at);
    if (c.isHighSurrogate() && at + 1 < s.size() && s.at(at + 1).isLowSurrogate()) {
        *next = at + 2;
        return QChar::surrogateToUcs4(c, s.at(at + 1));
    }
    *next = at + 1;
    return c.unicode();
}

char32_t code_point_before(const QString& s, qsizetype at, qsizetype* start) {
    const QChar c = s.at(at - 1);
    if (c.isLowSurrogate() && at >= 2 && s.at(at - 2).isHighSurrogate()) {
        *start = at - 2;
        return QChar::surrogateToUcs4(s.at(at - 2), c);
    }
    *start = at - 1;
    return c.unicode();
}

// Letters, digits, the marks that go with them, and the underscore of names written as one word.
bool is_word_char(char32_t c) {
    switch (QChar::category(c)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Punctuation_Connector:
        return true;
    default:
        return QChar::isLetterOrNumber(c);
    }
}

// A hyphen between two letters makes one word of them ("кто-то", "из-за"); a dash between words does not.
bool is_hyphen(char32_t c) {
    return c == U'-' || c == U'\u2010' || c == U'\u2011';
}

// Whether the word at an end of a match goes on past it, at `at` or before it: the neighbour is a word
// character, or a hyphen with one beyond it.
bool word_continues_after(const QString& s, qsizetype at) {
    if (at >= s.size()) {
        return false;
    }
    qsizetype next = 0;
    const char32_t c = code_point_at(s, at, &next);
    if (is_word_char(c)) {
        return true;
    }
    if (is_hyphen(c) && next < s.size()) {
        qsizetype unused = 0;
        return is_word_char(code_point_at(s, next, &unused));
    }
    return false;
}

bool word_continues_before(const QString& s, qsizetype at) {
    if (at <= 0) {
        return false;
    }
    qsizetype start = 0;
    const char32_t c = code_point_before(s, at, &start);
    if (is_word_char(c)) {
        return true;
    }
    if (is_hyphen(c) && start > 0) {
        qsizetype unused = 0;
        return is_word_char(code_point_before(s, start, &unused));
    }
    return false;
}

/// A text folded code point by code point, each unit with the code point of the original it came from, so that a
/// match found in the folded text is replaced in the original even where a folding is longer than its source
/// (Unicode's full folding makes "ss" of "ß"; Qt's folds one for one today).
struct Folded {
    QString text;
    std::vector<qsizetype> start;
    std::vector<qsizetype> end;

    explicit Folded(const QString& original) {
        qsizetype at = 0;
        while (at < original.size()) {
            qsizetype next = 0;
            const char32_t c = code_point_at(original, at, &next);
            const QString folded = QString::fromUcs4(&c, 1).toCaseFolded();
            text += folded;
            start.insert(start.end(), static_cast<std::size_t>(folded.size()), at);
            end.insert(end.end(), static_cast<std::size_t>(folded.size()), next);
            at = next;
        }
    }
    /// Whether a match may begin or end at unit `i`: not inside the folding of one code point.
    [[nodiscard]] bool is_seam(qsizetype i) const {
        if (i <= 0 || i >= text.size()) {
            return true;
        }
        const auto u = static_cast<std::size_t>(i);
        return start[u] != start[u - 1];
    }
};

/// A pair's `from` as folded words, and its weight against overlapping matches.
struct Pattern {
    QStringList words;
    qsizetype length = 0;
    std::size_t pair = 0;
};

struct Match {
    qsizetype start = 0;
    qsizetype end = 0;
    const Pattern* pattern = nullptr;
};

// The end (in folded units) of the pattern's match at `at`, or -1.
qsizetype match_end(const QString& folded, qsizetype at, const Pattern& p) {
    for (qsizetype w = 0; w < p.words.size(); ++w) {
        if (w > 0) {
            if (at >= folded.size() || !folded.at(at).isSpace()) {
                return -1;
            }
            while (at < folded.size() && folded.at(at).isSpace()) {
                ++at;
            }
        }
        const QString& word = p.words.at(w);
        if (!QStringView(folded).mid(at).startsWith(word)) {
            return -1;
        }
        at += word.size();
    }
    return at;
}

} // namespace

ReplacedText apply_replacements(const QString& text, const std::vector<Replacement>& pairs) {
    std::vector<Pattern> patterns;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const QStringList words =
            Folded(pairs[i].from).text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (!words.isEmpty()) {
            patterns.push_back({words, words.join(QLatin1Char(' ')).size(), i});
        }
    }
    const Folded folded(text);
    std::vector<Match> found;
    for (const Pattern& p : patterns) {
        for (qsizetype at = 0; at < folded.text.size(); ++at) {
            if (!folded.is_seam(at)) {
                continue;
            }
            const qsizetype end = match_end(folded.text, at, p);
            if (end < 0 || !folded.is_seam(end)) {
                continue;
            }
            const Match m{folded.start[static_cast<std::size_t>(at)], folded.end[static_cast<std::size_t>(end - 1)],
                          &p};
            qsizetype unused = 0;
            const bool starts_word = is_word_char(code_point_at(text, m.start, &unused));
            const bool ends_word = is_word_char(code_point_before(text, m.end, &unused));
            if ((starts_word && word_continues_before(text, m.start)) ||
                (ends_word && word_continues_after(text, m.end))) {
                continue;
            }
            found.push_back(m);
        }
    }
    std::stable_sort(found.begin(), found.end(), [](const Match& a, const Match& b) {
        if (a.pattern->length != b.pattern->length) {
            return a.pattern->length > b.pattern->length;
        }
        if (a.start != b.start) {
            return a.start < b.start;
        }
        return a.pattern->pair < b.pattern->pair;
    });
    std::vector<bool> taken(static_cast<std::size_t>(text.size()), false);
    std::vector<Match> chosen;
    for (const Match& m : found) {
        const auto from = taken.begin() + m.start;
        const auto to = taken.begin() + m.end;
        if (std::find(from, to, true) == to) {
            std::fill(from, to, true);
            chosen.push_back(m);
        }
    }
    std::sort(chosen.begin(), chosen.end(), [](const Match& a, const Match& b) { return a.start < b.start; });
    ReplacedText out;
    qsizetype at = 0;
    for (const Match& m : chosen) {
        out.text += QStringView(text).mid(at, m.start - at);
        out.text += pairs[m.pattern->pair].to;
        at = m.end;
    }
    out.text += QStringView(text).mid(at);
    out.count = static_cast<int>(chosen.size());
    return out;
}

QStringList prompt_words(const QStringList& vocabulary, const std::vector<Replacement>& pairs) {
    // whisper.cpp keeps the last tokens of a prompt that is too long (half its text context), so the vocabulary
    // goes last: what the user listed there stays, the wanted words of the replacements give way first.
    QSet<QString> seen(vocabulary.begin(), vocabulary.end());
    QStringList words;
    for (const Replacement& r : pairs) {
        const QString word = r.to.trimmed();
        if (!word.isEmpty() && !seen.contains(word)) {
            seen.insert(word);
            words.append(word);
        }
    }
    return words + vocabulary;
}

} // namespace sayquill
