// SPDX-License-Identifier: MIT
// Global input on Windows: WH_MOUSE_LL and WH_KEYBOARD_LL, each on a thread of its own with a message loop.
#include "platform/crash.h"
#include "platform/input_hooks.h"
#include "platform/win32/text_win32.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <windows.h>

namespace sayquill::platform {
namespace {

// Low-level hook procedures carry no user data: the one installed set of hooks publishes its sink here.
std::atomic<InputSink*> active_sink{nullptr};

LRESULT CALLBACK mouse_proc(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION) {
        HookButton button = HookButton::Other;
        bool is_press = false;
        // Moves, wheel, left and right buttons leave at the first test.
        switch (message) {
        case WM_MBUTTONDOWN:
            is_press = true;
            [[fallthrough]];
        case WM_MBUTTONUP:
            button = HookButton::Middle;
            break;
        case WM_XBUTTONDOWN:
            is_press = true;
            [[fallthrough]];
        case WM_XBUTTONUP: {
            // The hook's record comes as an LPARAM: the cast is the API.
            const auto* record = reinterpret_cast<const MSLLHOOKSTRUCT*>(data); // NOLINT(performance-no-int-to-ptr)
            button = HIWORD(record->mouseData) == XBUTTON2 ? HookButton::X2 : HookButton::X1;
            break;
        }
        default:
            break;
        }
        if (button != HookButton::Other) {
            InputSink* sink = active_sink.load();
            if (sink != nullptr && sink->mouse_event(button, is_press) == HookVerdict::Swallow) {
                return 1;
            }
        }
    }
    return CallNextHookEx(nullptr, code, message, data);
}

LRESULT CALLBACK keyboard_proc(int code, WPARAM message, LPARAM data) {
    if (code == HC_ACTION) {
        InputSink* sink = active_sink.load();
        // The hook's record comes as an LPARAM: the cast is the API.
        const auto* record = reinterpret_cast<const KBDLLHOOKSTRUCT*>(data); // NOLINT(performance-no-int-to-ptr)
        if (sink != nullptr) {
            if (message == WM_KEYDOWN || message == WM_SYSKEYDOWN) {
                sink->key_event(static_cast<int>(record->vkCode), true);
            } else if (message == WM_KEYUP || message == WM_SYSKEYUP) {
                sink->key_event(static_cast<int>(record->vkCode), false);
            }
        }
    }
    return CallNextHookEx(nullptr, code, message, data);
}

/// One hook on a thread of its own; the thread's message loop is what Windows calls the procedure from.
class HookThread final {
  public:
    HookThread(int kind, HOOKPROC procedure) {
        std::promise<DWORD> installed;
        auto result = installed.get_future();
        thread_ = guarded_thread([this, kind, procedure, &installed] {
            thread_id_.store(GetCurrentThreadId());
            HHOOK hook = SetWindowsHookExW(kind, procedure, GetModuleHandleW(nullptr), 0);
            installed.set_value(hook != nullptr ? 0 : GetLastError());
            if (hook == nullptr) {
                return;
            }
            MSG msg{};
            while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
            UnhookWindowsHookEx(hook);
        });
        if (const DWORD error = result.get(); error != 0) {
            thread_.join();
            throw HookError(std::string(kind == WH_MOUSE_LL ? "WH_MOUSE_LL" : "WH_KEYBOARD_LL") +
                            " could not be installed: " + win32_error_text(error));
        }
    }
    ~HookThread() {
        if (thread_.joinable()) {
            // The loop may not have a message queue yet; retry until the quit message is taken.
            while (PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0) == 0) {
                Sleep(1);
            }
            thread_.join();
        }
    }
    HookThread(const HookThread&) = delete;
    HookThread& operator=(const HookThread&) = delete;

  private:
    std::atomic<DWORD> thread_id_{0};
    std::thread thread_;
};

class InputHooksWin32 final : public InputHooks {
  public:
    explicit InputHooksWin32(InputSink& sink) {
        InputSink* expected = nullptr;
        if (!active_sink.compare_exchange_strong(expected, &sink)) {
            throw HookError("the hooks are already installed");
        }
        try {
            mouse_ = std::make_unique<HookThread>(WH_MOUSE_LL, mouse_proc);
            keyboard_ = std::make_unique<HookThread>(WH_KEYBOARD_LL, keyboard_proc);
        } catch (...) {
            mouse_.reset();
            active_sink.store(nullptr);
            throw;
        }
    }
    ~InputHooksWin32() override {
        mouse_.reset();
        keyboard_.reset();
        active_sink.store(nullptr);
    }
    InputHooksWin32(const InputHooksWin32&) = delete;
    InputHooksWin32& operator=(const InputHooksWin32&) = delete;

    // Verdicts are given per event; there is nothing to prepare.
    std::string refresh() override { return {}; }

  private:
    std::unique_ptr<HookThread> mouse_;
    std::unique_ptr<HookThread> keyboard_;
};

} // namespace

std::unique_ptr<InputHooks> create_device_button_hooks(InputSink& /*sink*/) {
    return nullptr; // the low-level hooks hear every button already
}

std::unique_ptr<InputHooks> create_input_hooks(InputSink& sink) {
    return std::make_unique<InputHooksWin32>(sink);
}

} // namespace sayquill::platform
