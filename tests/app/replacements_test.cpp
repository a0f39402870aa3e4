// SPDX-License-Identifier: MIT
// The user's replacements: whole words without case in Cyrillic and Latin, phrases across blanks, punctuation and
// emoji beside a match, overlapping pairs, no replacement fed by another; the wanted words in the hint.
#include "app/replacements.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace sayquill {
namespace {

QString u(const char* utf8) {
    return QString::fromUtf8(utf8);
}

const std::vector<Replacement> JSON = {{u("джейсон"), u("JSON")}};

struct Case {
    const char* name;
    const char* text;
    std::vector<Replacement> pairs;
    const char* expected;
    int count;
};
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class Replacing : public testing::TestWithParam<Case> {};

TEST_P(Replacing, ReplacesWholeWordsOnce) {
    const Case& c = GetParam();
    const ReplacedText r = apply_replacements(u(c.text), c.pairs);
    EXPECT_EQ(r.text.toStdString(), std::string(c.expected));
    EXPECT_EQ(r.count, c.count);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Replacing,
    testing::Values(
        Case{"CyrillicInAnyCase", "Открой джейсон, Джейсон и ДЖЕЙСОН", JSON, "Открой JSON, JSON и JSON", 3},
        Case{"YoFoldsLikeAnyLetter", "ЁЖИК и Ёжик", {{u("ёжик"), u("Ёжик-бот")}}, "Ёжик-бот и Ёжик-бот", 2},
        Case{"LatinFromToItsOwnSpelling",
             "Запусти SAYQUIL и sayquil",
             {{u("sayquil"), u("Sayquill")}},
             "Запусти Sayquill и Sayquill",
             2},
        Case{"MixedScriptsInOneFrom", "Залей на git хаб", {{u("Git хаб"), u("GitHub")}}, "Залей на GitHub", 1},
        Case{"PunctuationNextToTheWord", "«джейсон»: (джейсон)! джейсон? -джейсон.", JSON,
             "«JSON»: (JSON)! JSON? -JSON.", 4},
        Case{"PartOfALongerWordIsLeftAlone", "джейсоны, суперджейсон, джейсон2, джейсон_x", JSON,
             "джейсоны, суперджейсон, джейсон2, джейсон_x", 0},
        Case{"AHyphenJoinsAWordButADashDoesNot",
             "кто-то сказал то - и то",
             {{u("то"), u("ТО")}},
             "кто-то сказал ТО - и ТО",
             2},
        Case{"AMarkAfterTheLetterContinuesIt", "и\xcc\x86 и", {{u("и"), u("Y")}}, "и\xcc\x86 Y", 1},
        Case{"APhraseSpansAnyRunOfBlanks",
             "сей куил,\tсей   куил, сей\xc2\xa0куил",
             {{u("сей  куил"), u("Sayquill")}},
             "Sayquill,\tSayquill, Sayquill",
             3},
        Case{"APhraseDoesNotSpanPunctuationOrJoinedWords",
             "сей, куил; сейкуил",
             {{u("сей куил"), u("Sayquill")}},
             "сей, куил; сейкуил",
             0},
        Case{"ToIsKeptExactlyAsWritten",
             "Сейкуил работает.",
             {{u("сейкуил"), u("SayQuill™")}},
             "SayQuill™ работает.",
             1},
        Case{"EmojiNextToTheMatch", "😀джейсон👍 и 👨‍💻 джейсон🇷🇺", JSON,
             "😀JSON👍 и 👨‍💻 JSON🇷🇺", 2},
        Case{"TheLongerFromWinsWhereverItIsListed",
             "нода джиэс и нода",
             {{u("нода"), u("Node")}, {u("нода джиэс"), u("Node.js")}},
             "Node.js и Node",
             2},
        Case{"TheLongerOfTwoOverlappingPhrasesWins", "а б в г", {{u("а б"), u("X")}, {u("б в г"), u("Y")}}, "а Y", 1},
        Case{"OfTwoEqualOverlappingPhrasesTheFirstToStartWins",
             "а б в",
             {{u("б в"), u("Y")}, {u("а б"), u("X")}},
             "X в",
             1},
        Case{"OneFromOverlappingItselfIsReplacedOnce", "ха ха ха", {{u("ха ха"), u("хаха")}}, "хаха ха", 1},
        Case{"TheSameFromTwiceTheEarlierPairWins",
             "джейсон",
             {{u("Джейсон"), u("JSON")}, {u("джейсон"), u("Jason")}},
             "JSON",
             1},
        Case{"AReplacementNeverFeedsAnother",
             "джейсон и json",
             {{u("джейсон"), u("json")}, {u("json"), u("ДЖЕЙСОН")}},
             "json и ДЖЕЙСОН",
             2},
        Case{"AToHoldingItsFromIsNotMatchedAgain", "а", {{u("а"), u("а а")}}, "а а", 1},
        Case{"AnEmptyToRemovesTheWord", "ну эээ да", {{u("эээ"), QString()}}, "ну  да", 1},
        Case{"ABlankFromIsSkipped", "а б", {{u("  "), u("x")}, {QString(), u("y")}}, "а б", 0},
        Case{"NothingToReplace", "", JSON, "", 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(PromptWords, TheWantedWordsComeOnceAndBeforeTheVocabulary) {
    const std::vector<Replacement> pairs = {
        {u("джейсон"), u("JSON")}, {u("сейкуил"), u(" Sayquill ")}, {u("эээ"), QString()}, {u("жсон"), u("JSON")}};
    EXPECT_EQ(prompt_words({u("Sayquill"), u("PortAudio")}, pairs),
              (QStringList{u("JSON"), u("Sayquill"), u("PortAudio")}));
    EXPECT_EQ(prompt_words({}, pairs), (QStringList{u("JSON"), u("Sayquill")}));
    EXPECT_EQ(prompt_words({u("PortAudio"), u("PortAudio")}, {}), (QStringList{u("PortAudio"), u("PortAudio")}));
}

} // namespace
} // namespace sayquill
