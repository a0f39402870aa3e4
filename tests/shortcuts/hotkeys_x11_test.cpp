// SPDX-License-Identifier: MIT
// The hotkeys on a real X server: XTest clicks and keys, raw events, and the grabs that swallow buttons.
#include "shortcuts/hotkeys.h"
#include "support/text.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <mutex>
#include <vector>

// Xlib last: its macros (None, Bool) break other headers.
#include "support/x11_client.h"

namespace sayquill {
namespace {

using test::q;
using test::wait_until;

// X keycodes of a US keyboard on Xvfb.
constexpr KeyCode KC_CTRL = 37;
constexpr KeyCode KC_ALT = 64;
constexpr KeyCode KC_SHIFT = 50;
constexpr KeyCode KC_D = 40;
constexpr KeyCode KC_F5 = 71;
constexpr unsigned SENTINEL_BUTTON = 3;

class HotkeysX11 : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(client.ok()) << "no X display";
        manager.start();
    }

    std::vector<QString> actions() {
        const std::scoped_lock guard(lock);
        return seen_actions;
    }
    bool has_action(const char* name) {
        const auto all = actions();
        return std::find(all.begin(), all.end(), q(name)) != all.end();
    }
    std::vector<Shortcut> captured() {
        const std::scoped_lock guard(lock);
        return captured_shortcuts;
    }
    void arm_capture() {
        manager.capture([this](const Shortcut& s) {
            const std::scoped_lock guard(lock);
            captured_shortcuts.push_back(s);
        });
    }
    // Clicks `button`, then an unbound button; true when the client saw the first before the second.
    bool client_sees_click(unsigned button) {
        client.forget();
        client.click(button);
        client.click(SENTINEL_BUTTON);
        EXPECT_TRUE(client.read_until(
            [](const XEvent& e) { return e.type == ButtonPress && e.xbutton.button == SENTINEL_BUTTON; }));
        return client.saw_button_press(button);
    }
    // Returns once the hook thread has handled what the server sent it so far and set its grabs accordingly.
    void sync_hooks() { manager.update(manager.bindings()); }
    void ctrl_alt_d() {
        for (const KeyCode kc : {KC_CTRL, KC_ALT, KC_D}) {
            client.key(kc, true);
        }
        for (const KeyCode kc : {KC_D, KC_ALT, KC_CTRL}) {
            client.key(kc, false);
        }
    }

    test::ClientWindow client;
    std::mutex lock;
    std::vector<QString> seen_actions;
    std::vector<Shortcut> captured_shortcuts;
    HotkeyManager manager{{{q("dictate"), Shortcut::mouse(q("x2"))},
                           {q("submit"), Shortcut()},
                           {q("cancel"), Shortcut()},
                           {q("enabled"), Shortcut::keys(q("d"), {q("ctrl"), q("alt")})}},
                          [this](const QString& a) {
                              const std::scoped_lock guard(lock);
                              seen_actions.push_back(a);
                          },
                          nullptr};
};

TEST_F(HotkeysX11, BoundButtonActsAndNoWindowGetsIt) {
    EXPECT_FALSE(client_sees_click(9));
    ASSERT_TRUE(wait_until([&] { return has_action("release:dictate"); }));
    EXPECT_EQ(actions(), (std::vector<QString>{q("dictate"), q("release:dictate")}));
    // An unbound extra button is not taken.
    EXPECT_TRUE(client_sees_click(8));
}

TEST_F(HotkeysX11, DisabledGivesTheButtonBackAndTheToggleKeyStillActs) {
    manager.set_enabled(false);
    EXPECT_TRUE(client_sees_click(9));
    client.forget();
    ctrl_alt_d();
    ASSERT_TRUE(wait_until([&] { return has_action("release:enabled"); }));
    // Nothing acted for the click, and the keys still reached the focused window.
    EXPECT_EQ(actions(), (std::vector<QString>{q("enabled"), q("release:enabled")}));
    EXPECT_TRUE(client.read_until([](const XEvent& e) { return e.type == KeyPress && e.xkey.keycode == KC_D; }));
    manager.set_enabled(true);
    EXPECT_FALSE(client_sees_click(9));
}

// Hold to talk: the release of a held button is reported once and reaches no window, also when dictation was
// switched off (and the grab dropped) while the button was down.
TEST_F(HotkeysX11, HeldButtonReportsItsReleaseOnceAndNoWindowGetsEitherEvent) {
    client.forget();
    client.button(9, true);
    ASSERT_TRUE(wait_until([&] { return has_action("dictate"); }));
    manager.set_enabled(false);
    client.button(9, false);
    client.click(SENTINEL_BUTTON);
    ASSERT_TRUE(client.read_until(
        [](const XEvent& e) { return e.type == ButtonRelease && e.xbutton.button == SENTINEL_BUTTON; }));
    ASSERT_TRUE(wait_until([&] { return has_action("release:dictate"); }));
    sync_hooks();
    EXPECT_EQ(actions(), (std::vector<QString>{q("dictate"), q("release:dictate")}));
    EXPECT_FALSE(client.saw_button_press(9));
    EXPECT_FALSE(client.saw_button_release(9));
    // Switched off, the button is the window's again, both ways.
    client.forget();
    EXPECT_TRUE(client_sees_click(9));
    EXPECT_TRUE(client.saw_button_release(9));
}

TEST_F(HotkeysX11, HeldKeyCombinationReportsTheReleaseOfItsMainKeyOnly) {
    manager.update({{q("dictate"), Shortcut::keys(q("f5"), {q("ctrl")})}});
    client.key(KC_CTRL, true);
    client.key(KC_F5, true);
    ASSERT_TRUE(wait_until([&] { return has_action("dictate"); }));
    client.key(KC_CTRL, false);
    sync_hooks();
    EXPECT_EQ(actions(), std::vector<QString>{q("dictate")}) << "the modifier's release is not the shortcut's";
    client.key(KC_F5, false);
    ASSERT_TRUE(wait_until([&] { return has_action("release:dictate"); }));
    EXPECT_EQ(actions(), (std::vector<QString>{q("dictate"), q("release:dictate")}));
}

TEST_F(HotkeysX11, CapturesAButtonAndAKeyCombination) {
    manager.set_enabled(false);
    arm_capture();
    EXPECT_FALSE(client_sees_click(8));
    ASSERT_TRUE(wait_until([&] { return captured().size() == 1; }));
    EXPECT_EQ(captured()[0], Shortcut::mouse(q("x1")));
    // Capture ended: the button is not bound, so it reaches the window again.
    sync_hooks();
    EXPECT_TRUE(client_sees_click(8));

    sync_hooks();
    arm_capture();
    for (const KeyCode kc : {KC_CTRL, KC_SHIFT, KC_F5}) {
        client.key(kc, true);
    }
    for (const KeyCode kc : {KC_F5, KC_SHIFT, KC_CTRL}) {
        client.key(kc, false);
    }
    ASSERT_TRUE(wait_until([&] { return captured().size() == 2; }));
    EXPECT_EQ(captured()[1], Shortcut::keys(q("f5"), {q("ctrl"), q("shift")}));
    EXPECT_TRUE(actions().empty());
}

} // namespace
} // namespace sayquill
