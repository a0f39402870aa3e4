// SPDX-License-Identifier: MIT
// Text delivery on a recording injector: records, batches, counts, refusals and the clipboard fallback.
#include "inserter/inserter.h"
#include "support/scoped_env.h"
#include "support/text.h"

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
using test::q;

/// Records what every call typed or pressed; refuses the call numbered `refuse_call` (1-based) and, with
/// `refuse_paste`, the chord. Counts the events of a call as the system would (`key_events_of`).
class RecordingInjector final : public platform::KeyInjector {
  public:
    SendResult type(std::u32string_view text) override {
        typed.emplace_back(text);
        return _answer(platform::key_events_of(text));
    }
    SendResult press(platform::NamedKey key) override {
        pressed.push_back(key);
        return _answer(2);
    }
    void finish() override { ++finishes; }
    SendResult paste_chord() override {
        ++chords;
        return refuse_paste ? SendResult{1, 5} : SendResult{4, 0};
    }
    SendResult copy_chord() override {
        ++copies;
        return refuse_copy ? SendResult{0, 5} : SendResult{4, 0};
    }
    bool wait_modifiers_released(std::chrono::milliseconds /*limit*/) override { return !modifier_held; }
    std::optional<std::string> foreground_title() override { return title; }

    std::vector<std::u32string> typed;
    std::vector<platform::NamedKey> pressed;
    int refuse_call = 0;
    bool refuse_paste = false;
    bool refuse_copy = false;
    int copies = 0;
    bool modifier_held = false;
    int finishes = 0;
    int chords = 0;
    std::optional<std::string> title = std::string("Блокнот");

  private:
    SendResult _answer(std::size_t events) {
        ++calls_;
        return calls_ == refuse_call ? SendResult{0, 5} : SendResult{events, 0};
    }
    int calls_ = 0;
};

struct BatchCase {
    const char* name;
    QString text;
    std::vector<std::size_t> batch_sizes;
    const char* typed_line;
};
void PrintTo(const BatchCase& c, std::ostream* os) {
    *os << c.name;
}

class Batching : public testing::TestWithParam<BatchCase> {};

TEST_P(Batching, BatchesOfTwoHundredRecordsAndCountsInCodePoints) {
    const BatchCase& c = GetParam();
    RecordingInjector injector;
    QStringList log;
    ASSERT_TRUE(deliver(injector, c.text, [&](const QString& l) { log << l; }));
    std::vector<std::size_t> sizes;
    std::u32string all;
    for (const auto& call : injector.typed) {
        sizes.push_back(platform::key_events_of(call));
        all += call;
    }
    EXPECT_EQ(sizes, c.batch_sizes);
    EXPECT_EQ(all, c.text.toStdU32String()) << "every character once, in order";
    EXPECT_EQ(log, (QStringList{q("target window: Блокнот"), q(c.typed_line)}));
    EXPECT_EQ(injector.finishes, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Batching,
    testing::Values(
        BatchCase{"hundred_units_one_batch", QString(100, QChar(0x0436)), {200}, "typed 100 chars"},
        BatchCase{"hundred_and_one_units", QString(101, QChar(u'a')), {200, 2}, "typed 101 chars"},
        BatchCase{"fifty_emoji_are_hundred_units", QString::fromUtf8("😀").repeated(51), {200, 4}, "typed 51 chars"},
        BatchCase{"emoji_is_not_split_between_calls",
                  QString(99, QChar(u'a')) + QString::fromUtf8("😀"),
                  {198, 4},
                  "typed 100 chars"},
        BatchCase{"line_break_is_shift_enter", q("a\nb"), {8}, "typed 3 chars"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Records, EventsAreCountedAsUtf16RecordsAndEveryLineBreakIsOneLineFeed) {
    EXPECT_EQ(platform::key_events_of(U"😀\n"), 8U) << "a line break is Shift+Enter: four events";
    EXPECT_EQ(platform::key_events_of(U"\U0010FFFF\uFFFF"), 6U);
    RecordingInjector injector;
    ASSERT_TRUE(type_text(injector, q("a\nb\t\r\nc\rd\n\n"), nullptr));
    EXPECT_EQ(injector.typed, std::vector<std::u32string>{U"a\nb\t\nc\nd\n\n"}) << "CR LF is one line break";
    EXPECT_TRUE(injector.pressed.empty()) << "a line break is typed, not a named Enter press";
}

TEST(Deliver, EmptyTextSendsAndLogsNothing) {
    RecordingInjector injector;
    QStringList log;
    EXPECT_FALSE(deliver(injector, QString(), [&](const QString& l) { log << l; }));
    EXPECT_FALSE(type_text(injector, QString(), nullptr));
    EXPECT_FALSE(paste(injector, QString(), true, nullptr));
    EXPECT_TRUE(injector.typed.empty());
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
    EXPECT_EQ(
        log.mid(1),
        (QStringList{q("SendInput sent 0/18, error 5"), q("typing refused, falling back to the clipboard"),
                     q("SendInput sent 1/4, error 5"), q("paste keystroke refused - 8 chars left on the clipboard")}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q("Привет 😀"));
}

TEST(CopySelection, ARefusedChordCopiesNothingAndGivesTheClipboardBackAtOnce) {
    QGuiApplication::clipboard()->setText(q("прежнее"));
    RecordingInjector injector;
    injector.refuse_copy = true;
    QStringList log;
    EXPECT_EQ(copy_selection(injector, std::chrono::seconds(30), [&](const QString& l) { log << l; }), std::nullopt);
    EXPECT_EQ(log, (QStringList{q("copy keystroke refused, error 5"), q("no selection copied")}));
    EXPECT_EQ(injector.copies, 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q("прежнее"));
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

struct PressCase {
    const char* name;
    platform::NamedKey key;
};

class Press : public testing::TestWithParam<PressCase> {};

TEST_P(Press, NamedKeyInOneCallThenFinished) {
    RecordingInjector injector;
    EXPECT_TRUE(press(injector, q(GetParam().name), nullptr));
    EXPECT_EQ(injector.pressed, std::vector<platform::NamedKey>{GetParam().key});
    EXPECT_TRUE(injector.typed.empty());
    EXPECT_EQ(injector.finishes, 1);
}

INSTANTIATE_TEST_SUITE_P(Table, Press,
                         testing::Values(PressCase{"enter", platform::NamedKey::Enter},
                                         PressCase{"esc", platform::NamedKey::Escape},
                                         PressCase{"ctrl", platform::NamedKey::Control},
                                         PressCase{"v", platform::NamedKey::V}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Deliver, ElevatedTargetGetsNothingTypedAndTheTextWaitsOnTheClipboard) {
    QGuiApplication::clipboard()->setText(q("before"));
    RecordingInjector injector;
    QStringList log;
    QStringList notices;
    EXPECT_FALSE(deliver(
        injector, q("Привет"), [&](const QString& l) { log << l; }, [&](const QString& n) { notices << n; },
        [] { return platform::Elevation::Higher; }));
    EXPECT_TRUE(injector.typed.empty());
    EXPECT_TRUE(injector.pressed.empty());
    EXPECT_EQ(injector.chords, 0) << "Ctrl+V would be dropped as well";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q("Привет"));
    EXPECT_EQ(log,
              (QStringList{q("target window: Блокнот"), q("target window is elevated - text left on the clipboard")}));
    EXPECT_EQ(notices,
              QStringList{q("Окно запущено от имени администратора - текст в буфере обмена, вставьте его Ctrl+V")});
}

TEST(Deliver, UnreadableOrLowerTargetIsTypedAsUsual) {
    for (const platform::Elevation answer : {platform::Elevation::Unknown, platform::Elevation::NotHigher}) {
        RecordingInjector injector;
        QStringList log;
        QStringList notices;
        EXPECT_TRUE(deliver(
            injector, q("ok"), [&](const QString& l) { log << l; }, [&](const QString& n) { notices << n; },
            [answer] { return answer; }));
        EXPECT_EQ(injector.typed.size(), 1U);
        EXPECT_EQ(log.last(), q("typed 2 chars"));
        EXPECT_TRUE(notices.isEmpty());
    }
}

TEST(PressRefused, UnknownNameAndRefusedCallAreSaid) {
    RecordingInjector injector;
    QStringList log;
    EXPECT_FALSE(press(injector, q("f13"), [&](const QString& l) { log << l; }));
    EXPECT_TRUE(injector.pressed.empty());
    injector.refuse_call = 1;
    EXPECT_FALSE(press(injector, q("enter"), [&](const QString& l) { log << l; }));
    EXPECT_EQ(log, (QStringList{q("ValueError: no scan code for key f13"), q("SendInput sent 0/2, error 5")}));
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
