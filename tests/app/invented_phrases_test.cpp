// SPDX-License-Identifier: MIT
// Whisper's invented phrases: the whole transcript dropped, a phrase at its end cut, the same words elsewhere
// left alone; the phrase file as shipped, and a file that is missing or odd.
#include "app/invented_phrases.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace sayquill {
namespace {

const QStringList LIST = {
    QStringLiteral("Продолжение следует..."),
    QStringLiteral("Спасибо за просмотр!"),
    QStringLiteral("Редактор субтитров А.Синецкая Корректор А.Егорова"),
    QStringLiteral("Субтитры сделал DimaTorzok"),
    QStringLiteral("I'll see you next time."),
    QStringLiteral("Thanks for watching and I'll see you next time."),
    QStringLiteral("Subtitles by the Amara.org community"),
};

struct FilterCase {
    const char* name;
    const char* transcript;
    const char* text;    ///< what is left
    const char* dropped; ///< the phrase the whole was, or null
    QStringList cut;
};
void PrintTo(const FilterCase& c, std::ostream* os) {
    *os << c.name;
}

class PhraseFilter : public testing::TestWithParam<FilterCase> {};

TEST_P(PhraseFilter, DropsCutsOrLeavesAlone) {
    const FilterCase& c = GetParam();
    const PhraseFilterResult r = InventedPhrases(LIST).filter(QString::fromUtf8(c.transcript));
    EXPECT_EQ(r.text.toStdString(), std::string(c.text));
    EXPECT_EQ(r.dropped, c.dropped != nullptr ? std::optional(QString::fromUtf8(c.dropped)) : std::nullopt);
    EXPECT_EQ(r.cut, c.cut);
}

const QString FOLLOWS = QStringLiteral("Продолжение следует...");
const QString THANKS = QStringLiteral("Спасибо за просмотр!");

INSTANTIATE_TEST_SUITE_P(
    Table, PhraseFilter,
    testing::Values(
        FilterCase{"WholeTranscript", "Продолжение следует...", "", "Продолжение следует...", {}},
        FilterCase{
            "CaseBlanksAndPunctuationDoNotCount", "  продолжение СЛЕДУЕТ!!!  ", "", "Продолжение следует...", {}},
        FilterCase{"InitialsWithOrWithoutBlanks",
                   "Редактор субтитров А. Синецкая, корректор А. Егорова.",
                   "",
                   "Редактор субтитров А.Синецкая Корректор А.Егорова",
                   {}},
        FilterCase{"LatinNameInACyrillicPhrase", "субтитры сделал Dimatorzok", "", "Субтитры сделал DimaTorzok", {}},
        FilterCase{"English", "Subtitles by the Amara.org community.", "", "Subtitles by the Amara.org community", {}},
        FilterCase{"EndOfARealTranscriptIsCut",
                   "Встречаемся в пять. Продолжение следует...",
                   "Встречаемся в пять.",
                   nullptr,
                   {FOLLOWS}},
        FilterCase{"TheJoiningCommaGoesWithIt",
                   "Встречаемся в пять, спасибо за просмотр!",
                   "Встречаемся в пять",
                   nullptr,
                   {THANKS}},
        FilterCase{
            "QuotesAndColonBeforeItGoWithIt", "Он сказал: «Продолжение следует»", "Он сказал", nullptr, {FOLLOWS}},
        FilterCase{"SeveralAtTheEndAreAllCut",
                   "Итак. Спасибо за просмотр! Продолжение следует...",
                   "Итак.",
                   nullptr,
                   {FOLLOWS, THANKS}},
        FilterCase{"OnlyPhrasesIsDropped",
                   "Спасибо за просмотр! Продолжение следует...",
                   "",
                   "Спасибо за просмотр!",
                   {FOLLOWS}},
        FilterCase{"TheLongestPhraseThatEndsItIsCut",
                   "Good night. Thanks for watching and I'll see you next time!",
                   "Good night.",
                   nullptr,
                   {QStringLiteral("Thanks for watching and I'll see you next time.")}},
        FilterCase{"TheSameWordsElsewhereAreLeftAlone",
                   "Продолжение следует, сказал он и ушёл.",
                   "Продолжение следует, сказал он и ушёл.",
                   nullptr,
                   {}},
        FilterCase{"ALongerSentenceThatStartsLikeOneIsLeftAlone",
                   "Спасибо за просмотр фильма вчера.",
                   "Спасибо за просмотр фильма вчера.",
                   nullptr,
                   {}},
        FilterCase{"APartOfAPhraseIsLeftAlone", "Следует.", "Следует.", nullptr, {}},
        FilterCase{"AWordThatOnlyEndsLikeThePhraseIsLeftAlone",
                   "Это непродолжение следует",
                   "Это непродолжение следует",
                   nullptr,
                   {}},
        FilterCase{"CharactersBeyondTheBasicPlane", "Пока 😀 спасибо за просмотр", "Пока 😀", nullptr, {THANKS}},
        FilterCase{"Empty", "", "", nullptr, {}}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(PhraseFile, AMissingFileIsAnEmptyListAndOneLogLine) {
    QTemporaryDir dir;
    QStringList lines;
    const InventedPhrases phrases =
        InventedPhrases::load(dir.filePath(QStringLiteral("absent.txt")), [&](const QString& l) { lines << l; });
    EXPECT_EQ(phrases.size(), 0U);
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("PhraseListError: cannot read "))) << lines[0].toStdString();
    EXPECT_EQ(phrases.filter(QStringLiteral("Продолжение следует...")).text, QStringLiteral("Продолжение следует..."));
    // A folder in its place cannot be read either.
    lines.clear();
    EXPECT_EQ(InventedPhrases::load(dir.path(), [&](const QString& l) { lines << l; }).size(), 0U);
    EXPECT_EQ(lines.size(), 1);
}

TEST(PhraseFile, WindowsLineEndsCommentsAndLinesWithoutWordsAreSkipped) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("phrases.txt"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("\xEF\xBB\xBF# a comment\r\n"
               "\r\n"
               "  Продолжение следует...  \r\n"
               "...\r\n"
               "Thanks for watching!");
    file.close();
    QStringList lines;
    const InventedPhrases phrases = InventedPhrases::load(path, [&](const QString& l) { lines << l; });
    EXPECT_TRUE(lines.isEmpty());
    EXPECT_EQ(phrases.size(), 2U);
    EXPECT_EQ(phrases.filter(QStringLiteral("продолжение следует")).dropped, QStringLiteral("Продолжение следует..."));
    EXPECT_EQ(phrases.filter(QStringLiteral("Thanks for watching")).dropped, QStringLiteral("Thanks for watching!"));
}

TEST(PhraseFile, TheShippedListHasTheWellKnownOnes) {
    QStringList lines;
    const InventedPhrases phrases =
        InventedPhrases::load(QStringLiteral(SAYQUILL_PHRASES_SOURCE), [&](const QString& l) { lines << l; });
    EXPECT_TRUE(lines.isEmpty());
    for (const char* known :
         {"Продолжение следует...", "Субтитры сделал DimaTorzok", "Субтитры создавал DimaTorzok",
          "Редактор субтитров А.Синецкая Корректор А.Егорова", "Спасибо за просмотр!", "Thank you for watching!",
          "Thanks for watching!", "Subtitles by the Amara.org community"}) {
        EXPECT_TRUE(phrases.filter(QString::fromUtf8(known)).dropped.has_value()) << known;
    }
    // Nothing that a user may well say at the end of a real message.
    for (const char* real : {"Спасибо.", "Спасибо за внимание.", "Thank you.", "До встречи!", "Пока!"}) {
        EXPECT_EQ(phrases.filter(QString::fromUtf8(real)).text, QString::fromUtf8(real)) << real;
    }
}

} // namespace
} // namespace sayquill
