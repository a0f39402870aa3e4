// SPDX-License-Identifier: MIT
// Folders shown through the shell's "open" verb.
#include "platform/open_folder.h"
#include "platform/win32/text_win32.h"

// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

namespace sayquill::platform {

std::string open_folder(const std::filesystem::path& folder) {
    const std::string what = "cannot open the folder " + to_utf8(folder.native()) + ": ";
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return what + win32_error_text(GetLastError());
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return what + "it is not a folder";
    }
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // FLAG_NO_UI: the caller reports a failure; the shell must not show its own message box as well.
    // NOASYNC: the call may come from a thread that ends soon after.
    info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
    info.lpVerb = L"open";
    info.lpFile = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) {
        const DWORD code = GetLastError();
        return what + win32_error_text(code);
    }
    return {};
}

} // namespace sayquill::platform
