// SPDX-License-Identifier: MIT
// Key injection on Windows: SendInput with keyboard records, and the foreground window's title.
#include "platform/key_injector.h"
#include "platform/win32/text_win32.h"

#include <array>
#include <thread>
#include <vector>

#include <windows.h>

namespace sayquill::platform {
namespace {

constexpr std::chrono::milliseconds POLL_STEP{5};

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

SendResult send_inputs(std::vector<INPUT>& inputs) {
    const UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    const DWORD error = sent != inputs.size() ? GetLastError() : 0;
    return {sent, error};
}

class KeyInjectorWin32 final : public KeyInjector {
public:
    SendResult send(std::span<const KeyRecord> records) override {
        std::vector<INPUT> inputs;
        inputs.reserve(records.size());
        for (const KeyRecord& r : records) {
            inputs.push_back(keyboard_input(r.virtual_key, r.scan, r.flags));
        }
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

std::unique_ptr<KeyInjector> create_key_injector() { return std::make_unique<KeyInjectorWin32>(); }

} // namespace sayquill::platform
