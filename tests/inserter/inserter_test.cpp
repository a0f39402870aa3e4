// SPDX-License-Identifier: MIT
// Text delivery on a recording injector: records, batches, counts, refusals and the clipboard fallback.
#include "inserter/inserter.h"
#include "support/scoped_env.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sayquill::inserter {
namespace {

using platform::SendResult;

QString q(const char* s) { return QString::fromUtf8(s); }

/// Records every call; refuses the call numbered `refuse_call` (1-based) and, with `refuse_paste`, the chord.
class RecordingInjector final : public platform::KeyInjector {
public:
    SendResult send(std::span<const KeyRecord> records) override {
        calls.emplace_back(records.begin(), records.end());
        if (static_cast<int>(calls.size()) == refuse_call) {
            return {0, 5};
        }
        return {records.size(), 0};
    }
    void finish() override { ++finishes; }
    SendResult paste_chord() override {
        ++chords;
        return refuse_paste ? SendResult{1, 5} : SendResult{4, 0};
    }
    bool wait_modifiers_released(std::chrono::milliseconds /*limit*/) override { return !modifier_held; }
    std::optional<std::string> foreground_title() override { return title; }

    std::vector<std::vector<KeyRecord>> calls;
    int refuse_call = 0;
    bool refuse_paste = false;
    bool modifier_held = false;
    int finishes = 0;
    int chords = 0;
    std::optional<std::string> title = std::string("Блокнот");
};

struct BatchCase {
    const char* name;
    QString text;
    std::vector<std::size_t> batch_sizes;
    const char* typed_line;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class Batching : public testing::TestWithParam<BatchCase> {};

TEST_P(Batching, BatchesOfTwoHundredRecordsAndCountsInCodePoints) {
    const BatchCase& c = GetParam();
    RecordingInjector injector;
    QStringList log;
    ASSERT_TRUE(deliver(injector, c.text, [&](const QString& l) { log << l; }));
    std::vector<std::size_t> sizes;
    for (const auto& call : injector.calls) {
        sizes.push_back(call.size());
    }
    EXPECT_EQ(sizes, c.batch_sizes);
    EXPECT_EQ(log, (QStringList{q("target window: Блокнот"), q(c.typed_line)}));
    EXPECT_EQ(injector.finishes, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Batching,
                         testing::Values(BatchCase{"hundred_units_one_batch", QString(100, QChar(0x0436)), {200},
                                                   "typed 100 chars"},
                                         BatchCase{"hundred_and_one_units", QString(101, QChar(u'a')), {200, 2},
                                                   "typed 101 chars"},
                                         BatchCase{"fifty_emoji_are_hundred_units",
                                                   QString::fromUtf8("😀").repeated(51), {200, 4}, "typed 51 chars"},
                                         BatchCase{"line_break_is_a_character", q("a\nb"), {6}, "typed 3 chars"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Records, EmojiIsTwoSurrogatesDownUpAndControlCharactersAreNotTranslated) {
    using platform::KEY_FLAG_UNICODE;
    using platform::KEY_FLAG_UP;
    const std::vector<KeyRecord> expected{{0, 0xD83D, KEY_FLAG_UNICODE},
                                          {0, 0xD83D, KEY_FLAG_UNICODE | KEY_FLAG_UP},
                                          {0, 0xDE00, KEY_FLAG_UNICODE},
                                          {0, 0xDE00, KEY_FLAG_UNICODE | KEY_FLAG_UP},
                                          {0, 0x000A, 4},
                                          {0, 0x000A, 6}};
    EXPECT_EQ(_text_records(QString::fromUtf8("😀\n")), expected);
    EXPECT_EQ(_utf16_units(0x10FFFF), (std::vector<std::uint16_t>{0xDBFF, 0xDFFF}));
    EXPECT_EQ(_utf16_units(0xFFFF), (std::vector<std::uint16_t>{0xFFFF}));
    EXPECT_EQ(_key(28, false), (KeyRecord{0, 28, 8}));
    EXPECT_EQ(_key(28, true), (KeyRecord{0, 28, 10}));
}

TEST(Deliver, EmptyTextSendsAndLogsNothing) {
    RecordingInjector injector;
    QStringList log;
    EXPECT_FALSE(deliver(injector, QString(), [&](const QString& l) { log << l; }));
    EXPECT_FALSE(type_text(injector, QString(), nullptr));
    EXPECT_FALSE(paste(injector, QString(), true, nullptr));
    EXPECT_TRUE(injector.calls.empty());
    EXPECT_TRUE(log.isEmpty());
}

TEST(Deliver, RefusedSecondBatchFallsBackToPastingTheWholeTextAndRestoresTheClipboard) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(Qt::red);
    clipboard->setImage(image);

    RecordingInjector injector;
    injector.refuse_call = 2;
    injector.title.reset();
    QStringList log;
    const QString text = QString(101, QChar(0x0436));
    EXPECT_TRUE(deliver(injector, text, [&](const QString& l) { log << l; }));
    EXPECT_EQ(log, (QStringList{q("target window: нет активного окна"), q("SendInput sent 0/2, error 5"),
                                q("typing refused, falling back to the clipboard"), q("pasted 101 chars")}));
    EXPECT_EQ(injector.chords, 1);
    EXPECT_EQ(injector.finishes, 1);
    // Every format of the clipboard came back, the image included.
    EXPECT_EQ(clipboard->image(), image);
}

TEST(Deliver, RefusedPasteLeavesTheTextOnTheClipboard) {
    QGuiApplication::clipboard()->setText(q("before"));
    RecordingInjector injector;
    injector.refuse_call = 1;
    injector.refuse_paste = true;
    QStringList log;
    EXPECT_FALSE(deliver(injector, q("Привет 😀"), [&](const QString& l) { log << l; }));
    EXPECT_EQ(log.mid(1), (QStringList{q("SendInput sent 0/18, error 5"),
                                       q("typing refused, falling back to the clipboard"),
                                       q("SendInput sent 1/4, error 5"),
                                       q("paste keystroke refused - 8 chars left on the clipboard")}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q("Привет 😀"));
}

TEST(Deliver, HeldModifierIsWaitedForAndReported) {
    RecordingInjector injector;
    injector.modifier_held = true;
    injector.title = std::string();
    QStringList log;
    EXPECT_TRUE(deliver(injector, q("x"), [&](const QString& l) { log << l; }));
    EXPECT_EQ(log, (QStringList{q("target window: окно без заголовка"),
                                q("a modifier key is still held - sending anyway"), q("typed 1 chars")}));
}

TEST(Deliver, ElevatedTargetGetsNothingTypedAndTheTextWaitsOnTheClipboard) {
    QGuiApplication::clipboard()->setText(q("before"));
    RecordingInjector injector;
    QStringList log;
    QStringList notices;
    EXPECT_FALSE(deliver(
        injector, q("Привет"), [&](const QString& l) { log << l; }, [&](const QString& n) { notices << n; },
        [] { return platform::Elevation::higher; }));
    EXPECT_TRUE(injector.calls.empty());
    EXPECT_EQ(injector.chords, 0) << "Ctrl+V would be dropped as well";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q("Привет"));
    EXPECT_EQ(log,
              (QStringList{q("target window: Блокнот"), q("target window is elevated - text left on the clipboard")}));
    EXPECT_EQ(notices,
              QStringList{q("Окно запущено от имени администратора - текст в буфере обмена, вставьте его Ctrl+V")});
}

TEST(Deliver, UnreadableOrLowerTargetIsTypedAsUsual) {
    for (const platform::Elevation answer : {platform::Elevation::unknown, platform::Elevation::not_higher}) {
        RecordingInjector injector;
        QStringList log;
        QStringList notices;
        EXPECT_TRUE(deliver(
            injector, q("ok"), [&](const QString& l) { log << l; }, [&](const QString& n) { notices << n; },
            [answer] { return answer; }));
        EXPECT_EQ(injector.calls.size(), 1U);
        EXPECT_EQ(log.last(), q("typed 2 chars"));
        EXPECT_TRUE(notices.isEmpty());
    }
}

TEST(Press, EnterIsScanCode28DownAndUpInOneCall) {
    RecordingInjector injector;
    EXPECT_TRUE(press(injector, q("enter"), nullptr));
    ASSERT_EQ(injector.calls.size(), 1U);
    EXPECT_EQ(injector.calls[0], (std::vector<KeyRecord>{{0, 28, 8}, {0, 28, 10}}));
    QStringList log;
    EXPECT_FALSE(press(injector, q("f13"), [&](const QString& l) { log << l; }));
    EXPECT_EQ(log, QStringList{q("ValueError: no scan code for key f13")});
}

TEST(Deliver, WithoutAnXServerEverythingIsRefusedAndSaid) {
    const test::ScopedEnv display("DISPLAY", std::string(":9999"));
    const auto injector = platform::create_key_injector();
    QStringList log;
    EXPECT_FALSE(deliver(*injector, q("текст"), [&](const QString& l) { log << l; }));
    EXPECT_EQ(log, (QStringList{q("target window: нет активного окна"), q("SendInput sent 0/10, error 1"),
                                q("typing refused, falling back to the clipboard"), q("SendInput sent 0/4, error 1"),
                                q("paste keystroke refused - 5 chars left on the clipboard")}));
    EXPECT_FALSE(press(*injector, q("enter"), nullptr));
}

} // namespace
} // namespace sayquill::inserter
