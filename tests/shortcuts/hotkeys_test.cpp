// SPDX-License-Identifier: MIT
// The hotkey decisions as tables of plain events: verdicts for mouse buttons, actions, capture, key names.
#include "platform/linux_backends.h"
#include "shortcuts/hotkeys.h"
#include "support/scoped_env.h"
#include "support/text.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace sayquill {
namespace {

using platform::HookButton;
using platform::HookVerdict;
using test::q;

// Windows virtual-key codes used below.
constexpr int LCTRL = 0xA2;
// The right control key lets a row hold both controls at once. After left down, right down, right
// up, the table expects F5 to match as a plain key, so releasing either side clears ctrl even
// though the left one was never released.
constexpr int RCTRL = 0xA3;
constexpr int LALT = 0xA4;
constexpr int LSHIFT = 0xA0;
constexpr int ESC = 0x1B;
constexpr int ENTER = 0x0D;
constexpr int F5 = 0x74;
// Virtual-key codes of letter keys equal their uppercase ASCII values, so this must stay a
// capital: 'D' is 68, while 'd' would be 100, which is numpad 4.
constexpr int KEY_D = 'D';

// Capture, Disable and Enable are calls on the manager, not input. They share the list with input
// events so that a row can switch state between a press and its release.
enum class Kind { MouseDown, MouseUp, KeyDown, KeyUp, Capture, Disable, Enable };
struct Event {
    Kind kind;
    int code = 0; // a HookButton for mouse events, a virtual-key code for keys
    // The expected answer, not an input. It is compared for mouse events only; for keys and state
    // changes it keeps its default and is never read.
    HookVerdict verdict = HookVerdict::Pass;
};
Event down(HookButton b, HookVerdict v) {
    return {Kind::MouseDown, static_cast<int>(b), v};
}
Event up(HookButton b, HookVerdict v) {
    return {Kind::MouseUp, static_cast<int>(b), v};
}
Event kd(int vk) {
    return {Kind::KeyDown, vk};
}
Event ku(int vk) {
    return {Kind::KeyUp, vk};
}
// These three carry no code or verdict; the replay loop looks only at their kind.
const Event CAPTURE{Kind::Capture};
const Event DISABLE{Kind::Disable};
const Event ENABLE{Kind::Enable};
constexpr HookVerdict PASS = HookVerdict::Pass;
constexpr HookVerdict SWALLOW = HookVerdict::Swallow;

// The order of entries matters, because the first match wins. When a row binds submit to
// ctrl+alt+d as well, submit comes before enabled, so pressing that combination while disabled
// does nothing at all. The empty shortcuts leave submit and cancel without any trigger until a row
// replaces them.
Bindings defaults() {
    return {{q("dictate"), Shortcut::mouse(q("x2"))},
            {q("submit"), Shortcut()},
            {q("cancel"), Shortcut()},
            {q("enabled"), Shortcut::keys(q("d"), {q("ctrl"), q("alt")})}};
}

// One row: the starting bindings, the events in order, and everything the manager must report by
// the end. Both result lists are complete, so an empty one asserts that nothing was reported.
struct Case {
    const char* name;
    Bindings bindings;
    std::vector<Event> events;
    std::vector<QString> actions;
    std::vector<Shortcut> captured;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// a dump of the object's bytes. It has to stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class HotkeyDecisions : public testing::TestWithParam<Case> {};

// Replays one row against a single manager, so held keys, armed captures and the enabled state
// carry over from one event to the next. Verdicts are checked along the way, actions and captures
// once at the end.
TEST_P(HotkeyDecisions, ActionsVerdictsAndCaptures) {
    const Case& c = GetParam();
    std::vector<QString> actions;
    std::vector<Shortcut> captured;
    // The callbacks hold references to the two vectors, which are declared first so that they
    // outlive the manager. The last argument is the log callback, left null here.
    HotkeyManager manager(
        c.bindings, [&](const QString& a) { actions.push_back(a); }, nullptr);
    for (std::size_t i = 0; i < c.events.size(); ++i) {
        const Event& e = c.events[i];
        switch (e.kind) {
        case Kind::MouseDown:
        case Kind::MouseUp:
            // EXPECT rather than ASSERT lets the rest of the row run after a mismatch, and the
            // index in the message tells which event differed.
            EXPECT_EQ(manager.mouse_event(static_cast<HookButton>(e.code), e.kind == Kind::MouseDown), e.verdict)
                << "event " << i;
            break;
        case Kind::KeyDown:
        case Kind::KeyUp:
            // Keys have no verdict to compare, so their effect shows only in the recorded actions
            // and captures. For example, three D presses in a row with ctrl and alt held must give
            // one "enabled", and the "release:enabled" comes with D going up, even if both
            // modifiers were let go earlier.
            manager.key_event(e.code, e.kind == Kind::KeyDown);
            break;
        case Kind::Capture:
            // Arms a capture that the next suitable press completes. Ctrl down and shift down
            // alone do not call back; F5 after them does, giving f5 with both modifiers. Every
            // armed capture appends to the same vector, so a replaced one that still fired would
            // show up as an extra entry.
            manager.capture([&](const Shortcut& s) { captured.push_back(s); });
            break;
        case Kind::Disable:
        case Kind::Enable:
            // A release must follow the fate of its press, not the current state. X2 pressed while
            // enabled and let go after Disable is still swallowed and reports "release:dictate";
            // pressed while disabled and let go after Enable, it passes and reports nothing.
            manager.set_enabled(e.kind == Kind::Enable);
            break;
        }
    }
    // Comparing whole vectors makes extra, missing and reordered entries fail alike.
    EXPECT_EQ(actions, c.actions);
    EXPECT_EQ(captured, c.captured);
}

Bindings with(Bindings b, const char* action, const Shortcut& s) {
    for (auto& [name, shortcut] : b) {
        if (name == q(action)) {
            shortcut = s;
        }
    }
    return b;
}

const std::vector<QString> NONE;

// Each row's name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores. Two rows worth tracing: in exact_modifier_sets, shift+esc, ctrl+alt+shift+d and
// ctrl+d all match nothing, and only the final bare esc gives "submit". In the missed-release row,
// esc going down between two F5 presses makes the second count as new rather than as auto-repeat,
// hence two "dictate" but one release.
INSTANTIATE_TEST_SUITE_P(
    Table, HotkeyDecisions,
    testing::Values(
        Case{"bound_button_swallowed_both_ways_acts_on_press_and_reports_its_release",
             defaults(),
             {down(HookButton::X2, SWALLOW), up(HookButton::X2, SWALLOW)},
             {q("dictate"), q("release:dictate")},
             {}},
        Case{"other_mouse_events_and_unbound_buttons_pass",
             defaults(),
             {down(HookButton::Other, PASS), down(HookButton::X1, PASS), up(HookButton::X1, PASS),
              down(HookButton::Middle, PASS)},
             NONE,
             {}},
        Case{"binding_that_does_nothing_now_still_swallows",
             with(defaults(), "cancel", Shortcut::mouse(q("x1"))),
             {down(HookButton::X1, SWALLOW), up(HookButton::X1, SWALLOW)},
             {q("cancel"), q("release:cancel")},
             {}},
        Case{"disabled_mouse_passes_and_only_enabled_key_acts",
             with(with(defaults(), "submit", Shortcut::keys(q("enter"))), "cancel", Shortcut::mouse(q("x1"))),
             {DISABLE, down(HookButton::X2, PASS), up(HookButton::X2, PASS), down(HookButton::X1, PASS), kd(ENTER),
              ku(ENTER), kd(LCTRL), kd(LALT), kd(KEY_D), ku(KEY_D), ku(LALT), ku(LCTRL)},
             {q("enabled"), q("release:enabled")},
             {}},
        Case{"disabled_mouse_binding_of_enabled_does_not_act",
             with(defaults(), "enabled", Shortcut::mouse(q("middle"))),
             {DISABLE, down(HookButton::Middle, PASS)},
             NONE,
             {}},
        Case{"first_binding_in_order_wins_on_the_mouse",
             with(defaults(), "cancel", Shortcut::mouse(q("x2"))),
             {down(HookButton::X2, SWALLOW)},
             {q("dictate")},
             {}},
        Case{"key_walk_stops_at_first_match_even_when_it_does_not_act",
             with(defaults(), "submit", Shortcut::keys(q("d"), {q("ctrl"), q("alt")})),
             {DISABLE, kd(LCTRL), kd(LALT), kd(KEY_D)},
             NONE,
             {}},
        Case{"exact_modifier_sets",
             with(defaults(), "submit", Shortcut::keys(q("esc"))),
             {kd(LSHIFT), kd(ESC), ku(LSHIFT), kd(LCTRL), kd(LALT), kd(LSHIFT), kd(KEY_D), ku(LSHIFT), ku(LALT),
              kd(KEY_D), ku(LCTRL), kd(ESC)},
             {q("submit")},
             {}},
        Case{"releasing_one_of_two_controls_clears_ctrl",
             with(defaults(), "submit", Shortcut::keys(q("f5"))),
             {kd(LCTRL), kd(RCTRL), ku(RCTRL), kd(F5)},
             {q("submit")},
             {}},
        Case{"release_of_a_modifier_not_held_is_harmless",
             defaults(),
             {ku(LCTRL), ku(LALT), kd(LCTRL), kd(LALT), kd(KEY_D), ku(LALT), ku(LALT), ku(LCTRL), ku(LCTRL)},
             {q("enabled")},
             {}},
        Case{"auto_repeat_does_not_act_again_and_the_main_key_reports_the_release",
             defaults(),
             {kd(LCTRL), kd(LALT), kd(KEY_D), kd(KEY_D), kd(KEY_D), ku(LALT), ku(LCTRL), ku(KEY_D)},
             {q("enabled"), q("release:enabled")},
             {}},
        Case{"a_key_pressed_again_after_its_release_acts_again",
             with(defaults(), "dictate", Shortcut::keys(q("f5"))),
             {kd(F5), ku(F5), kd(F5), kd(F5), ku(F5)},
             {q("dictate"), q("release:dictate"), q("dictate"), q("release:dictate")},
             {}},
        Case{"a_missed_release_is_forgotten_at_the_next_other_key",
             with(defaults(), "dictate", Shortcut::keys(q("f5"))),
             {kd(F5), kd(ESC), kd(F5), ku(F5), ku(ESC)},
             {q("dictate"), q("dictate"), q("release:dictate")},
             {}},
        Case{"releases_of_keys_that_did_not_act_report_nothing",
             with(defaults(), "dictate", Shortcut::keys(q("f5"))),
             {DISABLE, kd(F5), ku(F5), kd(LCTRL), kd(F5), ku(F5), ku(LCTRL), ku(ESC)},
             NONE,
             {}},
        Case{"a_held_button_is_released_as_it_was_pressed_after_dictation_is_switched_off",
             defaults(),
             {down(HookButton::X2, SWALLOW), DISABLE, up(HookButton::X2, SWALLOW), down(HookButton::X2, PASS),
              up(HookButton::X2, PASS)},
             {q("dictate"), q("release:dictate")},
             {}},
        Case{"a_button_pressed_while_off_passes_its_release_after_switching_on",
             defaults(),
             {DISABLE, down(HookButton::X2, PASS), ENABLE, up(HookButton::X2, PASS)},
             NONE,
             {}},
        Case{"a_key_held_while_switched_off_still_reports_its_release",
             with(defaults(), "dictate", Shortcut::keys(q("f5"))),
             {kd(F5), DISABLE, ku(F5)},
             {q("dictate"), q("release:dictate")},
             {}},
        Case{"capture_takes_a_bound_button_while_disabled",
             defaults(),
             {DISABLE, CAPTURE, down(HookButton::Other, PASS), down(HookButton::X2, SWALLOW),
              up(HookButton::X2, SWALLOW)},
             NONE,
             {Shortcut::mouse(q("x2"))}},
        Case{"release_of_a_captured_press_is_swallowed_like_it_and_acts_on_nothing",
             defaults(),
             {CAPTURE, down(HookButton::X1, SWALLOW), up(HookButton::X1, SWALLOW), down(HookButton::X1, PASS),
              up(HookButton::X1, PASS), CAPTURE, down(HookButton::X2, SWALLOW), up(HookButton::X2, SWALLOW)},
             NONE,
             {Shortcut::mouse(q("x1")), Shortcut::mouse(q("x2"))}},
        Case{"capture_of_keys_modifiers_alone_do_not_end_it",
             defaults(),
             {CAPTURE, kd(LCTRL), kd(LSHIFT), kd(F5), ku(F5), ku(LSHIFT), ku(LCTRL), CAPTURE, kd(ESC), CAPTURE,
              kd(LCTRL), kd(LALT), kd(KEY_D)},
             NONE,
             {Shortcut::keys(q("f5"), {q("shift"), q("ctrl")}), Shortcut::keys(q("esc")),
              Shortcut::keys(q("d"), {q("ctrl"), q("alt")})}},
        Case{"a_later_capture_replaces_the_armed_one",
             defaults(),
             {CAPTURE, CAPTURE, down(HookButton::Middle, SWALLOW), down(HookButton::Middle, PASS)},
             NONE,
             {Shortcut::mouse(q("middle"))}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the bit mask of buttons to swallow after each state change. The steps build on each
// other, so their order matters.
TEST(HotkeyManagerSwallowed, FollowsBindingsEnabledAndCapture) {
    const auto bit = [](HookButton b) { return platform::button_bit(b); };
    HotkeyManager manager(with(defaults(), "cancel", Shortcut::mouse(q("middle"))), nullptr, nullptr);
    EXPECT_EQ(manager.swallowed_buttons(), bit(HookButton::X2) | bit(HookButton::Middle));
    manager.set_enabled(false);
    EXPECT_EQ(manager.swallowed_buttons(), 0);
    manager.capture([](const Shortcut&) {});
    EXPECT_TRUE(manager.capturing());
    // An armed capture overrides the disabled state and claims X1 too, although nothing is bound
    // to it.
    EXPECT_EQ(manager.swallowed_buttons(), bit(HookButton::X2) | bit(HookButton::Middle) | bit(HookButton::X1));
    (void)manager.mouse_event(HookButton::X1, true);
    // The X1 press completed the capture, so the manager is disarmed again.
    EXPECT_FALSE(manager.capturing());
    manager.set_enabled(true);
    // Enabling comes first, as a disabled manager would report 0 whatever the bindings. The new
    // set has no middle button, so its bit must drop out.
    manager.update(defaults());
    EXPECT_EQ(manager.swallowed_buttons(), bit(HookButton::X2));
    EXPECT_EQ(manager.bindings(), defaults());
}

// Points DISPLAY at a display number where no X server is expected, so that installing the hooks
// fails. The error must both be thrown and leave exactly one log line.
TEST(HotkeyManagerStart, FailureReachesTheCallerAndTheLog) {
    const test::ScopedEnv display("DISPLAY", std::string(":9999"));
    QStringList log;
    HotkeyManager manager(defaults(), nullptr, [&](const QString& line) { log << line; });
    EXPECT_THROW(manager.start(), platform::HookError);
    // ASSERT stops here on an empty log, because the next line indexes its first entry.
    ASSERT_EQ(log.size(), 1);
    EXPECT_TRUE(log[0].startsWith(q("HookError: "))) << log[0].toStdString();
    manager.stop(); // harmless without hooks
}

// The opt-in reader of the mouse's devices: nothing to do on X11, whose hooks hear the buttons; on Wayland a
// machine without a readable mouse gives the reason to the caller and the log, and turning it off is harmless.
TEST(HotkeyManagerDeviceButtons, OnlyWaylandReadsTheDevicesAndAFailureIsSaid) {
    if (!platform::evdev_button_devices().empty()) {
        GTEST_SKIP() << "this machine has mouse devices; the failure needs a machine without";
    }
    QStringList log;
    HotkeyManager manager(defaults(), nullptr, [&](const QString& line) { log << line; });
    {
        const test::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
        EXPECT_EQ(manager.hear_device_buttons(true), QString());
        EXPECT_TRUE(log.isEmpty());
    }
    const test::ScopedEnv wayland("WAYLAND_DISPLAY", std::string("wayland-9"));
    const test::ScopedEnv session("XDG_SESSION_TYPE", std::string("wayland"));
    manager.hear_device_buttons(false);
    const QString problem = manager.hear_device_buttons(true);
    EXPECT_FALSE(problem.isEmpty());
    ASSERT_EQ(log.size(), 1);
    EXPECT_EQ(log[0], q("HookError: ") + problem);
    EXPECT_EQ(manager.hear_device_buttons(false), QString());
}

struct NameCase {
    const char* name;
    int evdev; // 0: take `vk` as it is
    int vk;
    // Empty means that the key must have no name at all.
    std::optional<const char*> expected;
};
void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.name;
}

class KeyNames : public testing::TestWithParam<NameCase> {};

TEST_P(KeyNames, PhysicalKeyGivesTheName) {
    const NameCase& c = GetParam();
    const int vk = c.evdev != 0 ? platform::virtual_key_of_evdev(c.evdev) : c.vk;
    const auto name = key_name(vk);
    // ASSERT guards the dereference below: once both sides agree, a present name implies a present
    // expectation.
    ASSERT_EQ(name.has_value(), c.expected.has_value());
    if (name) {
        EXPECT_EQ(*name, q(*c.expected));
    }
}

// Keys without a word of their own are named "vk" plus the decimal code: 0x7B is still "f12", but
// 0x7C becomes "vk124". Numpad 5 is "vk101", distinct from the digit, whereas numpad enter shares
// "enter" with the main key.
INSTANTIATE_TEST_SUITE_P(Table, KeyNames,
                         testing::Values(NameCase{"esc", 0, 0x1B, "esc"}, NameCase{"enter", 0, 0x0D, "enter"},
                                         NameCase{"space", 0, 0x20, "space"}, NameCase{"tab", 0, 0x09, "tab"},
                                         NameCase{"backspace", 0, 0x08, "backspace"}, NameCase{"f1", 0, 0x70, "f1"},
                                         NameCase{"f12", 0, 0x7B, "f12"}, NameCase{"f13_by_code", 0, 0x7C, "vk124"},
                                         NameCase{"digit0", 0, 48, "0"}, NameCase{"digit9", 0, 57, "9"},
                                         NameCase{"a", 0, 65, "a"}, NameCase{"z", 0, 90, "z"},
                                         NameCase{"numpad5", 0, 101, "vk101"}, NameCase{"no_code", 0, 0, std::nullopt},
                                         // Physical keys of X11 (evdev codes): the same names whatever the layout.
                                         NameCase{"x11_d", 32, 0, "d"}, NameCase{"x11_semicolon", 39, 0, "vk186"},
                                         NameCase{"x11_numpad5", 76, 0, "vk101"}, NameCase{"x11_f5", 63, 0, "f5"},
                                         NameCase{"x11_numpad_enter", 96, 0, "enter"},
                                         NameCase{"x11_digit0", 11, 0, "0"}, NameCase{"x11_delete", 111, 0, "vk46"},
                                         NameCase{"x11_f13", 183, 0, "vk124"},
                                         NameCase{"x11_unknown", 240, 0, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ModifierNames, LeftRightAndGenericShareOneName) {
    // The generic, left and right control codes, in that order.
    for (const int vk : {0x11, 0xA2, 0xA3}) {
        EXPECT_EQ(modifier_name(vk), q("ctrl"));
    }
    EXPECT_EQ(modifier_name(platform::virtual_key_of_evdev(100)), q("alt")); // AltGr
    EXPECT_EQ(modifier_name(platform::virtual_key_of_evdev(125)), q("win"));
    EXPECT_EQ(modifier_name(platform::virtual_key_of_evdev(54)), q("shift"));
    // An ordinary key yields no modifier name, which tells it apart from a modifier.
    EXPECT_EQ(modifier_name(KEY_D), std::nullopt);
}

} // namespace
} // namespace sayquill
