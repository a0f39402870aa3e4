// SPDX-License-Identifier: MIT
// A Win32 window to dictate into under Wine: a top-level window titled by its argument with one multi-line EDIT
// control that has the keyboard focus. Prints "ready" once shown, then the control's whole text after every
// change, one line each, with backslash and line feed escaped as \\ and \n.
#include "windows/utf8.h"

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace {

HWND edit = nullptr;

void print_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void report_text() {
    const int length = GetWindowTextLengthW(edit);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(edit, text.data(), length + 1)));
    const std::string utf8 = to_utf8(text);
    std::string escaped = "text ";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const char c = utf8[i];
        if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
            continue; // the control's own CR LF is one line break
        }
        if (c == '\\') {
            escaped += "\\\\";
        } else if (c == '\n' || c == '\r') {
            escaped += "\\n";
        } else {
            escaped += c;
        }
    }
    print_line(escaped);
}

LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_COMMAND:
        if (HIWORD(wparam) == EN_CHANGE) {
            report_text();
        }
        return 0;
    case WM_SIZE:
        MoveWindow(edit, 0, 0, LOWORD(lparam), HIWORD(lparam), TRUE);
        return 0;
    case WM_SETFOCUS:
        SetFocus(edit);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    const wchar_t* title = argc > 1 ? argv[1] : L"edit target";
    WNDCLASSW cls{};
    cls.lpfnWndProc = window_proc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"SayquillEditTarget";
    cls.hCursor = LoadCursorW(nullptr, IDC_IBEAM);
    RegisterClassW(&cls);
    HWND window = CreateWindowExW(0, cls.lpszClassName, title, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 600, 300,
                                  nullptr, nullptr, cls.hInstance, nullptr);
    if (window == nullptr) {
        return 1;
    }
    RECT client{};
    GetClientRect(window, &client);
    edit = CreateWindowExW(0, L"EDIT", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_WANTRETURN | ES_AUTOVSCROLL, 0, 0,
                           client.right, client.bottom, window, nullptr, cls.hInstance, nullptr);
    if (edit == nullptr) {
        return 1;
    }
    SetForegroundWindow(window);
    SetFocus(edit);
    print_line("ready");
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
