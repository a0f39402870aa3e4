// SPDX-License-Identifier: MIT
// Child processes with CreateProcessW (no console window), waits on the process handle, TerminateProcess.
#include "platform/child_process.h"
#include "platform/win32/text_win32.h"

#include <mutex>
#include <windows.h>

namespace sayquill::platform {
namespace {

// One argument quoted so that CommandLineToArgvW and the C runtime read it back unchanged.
std::wstring quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

class ChildWin32 final : public ChildProcess {
  public:
    ChildWin32(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
    ~ChildWin32() override { CloseHandle(process_); }

    long pid() const override { return static_cast<long>(pid_); }

    std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
        const auto ms = static_cast<DWORD>(std::min<std::chrono::milliseconds::rep>(timeout.count(), 0x7FFFFFFF));
        const DWORD w = WaitForSingleObject(process_, ms);
        if (w == WAIT_TIMEOUT) {
            return std::nullopt;
        }
        if (w != WAIT_OBJECT_0) {
            throw_win32_error(GetLastError(), "waiting for the child process failed");
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(process_, &code)) {
            throw_win32_error(GetLastError(), "cannot read the child's exit status");
        }
        return static_cast<int>(code);
    }

    void kill() noexcept override {
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, 1);
        }
    }

  private:
    HANDLE process_;
    DWORD pid_;
};

} // namespace

std::unique_ptr<ChildProcess> start_process(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        throw_win32_error(ERROR_INVALID_PARAMETER, "no program to start");
    }
    const std::wstring program = to_utf16(argv[0]);
    std::wstring line;
    for (const auto& a : argv) {
        if (!line.empty()) {
            line.push_back(L' ');
        }
        line += quote(to_utf16(a));
    }
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                        &pi)) {
        throw_win32_error(GetLastError(), "cannot start " + argv[0]);
    }
    CloseHandle(pi.hThread);
    return std::make_unique<ChildWin32>(pi.hProcess, pi.dwProcessId);
}

} // namespace sayquill::platform
