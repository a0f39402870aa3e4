// SPDX-License-Identifier: MIT
// Settings building blocks: card dividers, rows, the switch's state, colours and animation.
#include "platform/crash.h"
#include "ui/widgets.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <array>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <utility>
#include <vector>

namespace sayquill {
namespace {

// Checks the building blocks from the outside, through object names, layouts, grabbed pixels and
// signals. Cards and rows are tested from tables of cases; the switch is tested both at rest and
// in the middle of its animation. The shortcut button is paired with a fake capture that stores
// one callback and calls it on a separate thread. A click on the button arms the capture, a press
// takes the callback out, and the result reaches the widget when the UI thread runs its event
// loop, so tests wait for the signal after a press.
struct CardCase {
    const char* name;
    int rows;
    int dividers;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in
// failure messages; without it the struct would appear as raw bytes.
void PrintTo(const CardCase& c, std::ostream* os) {
    *os << c.name;
}

class CardRows : public testing::TestWithParam<CardCase> {};

TEST_P(CardRows, DividersOnlyBetweenRows) {
    const CardCase& c = GetParam();
    Card card;
    EXPECT_EQ(card.objectName(), QStringLiteral("card"));
    for (int i = 0; i < c.rows; ++i) {
        auto* row = new Row(QStringLiteral("row %1").arg(i));
        EXPECT_EQ(card.add_row(row), row);
        // The card becomes the row's parent, so the row made with new is deleted together with the
        // card.
        EXPECT_EQ(row->parentWidget(), &card);
    }
    EXPECT_EQ(card.findChildren<QFrame*>(QStringLiteral("divider")).size(), c.dividers);
    // Three rows give 3 + 2 = 5 items: rows at 0, 2 and 4, dividers at 1 and 3.
    ASSERT_EQ(card.box->count(), c.rows + c.dividers);
    // Rows at even places, dividers between them.
    for (int i = 0; i < card.box->count(); ++i) {
        QWidget* item = card.box->itemAt(i)->widget();
        // An item that holds a spacer or a nested layout has no widget, so stop before it is
        // dereferenced.
        ASSERT_NE(item, nullptr);
        if (i % 2 == 0) {
            EXPECT_EQ(item->objectName(), QStringLiteral("row")) << "item " << i;
        } else {
            EXPECT_EQ(item->objectName(), QStringLiteral("divider")) << "item " << i;
            EXPECT_EQ(item->minimumHeight(), 1);
            EXPECT_EQ(item->maximumHeight(), 1);
        }
    }
    EXPECT_EQ(card.box->contentsMargins(), QMargins(0, 0, 0, 0));
    EXPECT_EQ(card.box->spacing(), 0);
}

// The empty card is the case where "one divider fewer than rows" does not hold: it must give 0,
// not -1.
INSTANTIATE_TEST_SUITE_P(Counts, CardRows,
                         testing::Values(CardCase{"Empty", 0, 0}, CardCase{"OneRow", 1, 0}, CardCase{"TwoRows", 2, 1},
                                         CardCase{"ThreeRows", 3, 2}),
                         [](const testing::TestParamInfo<CardCase>& info) { return std::string(info.param.name); });

// The strings are UTF-8, and an empty subtitle stands for no subtitle at all.
struct RowCase {
    const char* name;
    const char* title;
    const char* subtitle;
    bool has_control;
};

void PrintTo(const RowCase& c, std::ostream* os) {
    *os << c.name;
}

class RowParts : public testing::TestWithParam<RowCase> {};

TEST_P(RowParts, SubtitleOnlyWhenGivenControlAtTheRight) {
    const RowCase& c = GetParam();
    // Not deleted here: the row becomes the control's parent, as checked below, and deletes it.
    QWidget* control = c.has_control ? new QPushButton(QStringLiteral("x")) : nullptr;
    Row row(QString::fromUtf8(c.title), QString::fromUtf8(c.subtitle), control);
    EXPECT_EQ(row.objectName(), QStringLiteral("row"));

    const auto* title = row.findChild<QLabel*>(QStringLiteral("rowTitle"));
    ASSERT_NE(title, nullptr) << "the title label exists even when empty";
    EXPECT_EQ(title->text(), QString::fromUtf8(c.title));

    const auto* subtitle = row.findChild<QLabel*>(QStringLiteral("rowSubtitle"));
    // Without a subtitle the label must be absent, not just blank, so it cannot take up height
    // under the title.
    if (QString::fromUtf8(c.subtitle).isEmpty()) {
        EXPECT_EQ(subtitle, nullptr);
    } else {
        ASSERT_NE(subtitle, nullptr);
        EXPECT_EQ(subtitle->text(), QString::fromUtf8(c.subtitle));
        EXPECT_TRUE(subtitle->wordWrap());
    }

    auto* layout = qobject_cast<QHBoxLayout*>(row.layout());
    // The cast gives null for a missing layout or one of another class, and all the checks below
    // depend on it.
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->contentsMargins(), QMargins(18, 14, 18, 14));
    EXPECT_EQ(layout->spacing(), 12);
    EXPECT_EQ(layout->stretch(0), 1) << "the text column takes the spare width";
    if (control != nullptr) {
        ASSERT_EQ(layout->count(), 2);
        EXPECT_EQ(layout->itemAt(1)->widget(), control);
        EXPECT_EQ(layout->itemAt(1)->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        EXPECT_EQ(layout->stretch(1), 0);
        EXPECT_EQ(control->parentWidget(), &row);
    } else {
        // The text column alone: no empty slot is kept for the absent control.
        EXPECT_EQ(layout->count(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, RowParts,
                         testing::Values(RowCase{"TitleOnly", "Язык", "", false},
                                         RowCase{"WithSubtitleAndControl", "Звуковые сигналы",
                                                 "Короткий сигнал на старте и в конце записи", true},
                                         RowCase{"EmptyTitleWithControl", "", "", true}),
                         [](const testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

TEST(SectionTitle, IsALabelNamedForTheStyleSheet) {
    SectionTitle title(QStringLiteral("Память"));
    EXPECT_EQ(title.objectName(), QStringLiteral("sectionTitle"));
    EXPECT_EQ(title.text(), QStringLiteral("Память"));
}

const QColor TRACK_ON(0x2f, 0x7c, 0xf6);
const QColor TRACK_OFF(0x5b, 0x61, 0x67);
const QColor KNOB(0xff, 0xff, 0xff);

// Renders the switch as it stands at the moment of the call, without waiting for a paint event, so
// a test can look at the state right after a click. Tests compare colours exactly, so the points
// have to lie away from the anti-aliased edges.
QColor pixel_of(Switch& toggle, int x, int y) {
    return toggle.grab().toImage().pixelColor(x, y);
}

class SwitchBuilt : public testing::TestWithParam<bool> {};

TEST_P(SwitchBuilt, ShowsItsStateAtOnceWithoutAnimation) {
    const bool on = GetParam();
    Switch toggle(on);
    EXPECT_TRUE(toggle.isCheckable());
    EXPECT_EQ(toggle.isChecked(), on);
    EXPECT_EQ(toggle.minimumSize(), QSize(44, 24));
    EXPECT_EQ(toggle.maximumSize(), QSize(44, 24));
    EXPECT_EQ(toggle.cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(toggle.animation()->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(toggle.animation()->duration(), 120);
    EXPECT_DOUBLE_EQ(toggle.get_offset(), on ? 1.0 : 0.0);
    // The same value has to be reachable as a Qt property, since that is how a QPropertyAnimation
    // reads and writes it.
    EXPECT_DOUBLE_EQ(toggle.property("offset").toDouble(), on ? 1.0 : 0.0);
    // In a track 44 wide, the knob of 20 with a margin of 2 rests at 44 - 20 - 2 = 22 when on and
    // at 2 when off, a travel of 20.
    EXPECT_EQ(toggle.knob_rect(), QRectF(on ? 22 : 2, 2, 20, 20));
    // The track is sampled where the knob is not: off, the knob covers 2 to 22 and x = 38 is free;
    // on, it covers 22 to 42 and x = 6 is free. The next line samples the knob's centre, at 12 or
    // 32.
    EXPECT_EQ(pixel_of(toggle, on ? 6 : 38, 12), on ? TRACK_ON : TRACK_OFF);
    EXPECT_EQ(pixel_of(toggle, on ? 32 : 12, 12), KNOB);
}

INSTANTIATE_TEST_SUITE_P(States, SwitchBuilt, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

TEST(Switch, ClickTogglesTrackColourAtOnceKnobSlides) {
    Switch toggle(false);
    toggle.show();
    QSignalSpy toggled(&toggle, &QAbstractButton::toggled);
    QSignalSpy finished(toggle.animation(), &QAbstractAnimation::finished);

    QTest::mouseClick(&toggle, Qt::LeftButton);
    // No wait is needed: the signal is emitted while the click is being handled.
    ASSERT_EQ(toggled.size(), 1);
    EXPECT_TRUE(toggled.at(0).at(0).toBool());
    // Before the knob has moved, the free end of the track already has the new colour.
    EXPECT_EQ(pixel_of(toggle, 38, 12), TRACK_ON);
    // Waiting runs the event loop, which is what moves the animation forward.
    ASSERT_TRUE(finished.wait(2000));
    EXPECT_DOUBLE_EQ(toggle.get_offset(), 1.0);
    EXPECT_EQ(pixel_of(toggle, 6, 12), TRACK_ON);
    EXPECT_EQ(pixel_of(toggle, 32, 12), KNOB);

    QTest::mouseClick(&toggle, Qt::LeftButton);
    EXPECT_FALSE(toggle.isChecked());
    // The knob is still near the on end, so the sample moves to the left side, the free one this
    // time.
    EXPECT_EQ(pixel_of(toggle, 6, 12), TRACK_OFF);
    ASSERT_TRUE(finished.wait(2000));
    EXPECT_DOUBLE_EQ(toggle.get_offset(), 0.0);
}

TEST(Switch, ProgramChangeAnimatesToo) {
    Switch toggle(true);
    toggle.setChecked(false);
    EXPECT_EQ(toggle.animation()->state(), QAbstractAnimation::Running);
    EXPECT_EQ(toggle.animation()->endValue().toDouble(), 0.0);
    // Creating the spy after the start loses nothing, because the run cannot finish before the
    // event loop gets control.
    QSignalSpy finished(toggle.animation(), &QAbstractAnimation::finished);
    ASSERT_TRUE(finished.wait(2000));
    EXPECT_DOUBLE_EQ(toggle.get_offset(), 0.0);
}

TEST(Switch, SecondToggleTurnsBackFromWhereTheKnobIsAndTakesTheFullTime) {
    Switch toggle(false);
    toggle.setChecked(true);
    // Half-way through the first run, in the animation's own time, so the test does not race the clock.
    toggle.animation()->setCurrentTime(60);
    // 60 of 120 ms is half of the run, and the offset there must be 0.5 for the later checks to
    // hold.
    ASSERT_NEAR(toggle.get_offset(), 0.5, 1e-9);

    // Started before the change, so the measured time covers the whole second run.
    QElapsedTimer since_second_change;
    since_second_change.start();
    toggle.setChecked(false);
    EXPECT_EQ(toggle.animation()->state(), QAbstractAnimation::Running);
    // The knob as the switch paints it, sampled until the run ends.
    std::vector<double> offsets{toggle.get_offset()};
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Sampled before the state is read, so the call that sees the animation stopped has
            // also stored the final offset, which the check on the last element relies on.
            offsets.push_back(toggle.get_offset());
            return toggle.animation()->state() == QAbstractAnimation::Stopped;
        },
        2000));
    const qint64 elapsed_ms = since_second_change.elapsed();

    // A run that continued the first one, or one shortened by the distance left, would end well before 120 ms.
    EXPECT_GE(elapsed_ms, 110);
    EXPECT_DOUBLE_EQ(offsets.front(), 0.5) << "the second run starts where the knob is";
    // Compares neighbours, so it starts at 1; equal samples are allowed because the loop may
    // sample more often than the animation advances.
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        EXPECT_LE(offsets[i], offsets[i - 1] + 1e-9) << "the knob never moves back towards the on end";
    }
    EXPECT_DOUBLE_EQ(offsets.back(), 0.0);
    EXPECT_GT(offsets.size(), 3U) << "the knob passed through intermediate places";
}

// The capture side of the hotkey manager: holds one callback and calls it on a thread of its own, as a hook does.
class HookThreadCapture final : public ShortcutCapture {
  public:
    // There is a single slot, so a new request replaces one still waiting. The lock is needed
    // because this is called on the test's thread while a press empties the slot from another.
    void capture(Callback callback) override {
        const std::scoped_lock lock(mutex_);
        armed_ = std::move(callback);
    }

    [[nodiscard]] bool armed() {
        const std::scoped_lock lock(mutex_);
        return static_cast<bool>(armed_);
    }

    /// A press on the hook thread; true when a capture was armed and took it.
    bool press(const Shortcut& shortcut) {
        bool delivered = false;
        std::thread hook = platform::guarded_thread([&] {
            Callback callback;
            {
                const std::scoped_lock lock(mutex_);
                // Taking the callback out and emptying the slot under one lock makes a capture
                // good for a single press.
                callback = std::exchange(armed_, nullptr);
            }
            // Called after the lock is released, so a callback that asks for another capture does
            // not deadlock on the mutex, which is not recursive.
            if (callback) {
                callback(shortcut);
                delivered = true;
            }
        });
        // After the join the callback has returned and delivered can be read without a lock. The
        // locals captured by reference also stay alive until then.
        hook.join();
        return delivered;
    }

  private:
    std::mutex mutex_;
    // Guarded by mutex_; empty while no capture is waiting.
    Callback armed_;
};

const QString WAITING = QStringLiteral("Нажмите кнопку...");
const QString UNASSIGNED = QStringLiteral("Не назначено");

struct LabelCase {
    const char* name;
    Shortcut shortcut;
    const char* label;
    bool shows_clear;
};

void PrintTo(const LabelCase& c, std::ostream* os) {
    *os << c.name;
}

class ShortcutButtonLabel : public testing::TestWithParam<LabelCase> {};

TEST_P(ShortcutButtonLabel, ShowsTheShortcutAndClearOnlyWhenAssigned) {
    const LabelCase& c = GetParam();
    HookThreadCapture hotkeys;
    ShortcutButton widget(c.shortcut, hotkeys);
    // A child of a hidden widget reports itself as not visible, so without this the clear button
    // would look hidden in all cases.
    widget.show();
    EXPECT_EQ(widget.button->text(), QString::fromUtf8(c.label));
    EXPECT_EQ(widget.clear_button->isVisible(), c.shows_clear);
    EXPECT_EQ(widget.button->objectName(), QStringLiteral("shortcut"));
    EXPECT_EQ(widget.clear_button->objectName(), QStringLiteral("clearShortcut"));
    EXPECT_EQ(widget.clear_button->text(), QStringLiteral("\u00d7"));
    EXPECT_EQ(widget.clear_button->size(), QSize(24, 24));
    EXPECT_EQ(widget.button->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(widget.clear_button->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(widget.layout()->indexOf(widget.clear_button), 0) << "the clear button sits left of the main one";
    EXPECT_EQ(widget.layout()->indexOf(widget.button), 1);
    // Building and showing the widget must not start a capture; that takes a click.
    EXPECT_FALSE(hotkeys.armed());
}

INSTANTIATE_TEST_SUITE_P(
    Shortcuts, ShortcutButtonLabel,
    testing::Values(LabelCase{"Unassigned", Shortcut(), "Не назначено", false},
                    LabelCase{"DefaultToggle",
                              Shortcut::keys(QStringLiteral("d"), {QStringLiteral("ctrl"), QStringLiteral("alt")}),
                              "Ctrl+Alt+D", true},
                    LabelCase{"SecondExtraMouseButton", Shortcut::mouse(QStringLiteral("x2")), "Кнопка мыши 4", true}),
    [](const testing::TestParamInfo<LabelCase>& info) { return std::string(info.param.name); });

TEST(ShortcutButton, RecordsPressesCapturedOnTheHookThread) {
    HookThreadCapture hotkeys;
    ShortcutButton widget(Shortcut(), hotkeys);
    widget.show();
    QSignalSpy changed(&widget, &ShortcutButton::changed);

    const Shortcut x2 = Shortcut::mouse(QStringLiteral("x2"));
    // Modifiers in any order: the shortcut keeps them in its own order.
    const Shortcut ctrl_shift_f5 =
        Shortcut::keys(QStringLiteral("f5"), {QStringLiteral("shift"), QStringLiteral("ctrl")});
    const std::array<std::pair<Shortcut, QString>, 2> presses{
        {{x2, QStringLiteral("Кнопка мыши 4")}, {ctrl_shift_f5, QStringLiteral("Ctrl+Shift+F5")}}};
    // The second round starts from an assigned button, so it also covers replacing one shortcut
    // with another.
    for (const auto& [pressed, label] : presses) {
        QTest::mouseClick(widget.button, Qt::LeftButton);
        EXPECT_EQ(widget.button->text(), WAITING);
        ASSERT_TRUE(hotkeys.armed());
        ASSERT_TRUE(hotkeys.press(pressed));
        // The spy waits for a new emission, so this passes only if the change arrives through the
        // event loop, after press() has returned.
        ASSERT_TRUE(changed.wait(2000));
        EXPECT_EQ(changed.last().at(0).value<Shortcut>(), pressed);
        EXPECT_EQ(widget.shortcut, pressed);
        EXPECT_EQ(widget.button->text(), label);
        EXPECT_TRUE(widget.clear_button->isVisible());
    }
    // One signal per recorded press; entering the waiting state emits none.
    EXPECT_EQ(changed.size(), 2);
}

// Where the desktop holds the shortcuts, the hooks see no key: a click waits for a key pressed in the button's own
// window, named by its physical key as the hooks name it, whatever the layout makes of it.
TEST(ShortcutButton, RecordsKeysPressedInItsWindowWhereTheHooksSeeNone) {
    class WindowKeys final : public ShortcutCapture {
      public:
        void capture(Callback /*callback*/) override { ++armed; }
        [[nodiscard]] bool window_keys() const override { return true; }
        int armed = 0;
    } hotkeys;
    ShortcutButton widget(Shortcut::mouse(QStringLiteral("x2")), hotkeys);
    widget.show();
    QSignalSpy changed(&widget, &ShortcutButton::changed);
    // X11 and Wayland give Qt the evdev code plus 8.
    const auto press = [&](int key, Qt::KeyboardModifiers modifiers, quint32 evdev) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, evdev == 0 ? 0 : evdev + 8, 0, 0);
        QApplication::sendEvent(widget.button, &event);
    };
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        quint32 evdev;
        Shortcut expected;
    };
    const std::vector<Case> cases{
        {Qt::Key_F8, Qt::ControlModifier, 66, Shortcut::keys(QStringLiteral("f8"), {QStringLiteral("ctrl")})},
        // The key under "a" on a Russian layout is still "a".
        {0x0444 /* ф */, Qt::AltModifier | Qt::MetaModifier, 30,
         Shortcut::keys(QStringLiteral("a"), {QStringLiteral("alt"), QStringLiteral("win")})},
        // A synthetic event without a scan code is named by Qt's key.
        {Qt::Key_Escape, Qt::ShiftModifier, 0, Shortcut::keys(QStringLiteral("esc"), {QStringLiteral("shift")})},
    };
    for (const Case& c : cases) {
        QTest::mouseClick(widget.button, Qt::LeftButton);
        EXPECT_EQ(widget.button->text(), QStringLiteral("Нажмите клавиши..."));
        press(Qt::Key_Control, Qt::ControlModifier, 29); // a modifier alone waits for its key
        EXPECT_EQ(changed.size(), 0);
        press(c.key, c.modifiers, c.evdev);
        ASSERT_EQ(changed.size(), 1);
        EXPECT_EQ(changed.takeFirst().at(0).value<Shortcut>(), c.expected);
        EXPECT_EQ(widget.shortcut, c.expected);
    }
    press(Qt::Key_F9, Qt::NoModifier, 67);
    EXPECT_EQ(changed.size(), 0) << "keys count only after a click";
    EXPECT_EQ(hotkeys.armed, 0) << "the hooks' capture is never armed";
}

TEST(ShortcutButton, ClearWhileWaitingKeepsTheCaptureArmed) {
    HookThreadCapture hotkeys;
    ShortcutButton widget(Shortcut::mouse(QStringLiteral("x1")), hotkeys);
    widget.show();
    QSignalSpy changed(&widget, &ShortcutButton::changed);

    QTest::mouseClick(widget.button, Qt::LeftButton);
    QTest::mouseClick(widget.clear_button, Qt::LeftButton);
    ASSERT_EQ(changed.size(), 1);
    // Clearing is announced like any other change, with an empty shortcut as its value.
    EXPECT_EQ(changed.at(0).at(0).value<Shortcut>(), Shortcut());
    EXPECT_EQ(widget.button->text(), UNASSIGNED);
    EXPECT_FALSE(widget.clear_button->isVisible());

    // Clearing resets the widget but leaves the callback in the slot, so the next press is still
    // recorded over the cleared value.
    ASSERT_TRUE(hotkeys.armed());
    // Esc is recorded as an ordinary key here; it does not cancel the capture.
    ASSERT_TRUE(hotkeys.press(Shortcut::keys(QStringLiteral("esc"))));
    ASSERT_TRUE(changed.wait(2000));
    EXPECT_EQ(widget.button->text(), QStringLiteral("Esc"));
    EXPECT_TRUE(widget.clear_button->isVisible());
}

TEST(ShortcutButton, TheButtonClickedLastReceivesThePress) {
    HookThreadCapture hotkeys;
    ShortcutButton first(Shortcut(), hotkeys);
    ShortcutButton second(Shortcut(), hotkeys);
    QSignalSpy first_changed(&first, &ShortcutButton::changed);
    QSignalSpy second_changed(&second, &ShortcutButton::changed);

    QTest::mouseClick(first.button, Qt::LeftButton);
    QTest::mouseClick(second.button, Qt::LeftButton);
    // The second click replaced the callback stored by the first, so a single press has one
    // receiver.
    ASSERT_TRUE(hotkeys.press(Shortcut::mouse(QStringLiteral("middle"))));
    ASSERT_TRUE(second_changed.wait(2000));
    EXPECT_EQ(second.shortcut, Shortcut::mouse(QStringLiteral("middle")));
    EXPECT_TRUE(first_changed.isEmpty());
    // The first button is not told that it lost the capture and keeps its waiting text.
    EXPECT_EQ(first.button->text(), WAITING);
}

struct DestroyCase {
    const char* name;
    bool destroyed_before_press; // else: after the press was posted, before the UI thread ran it
};

void PrintTo(const DestroyCase& c, std::ostream* os) {
    *os << c.name;
}

class ShortcutButtonDestroyed : public testing::TestWithParam<DestroyCase> {};

TEST_P(ShortcutButtonDestroyed, ThePressEndsTheCaptureAndAssignsNothing) {
    HookThreadCapture hotkeys;
    // Held by pointer so that the test can choose the moment of destruction.
    auto widget = std::make_unique<ShortcutButton>(Shortcut(), hotkeys);
    int changes = 0;
    // A receiver that outlives the button, so a late delivery would be seen (and ASan would flag a dead button).
    QObject observer;
    QObject::connect(widget.get(), &ShortcutButton::changed, &observer, [&] { ++changes; });
    QTest::mouseClick(widget->button, Qt::LeftButton);

    if (GetParam().destroyed_before_press) {
        widget.reset();
        // The callback outlives the button here and must cope with that; the press still counts as
        // delivered because the slot was full.
        EXPECT_TRUE(hotkeys.press(Shortcut::mouse(QStringLiteral("x2"))));
    } else {
        // press() joins its thread, so whatever the callback posted is already queued when the
        // button is destroyed on the next line.
        EXPECT_TRUE(hotkeys.press(Shortcut::mouse(QStringLiteral("x2"))));
        widget.reset();
    }
    // Runs whatever is still queued. Without it the count could be zero merely because nothing had
    // been delivered yet.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(changes, 0);
    // The press uses up the capture even when its button is gone, so later presses are not
    // swallowed.
    EXPECT_FALSE(hotkeys.armed());
}

INSTANTIATE_TEST_SUITE_P(Moments, ShortcutButtonDestroyed,
                         testing::Values(DestroyCase{"BeforeThePress", true}, DestroyCase{"BeforeTheTaskRuns", false}),
                         [](const testing::TestParamInfo<DestroyCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace sayquill
