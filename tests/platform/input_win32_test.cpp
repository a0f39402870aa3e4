// SPDX-License-Identifier: MIT
// The Win32 input edge under Wine: SendInput typing into an EDIT control, and the low-level hooks deciding
// per event (an injected XBUTTON2 swallowed both ways, XBUTTON1 passed on), held buttons and keys.
#include "platform/input_hooks.h"
#include "platform/key_injector.h"
#include "platform/win32/key_records_win32.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <windows.h>

namespace sayquill::platform {
namespace {

std::atomic<int> x1_downs{0};
std::atomic<int> x2_downs{0};
std::atomic<int> x1_ups{0};
std::atomic<int> x2_ups{0};

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_XBUTTONDOWN) {
        (GET_XBUTTON_WPARAM(w) == XBUTTON2 ? x2_downs : x1_downs).fetch_add(1);
        return TRUE;
    }
    if (message == WM_XBUTTONUP) {
        (GET_XBUTTON_WPARAM(w) == XBUTTON2 ? x2_ups : x1_ups).fetch_add(1);
        return TRUE;
    }
    return DefWindowProcW(window, message, w, l);
}

/// Runs the thread's messages until `done` holds or five seconds pass.
bool pump_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        MSG msg{};
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    return true;
}

/// A titled top-level window with an EDIT control that has the keyboard focus.
class TestWindow final {
  public:
    TestWindow() {
        WNDCLASSW cls{};
        cls.lpfnWndProc = window_proc;
        cls.hInstance = GetModuleHandleW(nullptr);
        cls.lpszClassName = L"SayquillInputTest";
        RegisterClassW(&cls);
        window_ = CreateWindowExW(0, cls.lpszClassName, L"Окно для текста", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 600,
                                  400, nullptr, nullptr, cls.hInstance, nullptr);
        edit_ = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 0, 0, 300, 30, window_,
                                nullptr, cls.hInstance, nullptr);
        SetForegroundWindow(window_);
        SetFocus(edit_);
        (void)pump_until([&] { return GetForegroundWindow() == window_ && GetFocus() == edit_; });
    }
    ~TestWindow() { DestroyWindow(window_); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    [[nodiscard]] bool ready() const { return GetForegroundWindow() == window_ && GetFocus() == edit_; }
    [[nodiscard]] std::wstring text() const {
        std::wstring buffer(static_cast<std::size_t>(GetWindowTextLengthW(edit_)) + 1, L'\0');
        buffer.resize(static_cast<std::size_t>(GetWindowTextW(edit_, buffer.data(), static_cast<int>(buffer.size()))));
        return buffer;
    }
    [[nodiscard]] HWND handle() const { return window_; }
    [[nodiscard]] HWND edit() const { return edit_; }

  private:
    HWND window_ = nullptr;
    HWND edit_ = nullptr;
};

struct Record {
    WORD scan;
    DWORD flags;
    friend bool operator==(const Record&, const Record&) = default;
};

// What SendInput reads of a record; everything else must be zero.
std::vector<Record> fields(const std::vector<INPUT>& inputs) {
    std::vector<Record> out;
    for (const INPUT& input : inputs) {
        EXPECT_EQ(input.type, static_cast<DWORD>(INPUT_KEYBOARD));
        EXPECT_EQ(input.ki.wVk, 0);
        EXPECT_EQ(input.ki.time, 0UL);
        EXPECT_EQ(input.ki.dwExtraInfo, 0U);
        out.push_back({input.ki.wScan, input.ki.dwFlags});
    }
    return out;
}

TEST(KeyRecordsWin32, EmojiIsTwoSurrogatesDownUpAndALineFeedIsShiftEnter) {
    EXPECT_EQ(fields(win32::text_records(U"😀\t")),
              (std::vector<Record>{{0xD83D, 4}, {0xD83D, 6}, {0xDE00, 4}, {0xDE00, 6}, {0x0009, 4}, {0x0009, 6}}));
    const std::vector<INPUT> line_break = win32::text_records(U"\n");
    std::vector<std::array<unsigned long, 3>> got;
    got.reserve(line_break.size());
    for (const INPUT& input : line_break) {
        got.push_back({input.ki.wVk, input.ki.wScan, input.ki.dwFlags});
    }
    EXPECT_EQ(got, (std::vector<std::array<unsigned long, 3>>{{VK_SHIFT, 0x2A, 0},
                                                              {VK_RETURN, 0x1C, 0},
                                                              {VK_RETURN, 0x1C, KEYEVENTF_KEYUP},
                                                              {VK_SHIFT, 0x2A, KEYEVENTF_KEYUP}}));
    EXPECT_EQ(win32::text_records(U"a\nb").size(), key_events_of(U"a\nb"));
    EXPECT_EQ(fields(win32::text_records(U"\U0010FFFF\uFFFF")),
              (std::vector<Record>{{0xDBFF, 4}, {0xDBFF, 6}, {0xDFFF, 4}, {0xDFFF, 6}, {0xFFFF, 4}, {0xFFFF, 6}}));
    EXPECT_EQ(win32::text_records(U"Привет 😀").size(), key_events_of(U"Привет 😀"));
}

TEST(KeyRecordsWin32, NamedKeysAreSet1ScanCodes) {
    EXPECT_EQ(fields({win32::scan_record(win32::scan_code(NamedKey::Enter), false),
                      win32::scan_record(win32::scan_code(NamedKey::Enter), true)}),
              (std::vector<Record>{{28, 8}, {28, 10}}));
    EXPECT_EQ(win32::scan_code(NamedKey::Escape), 1);
    EXPECT_EQ(win32::scan_code(NamedKey::Control), 29);
    EXPECT_EQ(win32::scan_code(NamedKey::V), 47);
}

TEST(KeyInjectorWin32, TypesUnicodeIntoAnEditControlAndNamesTheWindow) {
    TestWindow window;
    ASSERT_TRUE(window.ready());
    auto injector = create_key_injector();
    EXPECT_EQ(injector->foreground_title(),
              std::optional<std::string>(reinterpret_cast<const char*>(u8"Окно для текста")));
    const std::u32string text = U"Привет, мир \U0001F600!";
    const SendResult result = injector->type(text);
    EXPECT_EQ(result.sent, key_events_of(text));
    EXPECT_EQ(result.error, 0UL);
    const std::wstring expected = L"Привет, мир \U0001F600!";
    EXPECT_TRUE(pump_until([&] { return window.text() == expected; }));
    EXPECT_EQ(window.text(), expected);
    EXPECT_EQ(injector->press(NamedKey::Escape).sent, 2U);
    EXPECT_TRUE(injector->wait_modifiers_released(std::chrono::milliseconds(500)));
}

// Measured under Wine: a Unicode line feed gives a line break in an edit control but nothing at all in a rich
// edit; Shift+Enter gives one in both (the rich edit's soft line break), and chat programs do not send on it.
TEST(KeyInjectorWin32, ALineBreakStartsANewLineInAnEditControlAndARichEdit) {
    ASSERT_NE(LoadLibraryW(L"Msftedit.dll"), nullptr);
    ASSERT_NE(LoadLibraryW(L"riched20.dll"), nullptr);
    TestWindow window;
    ASSERT_TRUE(window.ready());
    auto injector = create_key_injector();
    for (const auto& [kind, name] : {std::pair{L"EDIT", "EDIT"}, std::pair{L"RICHEDIT50W", "RICHEDIT50W"},
                                     std::pair{L"RichEdit20W", "RichEdit20W"}}) {
        SCOPED_TRACE(name);
        HWND box = CreateWindowExW(0, kind, L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN, 0, 40, 300, 200,
                                   window.handle(), nullptr, GetModuleHandleW(nullptr), nullptr);
        ASSERT_NE(box, nullptr);
        SetFocus(box);
        ASSERT_TRUE(pump_until([&] { return GetFocus() == box; }));
        const std::u32string text = U"первая\nвторая";
        EXPECT_EQ(injector->type(text).sent, key_events_of(text));
        const auto box_text = [&] {
            std::array<wchar_t, 64> buffer{};
            GetWindowTextW(box, buffer.data(), static_cast<int>(buffer.size()));
            return std::wstring(buffer.data());
        };
        EXPECT_TRUE(pump_until([&] { return box_text().ends_with(L"вторая"); })) << "typing stopped at the break";
        EXPECT_EQ(SendMessageW(box, EM_GETLINECOUNT, 0, 0), 2) << "no line break";
        EXPECT_TRUE(box_text().starts_with(L"первая"));
        EXPECT_TRUE(injector->wait_modifiers_released(std::chrono::milliseconds(500))) << "Shift left held";
        DestroyWindow(box);
    }
}

std::wstring clipboard_text() {
    std::wstring text;
    if (OpenClipboard(nullptr) == 0) {
        return text;
    }
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
        if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data)); chars != nullptr) {
            text = chars;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

TEST(KeyInjectorWin32, TheCopyChordCopiesAnEditControlsSelection) {
    TestWindow window;
    ASSERT_TRUE(window.ready());
    SetWindowTextW(window.edit(), L"Выделенный текст");
    SendMessageW(window.edit(), EM_SETSEL, 0, -1);
    ASSERT_NE(OpenClipboard(nullptr), 0);
    EmptyClipboard();
    CloseClipboard();
    auto injector = create_key_injector();
    const SendResult result = injector->copy_chord();
    EXPECT_EQ(result.sent, 4U);
    EXPECT_EQ(result.error, 0UL);
    EXPECT_TRUE(pump_until([] { return clipboard_text() == L"Выделенный текст"; }));
    EXPECT_EQ(window.text(), L"Выделенный текст") << "the copy changed the control";
    EXPECT_TRUE(injector->wait_modifiers_released(std::chrono::milliseconds(500))) << "Control left held";
}

std::vector<std::pair<UINT, bool>> console_keys;

LRESULT CALLBACK console_proc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
        console_keys.emplace_back(static_cast<UINT>(w), (static_cast<unsigned long>(l) >> 24U & 1U) != 0);
    }
    return DefWindowProcW(window, message, w, l);
}

// Control+C would stop the program running in a console: there the chord is Control+Insert, an extended key.
TEST(KeyInjectorWin32, InAConsoleWindowTheCopyChordIsControlInsert) {
    WNDCLASSW cls{};
    cls.lpfnWndProc = console_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"ConsoleWindowClass";
    RegisterClassW(&cls);
    HWND console = CreateWindowExW(0, cls.lpszClassName, L"Командная строка", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                   400, 300, nullptr, nullptr, cls.hInstance, nullptr);
    ASSERT_NE(console, nullptr);
    SetForegroundWindow(console);
    SetFocus(console);
    ASSERT_TRUE(pump_until([&] { return GetForegroundWindow() == console && GetFocus() == console; }));
    console_keys.clear();
    EXPECT_EQ(create_key_injector()->copy_chord().error, 0UL);
    EXPECT_TRUE(pump_until([] { return console_keys.size() >= 2; }));
    EXPECT_EQ(console_keys, (std::vector<std::pair<UINT, bool>>{{VK_CONTROL, false}, {VK_INSERT, true}}));
    DestroyWindow(console);
}

TEST(KeyInjectorWin32, ThousandCyrillicCharactersInBatches) {
    TestWindow window;
    ASSERT_TRUE(window.ready());
    auto injector = create_key_injector();
    std::u32string text;
    while (text.size() < 1000) {
        text += U"Съешь же ещё этих мягких французских булок, да выпей чаю. ";
    }
    text.resize(1000);
    const auto start = std::chrono::steady_clock::now();
    // Batches of 100 characters (200 records) with 2 ms after each, as the inserter sends them.
    for (std::size_t at = 0; at < text.size(); at += 100) {
        const std::u32string_view batch = std::u32string_view(text).substr(at, 100);
        ASSERT_EQ(injector->type(batch).sent, 200U);
        Sleep(2);
    }
    const auto sent = std::chrono::steady_clock::now() - start;
    std::wstring expected;
    for (const char32_t c : text) {
        expected += static_cast<wchar_t>(c);
    }
    EXPECT_TRUE(pump_until([&] { return window.text() == expected; }));
    const auto arrived = std::chrono::steady_clock::now() - start;
    std::printf("1000 Cyrillic characters: built and sent in %lld ms, arrived within %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(sent).count()),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(arrived).count()));
}

class RecordingSink final : public InputSink {
  public:
    HookVerdict mouse_event(HookButton button, bool is_press) noexcept override {
        const std::scoped_lock guard(lock_);
        mouse.emplace_back(button, is_press);
        return button == HookButton::X2 ? HookVerdict::Swallow : HookVerdict::Pass;
    }
    void key_event(int virtual_key, bool is_down) noexcept override {
        const std::scoped_lock guard(lock_);
        keys.emplace_back(virtual_key, is_down);
    }
    std::uint8_t swallowed_buttons() const noexcept override { return button_bit(HookButton::X2); }

    template <class Fn> auto read(Fn fn) {
        const std::scoped_lock guard(lock_);
        return fn();
    }
    std::vector<std::pair<HookButton, bool>> mouse;
    std::vector<std::pair<int, bool>> keys;

  private:
    std::mutex lock_;
};

void press_x(DWORD which, bool is_down) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.mouseData = which;
    input.mi.dwFlags = is_down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
    ASSERT_EQ(SendInput(1, &input, sizeof(INPUT)), 1U);
}

void click_x(DWORD which) {
    std::array<INPUT, 2> inputs{};
    for (auto& input : inputs) {
        input.type = INPUT_MOUSE;
        input.mi.mouseData = which;
    }
    inputs[0].mi.dwFlags = MOUSEEVENTF_XDOWN;
    inputs[1].mi.dwFlags = MOUSEEVENTF_XUP;
    ASSERT_EQ(SendInput(2, inputs.data(), sizeof(INPUT)), 2U);
}

void key(WORD virtual_key, bool is_down) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.dwFlags = is_down ? 0 : KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(1, &input, sizeof(INPUT)), 1U);
}

/// The focused test window under the pointer, the window's button counts at zero, and the hooks installed on a
/// recording sink.
class InputHooksWin32 : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(window.ready());
        RECT area{};
        GetWindowRect(window.handle(), &area);
        SetCursorPos((area.left + area.right) / 2, (area.top + area.bottom) / 2 + 50);
        x1_downs = 0;
        x2_downs = 0;
        x1_ups = 0;
        x2_ups = 0;
        hooks = create_input_hooks(sink);
    }

    TestWindow window;
    RecordingSink sink;
    std::unique_ptr<InputHooks> hooks;
};

TEST_F(InputHooksWin32, SwallowsAnInjectedXButton2AndSeesKeys) {
    EXPECT_EQ(hooks->refresh(), "");
    EXPECT_THROW((void)create_input_hooks(sink), HookError);

    click_x(XBUTTON2);
    click_x(XBUTTON1);
    // The window gets the passed XBUTTON1 after the swallowed XBUTTON2, which it never gets.
    EXPECT_TRUE(pump_until([&] { return x1_ups.load() == 1; }));
    EXPECT_EQ(x1_downs.load(), 1);
    EXPECT_EQ(x2_downs.load(), 0);
    EXPECT_EQ(x2_ups.load(), 0);
    const auto mouse = sink.read([&] { return sink.mouse; });
    EXPECT_EQ(mouse,
              (std::vector<std::pair<HookButton, bool>>{
                  {HookButton::X2, true}, {HookButton::X2, false}, {HookButton::X1, true}, {HookButton::X1, false}}));

    std::array<INPUT, 2> keys{};
    for (auto& input : keys) {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = 'D';
    }
    keys[1].ki.dwFlags = KEYEVENTF_KEYUP;
    ASSERT_EQ(SendInput(2, keys.data(), sizeof(INPUT)), 2U);
    EXPECT_TRUE(pump_until([&] { return sink.read([&] { return sink.keys.size() == 2; }); }));
    EXPECT_EQ(sink.read([&] { return sink.keys; }), (std::vector<std::pair<int, bool>>{{'D', true}, {'D', false}}));

    hooks.reset();
    click_x(XBUTTON2);
    EXPECT_TRUE(pump_until([&] { return x2_downs.load() == 1; })) << "the button is back once the hooks are gone";
}

// Hold to talk: a held button's release comes as its own event, a while after the press, and is swallowed like
// it; a held key repeats its key-down, and its release comes once.
TEST_F(InputHooksWin32, AHeldButtonAndAHeldKeyReportTheirReleases) {
    press_x(XBUTTON2, true);
    ASSERT_TRUE(pump_until([&] { return sink.read([&] { return sink.mouse.size() == 1; }); }));
    key(VK_F8, true);
    key(VK_F8, true); // an auto-repeat
    key(VK_F8, false);
    press_x(XBUTTON2, false);
    // A passed button after the held one: by the time it arrives, the held one's events would have too.
    click_x(XBUTTON1);
    EXPECT_TRUE(pump_until([&] { return x1_ups.load() == 1; }));
    EXPECT_EQ(x2_downs.load(), 0);
    EXPECT_EQ(x2_ups.load(), 0) << "the release of a swallowed press reached the window";
    EXPECT_EQ(sink.read([&] { return sink.mouse; }),
              (std::vector<std::pair<HookButton, bool>>{
                  {HookButton::X2, true}, {HookButton::X2, false}, {HookButton::X1, true}, {HookButton::X1, false}}));
    EXPECT_TRUE(pump_until([&] { return sink.read([&] { return sink.keys.size() == 3; }); }));
    EXPECT_EQ(sink.read([&] { return sink.keys; }),
              (std::vector<std::pair<int, bool>>{{VK_F8, true}, {VK_F8, true}, {VK_F8, false}}));
}

} // namespace
} // namespace sayquill::platform
