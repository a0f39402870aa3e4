// SPDX-License-Identifier: MIT
// A command prompt's part in a test under Wine: runs a command line the way a prompt starts a GUI program, with a
// console of its own and no standard streams handed to the child; waits for it, then prints "exit N" and the
// console's text, a line per row without trailing blanks, on its own standard output in UTF-8.
// Usage: console_host.exe COMMAND_LINE
#include "windows/utf8.h"

#include <string>
#include <windows.h>

namespace {

int fail(HANDLE out, const std::string& what) {
    const std::string line = "console_host: " + what + " (error " + std::to_string(GetLastError()) + ")\n";
    DWORD written = 0;
    WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 3;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE); // the test's pipe, kept past the console change
    if (argc != 2) {
        return fail(out, "usage: console_host.exe COMMAND_LINE");
    }
    FreeConsole();
    if (AllocConsole() == FALSE) {
        return fail(out, "no console");
    }
    // Rows wide enough that no line of the command's wraps.
    SetConsoleScreenBufferSize(GetStdHandle(STD_OUTPUT_HANDLE), COORD{1000, 300});
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES; // all three null, as a prompt leaves them for a GUI program
    PROCESS_INFORMATION child{};
    std::wstring line = argv[1];
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child) == FALSE) {
        return fail(out, "cannot start the command");
    }
    CloseHandle(child.hThread);
    if (WaitForSingleObject(child.hProcess, 180000) != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 1);
        return fail(out, "the command did not end within 180 s");
    }
    DWORD code = 0;
    GetExitCodeProcess(child.hProcess, &code);
    CloseHandle(child.hProcess);

    const HANDLE screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      nullptr, OPEN_EXISTING, 0, nullptr);
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (screen == INVALID_HANDLE_VALUE || GetConsoleScreenBufferInfo(screen, &info) == FALSE) {
        return fail(out, "cannot read the console");
    }
    std::string report = "exit " + std::to_string(code) + "\n";
    for (SHORT row = 0; row <= info.dwCursorPosition.Y; ++row) {
        std::wstring cells(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen, cells.data(), static_cast<DWORD>(cells.size()), COORD{0, row}, &read);
        cells.resize(read);
        cells.erase(cells.find_last_not_of(L' ') + 1);
        report += to_utf8(cells) + "\n";
    }
    DWORD written = 0;
    WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
    return 0;
}
