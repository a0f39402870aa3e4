// SPDX-License-Identifier: MIT
// Text delivery on a real X server: typing and pasting into an editor in another process, layouts, titles.
#include "inserter/inserter.h"
#include "support/process.h"
#include "support/text.h"
#include "support/type_target_client.h"
#include "support/wait.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <thread>

// Xlib last: its macros (None, Bool, Status) break other headers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

// Texts in failure messages as text rather than bytes.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace sayquill::inserter {
namespace {

using test::q;

const QString TITLE = QStringLiteral("Окно для текста");

void run_tool(const QString& program, const QStringList& args) {
    std::vector<std::string> argv{program.toStdString()};
    for (const QString& a : args) {
        argv.push_back(a.toStdString());
    }
    (void)test::run(argv, std::chrono::seconds(10));
}

/// The editor window in its own process (a target in our own process could not read its events while we type).
class Target final : public test::TypeTarget {
  public:
    Target() : TypeTarget(TITLE.toStdString()) {}
};

class InserterX11 : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(QGuiApplication::platformName(), q("xcb")) << "needs an X display"; }
    QStringList logged;
    LogFn log_fn = [this](const QString& line) { logged << line; };
};

TEST_F(InserterX11, NoFocusedWindowIsNamed) {
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XSetInputFocus(dpy, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    XCloseDisplay(dpy);
    EXPECT_EQ(foreground_title(), q("нет активного окна"));
}

Window active_window_property(Display* dpy) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window window = None;
    if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                           AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        if (count == 1) {
            window = *reinterpret_cast<Window*>(data);
        }
        XFree(data);
    }
    return window;
}

TEST_F(InserterX11, TitleComesFromTheWindowManagersActiveWindow) {
    std::optional<test::Process> wm;
    ASSERT_NO_THROW(wm.emplace(std::vector<std::string>{"openbox", "--sm-disable"}))
        << "openbox is missing (scripts/bootstrap installs it)";
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    const bool managed = test::wait_until(
        [&] {
            int count = 0;
            Atom* atoms = XListProperties(dpy, DefaultRootWindow(dpy), &count);
            const bool found = atoms != nullptr && std::find(atoms, atoms + count, check) != atoms + count;
            XFree(atoms);
            return found;
        },
        std::chrono::seconds(10));
    ASSERT_TRUE(managed) << "openbox did not take the display";
    {
        Target target;
        ASSERT_TRUE(target.ok());
        QString title;
        test::wait_until([&] { return (title = foreground_title()) == TITLE && active_window_property(dpy) != None; });
        EXPECT_EQ(title, TITLE);
        EXPECT_NE(active_window_property(dpy), static_cast<Window>(None)) << "the title did not come from the WM";
        const QString text = q("Через менеджер окон");
        EXPECT_TRUE(deliver(text, log_fn));
        EXPECT_EQ(target.wait_for_text(text), text);
    }
    wm->signal(SIGTERM);
    EXPECT_TRUE(wm->wait(std::chrono::seconds(5)).has_value());
    // What a window manager leaves on the root window: a stale active window must not become the target.
    EXPECT_EQ(foreground_title(), q("нет активного окна"));
    XDeleteProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False));
    XCloseDisplay(dpy);
}

TEST_F(InserterX11, TypesCyrillicEmojiAndLineBreaksThenPressesEnter) {
    Target target;
    ASSERT_TRUE(target.ok());
    const QString text = q("Привет, мир 😀\nВторая строка: «ёЁ» — 100%!\r\nТретья\rчетвёртая");
    const QString lines = q("Привет, мир 😀\nВторая строка: «ёЁ» — 100%!\nТретья\nчетвёртая");
    ASSERT_TRUE(deliver(text, log_fn));
    EXPECT_EQ(target.wait_for_text(lines), lines);
    EXPECT_EQ(target.sends(), 0) << "a line break pressed Return without Shift: a chat program would send";
    EXPECT_EQ(logged, (QStringList{q("target window: ") + TITLE, q("typed %1 chars").arg(text.toUcs4().size())}));
    ASSERT_TRUE(press(q("enter"), log_fn));
    EXPECT_EQ(target.wait_for_text(lines + q("\n")), lines + q("\n"));
    EXPECT_EQ(target.sends(), 1);
}

TEST_F(InserterX11, TypesIntactOnARussianLayout) {
    run_tool(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us,ru")});
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XkbLockGroup(dpy, XkbUseCoreKbd, 1);
    XSync(dpy, False);
    {
        Target target;
        ASSERT_TRUE(target.ok());
        const QString text = q("Съешь же ещё этих мягких французских булок; a Latin line, 1/2 & «цитата»?\n");
        EXPECT_TRUE(deliver(text, log_fn));
        EXPECT_EQ(target.wait_for_text(text), text);
        XkbStateRec state{};
        XkbGetState(dpy, XkbUseCoreKbd, &state);
        EXPECT_EQ(state.group, 1) << "the layout was switched back";
    }
    XkbLockGroup(dpy, XkbUseCoreKbd, 0);
    XCloseDisplay(dpy);
    run_tool(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us")});
}

TEST_F(InserterX11, PasteDeliversAndGivesThePreviousImageBack) {
    Target target;
    ASSERT_TRUE(target.ok());
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::blue);
    QGuiApplication::clipboard()->setImage(image);
    const QString text = q("Вставка из буфера 😀");
    ASSERT_TRUE(paste(inserter::system_injector(), text, true, log_fn));
    EXPECT_EQ(target.wait_for_text(text), text);
    EXPECT_EQ(logged, QStringList{q("pasted %1 chars").arg(text.toUcs4().size())});
    EXPECT_EQ(QGuiApplication::clipboard()->image(), image);
}

struct LayoutCase {
    const char* name;
    QStringList setxkbmap;
    int group;
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << c.name;
}

class PasteOnLayouts : public InserterX11, public testing::WithParamInterface<LayoutCase> {
  protected:
    void TearDown() override {
        Display* dpy = XOpenDisplay(nullptr);
        if (dpy != nullptr) {
            XkbLockGroup(dpy, XkbUseCoreKbd, 0);
            XCloseDisplay(dpy);
        }
        run_tool(QStringLiteral("setxkbmap"), {QStringLiteral("-layout"), QStringLiteral("us")});
    }
};

// Ctrl+V must reach the target as the V key of the active layout: by physical position it is K on Dvorak.
TEST_P(PasteOnLayouts, PastesWhereverTheVKeyIs) {
    const LayoutCase& c = GetParam();
    run_tool(QStringLiteral("setxkbmap"), c.setxkbmap);
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    XkbLockGroup(dpy, XkbUseCoreKbd, static_cast<unsigned>(c.group));
    XSync(dpy, False);
    XCloseDisplay(dpy);
    Target target;
    ASSERT_TRUE(target.ok());
    const QString text = q("Текст из буфера");
    ASSERT_TRUE(paste(system_injector(), text, false, log_fn));
    EXPECT_EQ(target.wait_for_text(text), text);
}

INSTANTIATE_TEST_SUITE_P(Table, PasteOnLayouts,
                         testing::Values(LayoutCase{"us", {QStringLiteral("-layout"), QStringLiteral("us")}, 0},
                                         LayoutCase{"dvorak",
                                                    {QStringLiteral("-layout"), QStringLiteral("us"),
                                                     QStringLiteral("-variant"), QStringLiteral("dvorak")},
                                                    0},
                                         LayoutCase{
                                             "russian", {QStringLiteral("-layout"), QStringLiteral("us,ru")}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(InserterX11, CompoundTextTitleOfAPlainXlibWindow) {
    // xterm's way: a Cyrillic title only as COMPOUND_TEXT in WM_NAME.
    Display* dpy = XOpenDisplay(nullptr);
    ASSERT_NE(dpy, nullptr);
    const Window window = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 200, 100, 0, 0, 0);
    const QByteArray title = q("Терминал").toUtf8();
    std::array<char*, 1> list{const_cast<char*>(title.constData())};
    XTextProperty property{};
    ASSERT_EQ(Xutf8TextListToTextProperty(dpy, list.data(), 1, XCompoundTextStyle, &property), Success);
    EXPECT_EQ(property.encoding, XInternAtom(dpy, "COMPOUND_TEXT", False));
    XSetWMName(dpy, window, &property);
    XFree(property.value);
    XSelectInput(dpy, window, StructureNotifyMask);
    XMapWindow(dpy, window);
    XEvent e{};
    do {
        XNextEvent(dpy, &e);
    } while (e.type != MapNotify);
    XSetInputFocus(dpy, window, RevertToPointerRoot, CurrentTime);
    XSync(dpy, False);
    EXPECT_EQ(foreground_title(), q("Терминал"));
    XDestroyWindow(dpy, window);
    XCloseDisplay(dpy);
}

TEST_F(InserterX11, WaitsForTheUsersControlKeyBeforeTyping) {
    Target target;
    ASSERT_TRUE(target.ok());
    Display* keys = XOpenDisplay(nullptr);
    ASSERT_NE(keys, nullptr);
    const KeyCode ctrl = XKeysymToKeycode(keys, XK_Control_L);
    XTestFakeKeyEvent(keys, ctrl, True, CurrentTime);
    XSync(keys, False);
    // The user lets go of Control a little after the shortcut that finished the dictation.
    std::thread user([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        XTestFakeKeyEvent(keys, ctrl, False, CurrentTime);
        XSync(keys, False);
    });
    const QString text = q("abc текст");
    const bool ok = deliver(text, log_fn);
    user.join();
    XCloseDisplay(keys);
    EXPECT_TRUE(ok);
    EXPECT_EQ(target.wait_for_text(text), text);
    EXPECT_FALSE(logged.contains(q("a modifier key is still held - sending anyway")));
}

// An edit by voice reads the selection through the clipboard; the clipboard the user had comes back.
TEST_F(InserterX11, CopiesTheSelectionAndGivesTheClipboardBack) {
    Target target;
    ASSERT_TRUE(target.ok());
    const QString selected = q("Выделенный текст 😀");
    ASSERT_TRUE(type_text(system_injector(), selected, log_fn));
    ASSERT_EQ(target.wait_for_text(selected), selected);
    target.select_all();
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::green);
    QGuiApplication::clipboard()->setImage(image);
    logged.clear();
    EXPECT_EQ(copy_selection(system_injector(), COPY_WAIT, log_fn), std::optional(selected));
    EXPECT_EQ(QGuiApplication::clipboard()->image(), image);
    EXPECT_EQ(logged, QStringList{q("selection copied: 18 chars")});
    EXPECT_EQ(target.chords(), q("Ctrl+C"));
    EXPECT_EQ(target.text(), selected) << "the copy changed the window";
}

TEST_F(InserterX11, NothingSelectedGivesNoneAfterTheWaitAndTheClipboardBack) {
    Target target;
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(type_text(system_injector(), q("курсор в конце"), log_fn));
    ASSERT_EQ(target.wait_for_text(q("курсор в конце")), q("курсор в конце"));
    QGuiApplication::clipboard()->setText(q("прежнее"));
    logged.clear();
    QElapsedTimer timer;
    timer.start();
    EXPECT_EQ(copy_selection(system_injector(), COPY_WAIT, log_fn), std::nullopt);
    EXPECT_GE(timer.elapsed(), COPY_WAIT.count());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q("прежнее"));
    EXPECT_EQ(logged, QStringList{q("no selection copied")});
}

// The clipboard already holds a copy made in another window (X11 refuses to empty it for us when that copy is
// stamped later than anything our connection has seen): with nothing selected now, that copy is no selection, and
// it stays on the clipboard.
TEST_F(InserterX11, AnOlderCopyOfAnotherWindowIsNoSelection) {
    Target target;
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(type_text(system_injector(), q("чужая копия"), log_fn));
    ASSERT_EQ(target.wait_for_text(q("чужая копия")), q("чужая копия"));
    target.select_all();
    ASSERT_EQ(system_injector().copy_chord().error, 0U);
    // Read without running our event loop, which would bring us the copy's time stamp.
    ASSERT_TRUE(test::wait_until([&] { return QGuiApplication::clipboard()->text() == q("чужая копия"); }));
    target.deselect();
    logged.clear();
    EXPECT_EQ(copy_selection(system_injector(), COPY_WAIT, log_fn), std::nullopt);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), q("чужая копия")) << "the other window's copy was lost";
    EXPECT_EQ(logged, QStringList{q("no selection copied")});
}

// Control+C would interrupt the program running in a terminal: there the chord is the terminal's copy.
TEST_F(InserterX11, InATerminalTheCopyChordHoldsShift) {
    for (const char* name : {"xterm", "gnome-terminal-server", "Alacritty"}) {
        test::TypeTarget terminal(TITLE.toStdString(), std::chrono::seconds(60), {"-name", name});
        ASSERT_TRUE(terminal.ok());
        ASSERT_EQ(system_injector().copy_chord().error, 0U);
        QString chords;
        EXPECT_TRUE(test::wait_until([&] { return !(chords = terminal.chords()).isEmpty(); })) << name;
        EXPECT_EQ(chords, q("Ctrl+Shift+C")) << name;
    }
}

// More distinct characters than the spare keys hold: the keys are remapped while the text is typed.
TEST_F(InserterX11, TextWithMoreSymbolsThanSpareKeys) {
    Target target;
    ASSERT_TRUE(target.ok());
    const QString lower = q("абвгдеёжзийклмнопрстуфхцчшщъыьэюя");
    const QString greek = q("αβγδεζηθικλμνξοπρστυφχψω");
    const QString text = (lower + lower.toUpper() + greek + q("😀🎉✓→€") + lower).repeated(3);
    ASSERT_TRUE(deliver(text, log_fn));
    EXPECT_EQ(target.wait_for_text(text), text);
}

TEST_F(InserterX11, ThousandCyrillicCharacters) {
    Target target;
    ASSERT_TRUE(target.ok());
    const QString sentence = q("Съешь же ещё этих мягких французских булок, да выпей чаю. ");
    QString text = sentence.repeated(1000 / sentence.size() + 1).left(1000);
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(type_text(system_injector(), text, log_fn));
    const qint64 sent_ms = timer.elapsed();
    EXPECT_EQ(target.wait_for_text(text), text);
    const qint64 arrived_ms = timer.elapsed();
    RecordProperty("sent_ms", static_cast<int>(sent_ms));
    RecordProperty("arrived_ms", static_cast<int>(arrived_ms));
    std::printf("1000 Cyrillic characters: sent in %lld ms, all arrived within %lld ms\n",
                static_cast<long long>(sent_ms), static_cast<long long>(arrived_ms));
}

} // namespace
} // namespace sayquill::inserter
