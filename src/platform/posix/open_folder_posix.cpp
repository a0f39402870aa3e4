// SPDX-License-Identifier: MIT
// Folders shown through xdg-open, the desktop-neutral opener of freedesktop.org.
#include "platform/child_process.h"
#include "platform/open_folder.h"
#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace sayquill::platform {
namespace {

// posix_spawn takes a path, not a name to look up.
std::filesystem::path find_on_path(std::string_view program) {
    const std::string dirs = environment("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::filesystem::path candidate = std::filesystem::path(dir) / program;
            if (::access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return {};
}

} // namespace

std::string open_folder(const std::filesystem::path& folder) {
    const std::string what = "cannot open the folder " + folder.string() + ": ";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory) {
            return what + ec.message();
        }
        return what + (std::filesystem::exists(folder, ec) ? "it is not a folder" : "it does not exist");
    }
    const std::filesystem::path opener = find_on_path("xdg-open");
    if (opener.empty()) {
        return what + "xdg-open is not installed (package xdg-utils)";
    }
    try {
        auto child = start_process({opener.string(), folder.string()});
        // xdg-open hands the folder to the file manager and exits; one that keeps running is the file manager
        // itself in the foreground, which is success too.
        const auto status = child->wait_for(std::chrono::seconds(2));
        if (status && *status != 0) {
            return what + "xdg-open exited with status " + std::to_string(*status);
        }
    } catch (const std::exception& e) {
        return what + e.what();
    }
    return {};
}

} // namespace sayquill::platform
