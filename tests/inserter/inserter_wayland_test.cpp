// SPDX-License-Identifier: MIT
// Text delivery on a real Wayland compositor (headless sway): the virtual keyboard types into native Wayland
// windows of other processes, and the data-control clipboard is read, set and put back as other programs see it.
#include "inserter/inserter.h"
#include "platform/clipboard.h"
#include "platform/desktop_session.h"
#include "support/desktop_environment.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/sway_session.h"
#include "support/text.h"
#include "support/type_target_client.h"
#include "support/wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace sayquill::inserter {
namespace {

using namespace std::chrono_literals;
using test::q;

// Longer than the old fixed wait before the clipboard came back, shorter than the wait for the target's read.
constexpr auto BUSY_TIME = 600ms;

/// One sway for the whole program, and this process pointed at it, as the application would be.
using SwayDesktop = test::DesktopEnvironment<test::SwaySession>;

const testing::Environment* const DESKTOP = testing::AddGlobalTestEnvironment(new SwayDesktop);

std::map<std::string, std::string> wayland_app_env() {
    std::map<std::string, std::string> env = SwayDesktop::session->client_env();
    env["QT_QPA_PLATFORM"] = "wayland";
    return env;
}

/// The Qt editor of the tests as a native Wayland window.
class Target final : public test::TypeTarget {
  public:
    Target() : TypeTarget("Окно для текста", wayland_app_env()) {}
};

void focus(test::SwaySession& desktop, const std::string& title) {
    (void)desktop.swaymsg({"--", "[title=\"^" + title + "$\"]", "focus"});
    ASSERT_TRUE(desktop.wait_for_focus(title, 10s)) << title << " did not get the focus";
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// What other programs see on the clipboard, by wl-paste; empty when it holds nothing of the type.
std::string pasted(const std::string& type = "text/plain") {
    // Through a file: the bytes exactly, not lines.
    const std::string file = SwayDesktop::session->home() + "/pasted";
    try {
        (void)test::run({"sh", "-c", R"(wl-paste --no-newline --type "$1" > "$2")", "sh", type, file}, 10s,
                        SwayDesktop::session->client_env());
    } catch (const std::runtime_error&) {
        return {};
    }
    return read_file(file);
}

/// Another program's clipboard: wl-copy serving `bytes` as `type` until the clipboard changes.
std::unique_ptr<test::Process> copied_by_another(const std::string& bytes, const std::string& type) {
    // Through a file: a command line cannot carry a zero byte.
    const std::string file = SwayDesktop::session->home() + "/copied";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    auto process = std::make_unique<test::Process>(
        std::vector<std::string>{"sh", "-c", R"(exec wl-copy --foreground --type "$1" < "$2")", "sh", type, file},
        SwayDesktop::session->client_env());
    test::wait_until([&] { return pasted(type) == bytes; }, 10s);
    return process;
}

class InserterWayland : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(platform::desktop_session(), platform::DesktopSession::Wayland);
        injector = platform::create_key_injector();
    }
    QStringList logged;
    LogFn log_fn = [this](const QString& line) { logged << line; };
    std::unique_ptr<platform::KeyInjector> injector;
};

TEST_F(InserterWayland, SessionPathsNameTheCompositorAndWhatItOffers) {
    EXPECT_EQ(platform::session_paths(), "Wayland (sway): виртуальная клавиатура, data-control, команды");
    EXPECT_TRUE(platform::shortcuts_by_command());
}

// Cyrillic, emoji beyond the BMP, characters no layout of the user has, line breaks as Shift+Return (no send),
// and a text with more distinct characters than one keymap holds.
TEST_F(InserterWayland, TypesAnyUnicodeIntactIntoANativeWindow) {
    QString many;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) {
        many += QString::fromUcs4(&c, 1);
    }
    const std::vector<std::pair<const char*, QString>> cases = {
        {"Russian and emoji", q("Привет, мир 😀")},
        {"Latin with capitals, digits and signs", q("Hello, World! 1234 #$%&*()[]{}<>?/|~`")},
        {"accents and symbols", q("Ça va? Ünïcödé — ½ € ∑ ✓ 🎉👍🏽")},
        {"line breaks", q("первая строка\nвторая\n\nтретья")},
        {"more characters than one keymap", many},
    };
    Target target;
    ASSERT_TRUE(target.ok()) << "the editor did not get the focus on sway";
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        target.clear();
        ASSERT_TRUE(deliver(*injector, text, log_fn)) << logged.join(q("\n")).toStdString();
        EXPECT_EQ(target.wait_for_text(text, 20s), text);
        EXPECT_EQ(target.sends(), 0) << "a line break was sent as a plain Return";
    }
}

// sway handed the first key after a new keymap to the target before it had the keymap; every delivery makes a
// new keyboard, so every one of them must start with its first character.
TEST_F(InserterWayland, EveryDeliveryKeepsItsFirstCharacter) {
    Target target;
    ASSERT_TRUE(target.ok());
    QString expected;
    QElapsedTimer clock;
    clock.start();
    constexpr int DELIVERIES = 12;
    for (int i = 0; i < DELIVERIES; ++i) {
        const QString word = QStringLiteral("Ж%1😀 ").arg(i);
        ASSERT_TRUE(deliver(*injector, word, log_fn));
        expected += word;
        ASSERT_EQ(target.wait_for_text(expected, 10s), expected) << "delivery " << i;
    }
    RecordProperty("ms_per_delivery", static_cast<int>(clock.elapsed() / DELIVERIES));
}

// A terminal of its own toolkit: foot reads one line, ended by the Enter the controller's submit presses.
TEST_F(InserterWayland, NamedEnterEndsALineInATerminal) {
    const std::string out = SwayDesktop::session->home() + "/line.txt";
    test::Process foot(
        {"foot", "--app-id", "sayquill-target", "sh", "-c", R"(IFS= read -r line; printf %s "$line" > "$0")", out},
        SwayDesktop::session->client_env());
    ASSERT_TRUE(test::wait_until([] { return SwayDesktop::session->focused_app() == "sayquill-target"; }, 20s))
        << "foot did not get the focus";
    const QString text = q("Привет, мир 😀 — echo $HOME");
    ASSERT_TRUE(deliver(*injector, text, log_fn));
    ASSERT_TRUE(press(*injector, q("enter"), log_fn));
    QString line;
    EXPECT_TRUE(test::wait_until(
        [&] {
            QFile file(QString::fromStdString(out));
            line = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
            return !line.isEmpty();
        },
        20s));
    EXPECT_EQ(line, text);
}

// The windows of X11 programs through XWayland take the virtual keyboard's keys as native ones do: any Unicode,
// into both kinds in one run.
TEST_F(InserterWayland, TypesIntoXWaylandAndNativeWindowsAlike) {
    // A desktop of its own with XWayland, and this process pointed at it for the test.
    test::SwaySession desktop(true);
    std::vector<std::unique_ptr<test::ScopedEnv>> pointed;
    for (const auto& [name, value] : desktop.client_env()) {
        pointed.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }
    std::map<std::string, std::string> env = desktop.client_env();
    env["QT_QPA_PLATFORM"] = "wayland";
    test::TypeTarget native("Окно для текста", env);
    ASSERT_TRUE(native.ok());
    env["QT_QPA_PLATFORM"] = "xcb";
    test::TypeTarget x11("Окно X11", env);
    ASSERT_TRUE(x11.ok());
    std::string x11_shell;
    for (const test::SwayWindow& window : desktop.windows()) {
        if (window.title == "Окно X11") {
            x11_shell = window.shell;
        }
    }
    ASSERT_EQ(x11_shell, "xwayland");
    const std::unique_ptr<platform::KeyInjector> keyboard = platform::create_key_injector();
    const QString text = q("Привет, мир 😀 — Ünïcödé\nвторая строка");
    const std::vector<std::pair<const char*, test::TypeTarget*>> windows = {
        {"Окно X11", &x11}, {"Окно для текста", &native}, {"Окно X11", &x11}};
    for (const auto& [title, target] : windows) {
        SCOPED_TRACE(title);
        focus(desktop, title);
        target->clear();
        ASSERT_TRUE(deliver(*keyboard, text, log_fn)) << logged.join(q("\n")).toStdString();
        EXPECT_EQ(target->wait_for_text(text, 10s), text);
        EXPECT_FALSE(logged.contains(q("typing refused, falling back to the clipboard")));
        logged.clear();
    }
}

// A terminal's copy is Control+Shift+C, as Control+C would interrupt the program running in it: the program in
// foot, reading raw bytes, gets no ^C from the copy of an edit by voice, and the key typed next is the first byte
// it reads.
TEST_F(InserterWayland, TheCopyChordOfATerminalLeavesItsProgramRunning) {
    const std::string ready = SwayDesktop::session->home() + "/raw";
    const std::string out = SwayDesktop::session->home() + "/bytes";
    std::remove(ready.c_str());
    std::remove(out.c_str());
    test::Process foot(
        {"foot", "sh", "-c", R"(stty raw -echo; : > "$0"; dd bs=1 count=1 of="$1" 2>/dev/null)", ready, out},
        SwayDesktop::session->client_env());
    ASSERT_TRUE(test::wait_until([] { return SwayDesktop::session->focused_app() == "foot"; }, 20s))
        << "foot did not get the focus";
    ASSERT_TRUE(test::wait_until([&] { return QFile::exists(QString::fromStdString(ready)); }, 20s));
    EXPECT_EQ(copy_selection(*injector, COPY_WAIT, log_fn), std::nullopt) << "foot has nothing selected";
    ASSERT_TRUE(type_text(*injector, q("x"), log_fn));
    std::string bytes;
    EXPECT_TRUE(test::wait_until([&] { return !(bytes = read_file(out)).empty(); }, 10s));
    EXPECT_EQ(bytes, "x") << "the copy reached the program as Control+C";
}

TEST_F(InserterWayland, ClipboardIsReadSetAndPutBackWithEveryFormat) {
    const std::unique_ptr<platform::SystemClipboard> clipboard = platform::create_system_clipboard();
    ASSERT_TRUE(clipboard) << "no data-control clipboard on sway";
    const std::string binary("\x89PNG\r\n\x1a\n\0\1\2", 11);
    auto other = copied_by_another(binary, "image/png");
    ASSERT_EQ(pasted("image/png"), binary);

    const std::optional<platform::ClipboardContent> held = clipboard->read();
    ASSERT_TRUE(held);
    ASSERT_EQ(held->size(), 1U);
    EXPECT_EQ(held->front(), (platform::ClipboardFormat{"image/png", binary}));

    ASSERT_TRUE(clipboard->write(platform::text_clipboard("Привет, мир 😀")));
    EXPECT_EQ(pasted("text/plain;charset=utf-8"), "Привет, мир 😀");
    EXPECT_EQ(pasted("UTF8_STRING"), "Привет, мир 😀");
    EXPECT_TRUE(clipboard->holds_ours());
    EXPECT_EQ(clipboard->read()->size(), platform::text_clipboard("x").size()) << "our own content, read back";

    ASSERT_TRUE(clipboard->write(*held));
    EXPECT_EQ(pasted("image/png"), binary);
    EXPECT_FALSE(test::wait_until([&] { return other->running(); }, 100ms)) << "wl-copy was not replaced";

    // Another program takes the clipboard: ours is gone, and an empty content empties it.
    auto later = copied_by_another("later", "text/plain");
    EXPECT_FALSE(clipboard->holds_ours());
    ASSERT_TRUE(clipboard->write({}));
    EXPECT_EQ(clipboard->read(), std::optional<platform::ClipboardContent>(platform::ClipboardContent{}));
}

// A reader that closes its end early (head ends wl-paste after one byte) must not end the process serving it.
TEST_F(InserterWayland, AReaderThatStopsEarlyLeavesTheClipboardServing) {
    const std::unique_ptr<platform::SystemClipboard> clipboard = platform::create_system_clipboard();
    ASSERT_TRUE(clipboard) << "no data-control clipboard on sway";
    const std::string big(std::size_t{4} << 20U, 'x'); // far beyond a pipe's buffer: the write meets the closed end
    ASSERT_TRUE(clipboard->write(platform::text_clipboard(big)));
    (void)test::run({"sh", "-c", "wl-paste --no-newline --type text/plain | head -c 1 > /dev/null"}, 10s,
                    SwayDesktop::session->client_env());
    EXPECT_EQ(pasted().size(), big.size());
}

// The fallback: the text reaches the target by the clipboard and Ctrl+V, and the user's clipboard comes back.
TEST_F(InserterWayland, PasteRestoresTheUsersClipboard) {
    auto before = copied_by_another("что было до", "text/plain;charset=utf-8");
    Target target;
    ASSERT_TRUE(target.ok());
    const QString text = q("Вставлено 😀");
    ASSERT_TRUE(paste(*injector, text, true, log_fn)) << logged.join(q("\n")).toStdString();
    EXPECT_EQ(target.wait_for_text(text, 10s), text);
    EXPECT_EQ(pasted("text/plain;charset=utf-8"), "что было до");
    EXPECT_TRUE(logged.contains(q("pasted 11 chars"))) << logged.join(q("\n")).toStdString();
}

// A target that is busy when the text comes (stopped here for longer than the compositor takes to pass the keys on)
// still gets every key, typed or pasted, and reads the pasted text before the user's clipboard comes back.
TEST_F(InserterWayland, ABusyTargetGetsEveryKeyAndThePasteBeforeTheRestore) {
    auto before = copied_by_another("что было до", "text/plain;charset=utf-8");
    Target target;
    ASSERT_TRUE(target.ok());
    const std::vector<std::pair<const char*, std::function<bool(const QString&)>>> ways = {
        {"typed", [&](const QString& text) { return deliver(*injector, text, log_fn); }},
        {"pasted", [&](const QString& text) { return paste(*injector, text, true, log_fn); }},
    };
    for (const auto& [name, send] : ways) {
        SCOPED_TRACE(name);
        target.clear();
        const QString text = q("Занят, но всё получил 😀");
        ASSERT_EQ(kill(target.pid(), SIGSTOP), 0);
        const std::jthread wake([pid = target.pid()] {
            std::this_thread::sleep_for(BUSY_TIME);
            kill(pid, SIGCONT);
        });
        ASSERT_TRUE(send(text)) << logged.join(q("\n")).toStdString();
        EXPECT_EQ(target.wait_for_text(text, 10s), text);
        EXPECT_EQ(pasted("text/plain;charset=utf-8"), "что было до");
    }
}

// A character no keymap can hold (a noncharacter has no keysym) makes typing refuse the text: the whole of it
// then arrives by the clipboard, and the user's clipboard comes back.
TEST_F(InserterWayland, UntypableTextArrivesByTheClipboard) {
    auto before = copied_by_another("что было до", "text/plain;charset=utf-8");
    Target target;
    ASSERT_TRUE(target.ok());
    const QString text = q("Привет, мир 😀 ") + QChar(0xFDEF);
    QStringList notices;
    ASSERT_TRUE(deliver(*injector, text, log_fn, [&](const QString& n) { notices << n; }))
        << logged.join(q("\n")).toStdString();
    EXPECT_EQ(target.wait_for_text(text, 10s), text);
    EXPECT_TRUE(logged.contains(q("typing refused, falling back to the clipboard")))
        << logged.join(q("\n")).toStdString();
    EXPECT_EQ(pasted("text/plain;charset=utf-8"), "что было до");
    EXPECT_TRUE(notices.isEmpty());
}

// An edit by voice reads the selection through the clipboard, which Qt cannot read from the background on
// Wayland: the data-control clipboard gives it, and the user's clipboard comes back; nothing selected is none.
TEST_F(InserterWayland, CopiesTheSelectionAndGivesTheClipboardBack) {
    auto before = copied_by_another("прежнее", "text/plain;charset=utf-8");
    Target target;
    ASSERT_TRUE(target.ok());
    const QString selected = q("Выделенный текст 😀");
    ASSERT_TRUE(type_text(*injector, selected, log_fn));
    ASSERT_EQ(target.wait_for_text(selected), selected);
    target.select_all();
    logged.clear();
    EXPECT_EQ(copy_selection(*injector, COPY_WAIT, log_fn), std::optional(selected));
    EXPECT_EQ(logged, QStringList{q("selection copied: 18 chars")});
    EXPECT_EQ(pasted("text/plain;charset=utf-8"), "прежнее");
    EXPECT_EQ(target.text(), selected) << "the copy changed the window";

    target.deselect();
    logged.clear();
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(copy_selection(*injector, COPY_WAIT, log_fn), std::nullopt);
    EXPECT_GE(timer.elapsed(), COPY_WAIT.count());
    EXPECT_EQ(logged, QStringList{q("no selection copied")});
    EXPECT_EQ(pasted("text/plain;charset=utf-8"), "прежнее");
}

} // namespace
} // namespace sayquill::inserter
