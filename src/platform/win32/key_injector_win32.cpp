// SPDX-License-Identifier: MIT
// Key injection on Windows: SendInput with keyboard records, and the foreground window's title.
#include "platform/key_injector.h"
#include "platform/win32/key_records_win32.h"
#include "platform/win32/text_win32.h"

#include <array>
#include <string_view>
#include <thread>
#include <vector>
#include <windows.h>

namespace sayquill::platform {

namespace win32 {

WORD scan_code(NamedKey key) {
    switch (key) {
    case NamedKey::V:
        return 0x2F;
    case NamedKey::Control:
        return 0x1D;
    case NamedKey::Enter:
        return 0x1C;
    case NamedKey::Escape:
        return 0x01;
    }
    return 0;
}

namespace {

INPUT keyboard_input(WORD virtual_key, WORD scan, DWORD flags) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.wScan = scan;
    input.ki.dwFlags = flags;
    input.ki.time = 0;
    input.ki.dwExtraInfo = 0;
    return input;
}

} // namespace

INPUT scan_record(WORD scan, bool is_up) {
    return keyboard_input(0, scan, is_up ? KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP : KEYEVENTF_SCANCODE);
}

INPUT unicode_record(WORD unit, bool is_up) {
    return keyboard_input(0, unit, is_up ? KEYEVENTF_UNICODE | KEYEVENTF_KEYUP : KEYEVENTF_UNICODE);
}

std::vector<INPUT> text_records(std::u32string_view text) {
    std::vector<INPUT> records;
    records.reserve(key_events_of(text));
    for (const char32_t c : text) {
        if (c == U'\n') {
            // A Unicode line feed inserts nothing in a rich edit (Wine, measured); Shift+Enter gives a line break
            // in an edit control and a rich edit alike, and does not send in chat programs.
            // By virtual key: Wine leaves Shift held in the key state after a scan-code record of it (measured).
            constexpr WORD SHIFT_SCAN = 0x2A;
            const WORD enter = scan_code(NamedKey::Enter);
            records.insert(records.end(), {keyboard_input(VK_SHIFT, SHIFT_SCAN, 0), keyboard_input(VK_RETURN, enter, 0),
                                           keyboard_input(VK_RETURN, enter, KEYEVENTF_KEYUP),
                                           keyboard_input(VK_SHIFT, SHIFT_SCAN, KEYEVENTF_KEYUP)});
            continue;
        }
        std::array<WORD, 2> units{static_cast<WORD>(c), 0};
        std::size_t count = 1;
        if (c > 0xFFFF) {
            const char32_t v = c - 0x10000;
            units = {static_cast<WORD>(0xD800 + (v >> 10)), static_cast<WORD>(0xDC00 + (v & 0x3FF))};
            count = 2;
        }
        for (std::size_t i = 0; i < count; ++i) {
            records.push_back(unicode_record(units[i], false));
            records.push_back(unicode_record(units[i], true));
        }
    }
    return records;
}

} // namespace win32

namespace {

constexpr std::chrono::milliseconds POLL_STEP{5};

using win32::keyboard_input;

// The console host's window, Windows Terminal's and mintty's.
bool foreground_is_console() {
    HWND window = GetForegroundWindow();
    std::array<wchar_t, 64> name{};
    if (window == nullptr || GetClassNameW(window, name.data(), static_cast<int>(name.size())) == 0) {
        return false;
    }
    const std::wstring_view cls(name.data());
    return cls == L"ConsoleWindowClass" || cls == L"CASCADIA_HOSTING_WINDOW_CLASS" || cls == L"mintty";
}

SendResult send_inputs(std::vector<INPUT>& inputs) {
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    const DWORD error = sent != inputs.size() ? GetLastError() : 0;
    return {sent, error};
}

class KeyInjectorWin32 final : public KeyInjector {
  public:
    SendResult type(std::u32string_view text) override {
        std::vector<INPUT> inputs = win32::text_records(text);
        return send_inputs(inputs);
    }

    SendResult press(NamedKey key) override {
        const WORD scan = win32::scan_code(key);
        std::vector<INPUT> inputs{win32::scan_record(scan, false), win32::scan_record(scan, true)};
        return send_inputs(inputs);
    }

    void finish() override {}

    // The V virtual key with its scan code on the current layout: on Dvorak the V scan code is K.
    SendResult paste_chord() override {
        const auto scan_of = [](UINT vk) { return static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)); };
        std::vector<INPUT> inputs{keyboard_input(VK_CONTROL, scan_of(VK_CONTROL), 0),
                                  keyboard_input('V', scan_of('V'), 0),
                                  keyboard_input('V', scan_of('V'), KEYEVENTF_KEYUP),
                                  keyboard_input(VK_CONTROL, scan_of(VK_CONTROL), KEYEVENTF_KEYUP)};
        return send_inputs(inputs);
    }

    // Consoles copy on Control+Insert, which none of them reads as an interrupt.
    SendResult copy_chord() override {
        const auto scan_of = [](UINT vk) { return static_cast<WORD>(MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)); };
        const bool console = foreground_is_console();
        const WORD key = console ? VK_INSERT : 'C';
        const DWORD extended = console ? KEYEVENTF_EXTENDEDKEY : 0;
        std::vector<INPUT> inputs{keyboard_input(VK_CONTROL, scan_of(VK_CONTROL), 0),
                                  keyboard_input(key, scan_of(key), extended),
                                  keyboard_input(key, scan_of(key), extended | KEYEVENTF_KEYUP),
                                  keyboard_input(VK_CONTROL, scan_of(VK_CONTROL), KEYEVENTF_KEYUP)};
        SendResult result = send_inputs(inputs);
        if (result.sent != inputs.size() && result.error == 0) {
            result.error = ERROR_ACCESS_DENIED; // blocked input sets no error code
        }
        return result;
    }

    bool wait_modifiers_released(std::chrono::milliseconds limit) override {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            bool held = false;
            for (const int vk : {VK_SHIFT, VK_CONTROL, VK_MENU, VK_LWIN, VK_RWIN}) {
                held = held || (static_cast<unsigned short>(GetAsyncKeyState(vk)) & 0x8000U) != 0;
            }
            if (!held) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(POLL_STEP);
        }
    }

    std::optional<std::string> foreground_title() override {
        HWND window = GetForegroundWindow();
        if (window == nullptr) {
            return std::nullopt;
        }
        const int length = GetWindowTextLengthW(window);
        if (length <= 0) {
            return std::string();
        }
        std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
        const int got = GetWindowTextW(window, title.data(), length + 1);
        title.resize(static_cast<std::size_t>(got > 0 ? got : 0));
        return to_utf8(title);
    }
};

} // namespace

std::unique_ptr<KeyInjector> create_key_injector() {
    return std::make_unique<KeyInjectorWin32>();
}

} // namespace sayquill::platform
