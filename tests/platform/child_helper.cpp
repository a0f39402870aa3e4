// SPDX-License-Identifier: MIT
// A child for the process tests: "exit N" ends with N, "sleep" waits a minute, "args ..." checks that tricky
// arguments arrived unchanged (0) or not (1), "window" shows a top-level window titled "sayquill child window"
// in front and keeps it for a minute.
#include <array>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <windows.h>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "exit" && argc > 2) {
        return std::atoi(argv[2]);
    }
    if (mode == "sleep") {
        std::this_thread::sleep_for(std::chrono::minutes(1));
        return 0;
    }
    if (mode == "window") {
        HWND window = CreateWindowExW(0, L"STATIC", L"sayquill child window", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                      200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (window == nullptr) {
            return 3;
        }
        SetForegroundWindow(window);
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (std::chrono::steady_clock::now() < until) {
            MSG msg{};
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) != 0) {
                DispatchMessageW(&msg);
            }
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        }
        return 0;
    }
    if (mode == "args") {
        const std::array<const char*, 5> expected{"a b", R"(c"d)", R"(e\)", "", R"(f\\"g)"};
        if (argc != 2 + 5) {
            return 1;
        }
        for (int i = 0; i < 5; ++i) {
            if (std::string(argv[2 + i]) != expected[i]) {
                return 1;
            }
        }
        return 0;
    }
    return 2;
}
