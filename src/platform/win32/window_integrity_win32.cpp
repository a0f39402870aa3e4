// SPDX-License-Identifier: MIT
// Integrity levels from process tokens: OpenProcess, OpenProcessToken, GetTokenInformation(TokenIntegrityLevel);
// the program from the process's image name.
#include "platform/win32/text_win32.h"
#include "platform/window_integrity.h"

#include <memory>
#include <vector>
#include <windows.h>

namespace sayquill::platform {
namespace {

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

IntegrityLevel token_level(HANDLE process) {
    HANDLE raw = nullptr;
    if (OpenProcessToken(process, TOKEN_QUERY, &raw) == 0) {
        return {std::nullopt, GetLastError()};
    }
    const Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenIntegrityLevel, nullptr, 0, &size);
    if (size == 0) {
        return {std::nullopt, GetLastError()};
    }
    std::vector<unsigned char> buffer(size);
    if (GetTokenInformation(token.get(), TokenIntegrityLevel, buffer.data(), size, &size) == 0) {
        return {std::nullopt, GetLastError()};
    }
    const auto* label = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data());
    PSID sid = label->Label.Sid;
    const UCHAR count = *GetSidSubAuthorityCount(sid);
    if (count == 0) {
        return {std::nullopt, ERROR_INVALID_SID};
    }
    return {*GetSidSubAuthority(sid, static_cast<DWORD>(count - 1)), 0};
}

} // namespace

IntegrityLevel process_integrity_level(std::uint32_t pid) {
    // Limited information is all a token query needs, and is granted for processes above ours too.
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return {std::nullopt, GetLastError()};
    }
    return token_level(process.get());
}

IntegrityLevel own_integrity_level() {
    return token_level(GetCurrentProcess());
}

Elevation foreground_elevation() {
    const HWND window = GetForegroundWindow();
    if (window == nullptr) {
        return Elevation::NotHigher;
    }
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == 0) {
        return Elevation::Unknown;
    }
    if (pid == GetCurrentProcessId()) {
        return Elevation::NotHigher;
    }
    return compare_integrity(process_integrity_level(pid), own_integrity_level());
}

std::vector<std::string> foreground_program() {
    const HWND window = GetForegroundWindow();
    DWORD pid = 0;
    if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) {
        return {};
    }
    // Limited information also names the image of a process above ours.
    const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return {};
    }
    // Long paths (\\?\ prefixed) reach 32,767 units.
    std::wstring path(32768, L'\0');
    auto size = static_cast<DWORD>(path.size());
    if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size) == 0) {
        return {};
    }
    path.resize(size);
    const std::size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
        return {};
    }
    return {to_utf8(name)};
}

} // namespace sayquill::platform
