// SPDX-License-Identifier: MIT
// Integrity levels from process tokens: OpenProcess, OpenProcessToken, GetTokenInformation(TokenIntegrityLevel).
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

} // namespace sayquill::platform
