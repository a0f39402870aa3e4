// SPDX-License-Identifier: MIT
// Start with the session on Linux desktops: an XDG autostart entry.
#include "platform/autostart.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <system_error>

namespace sayquill::platform {
namespace {

// Exec= takes a quoted argument in which " ` $ \ are escaped with a backslash, and the desktop-entry string
// rules then double every backslash; a literal % must be written %%.
std::string exec_quoted(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += R"(\\\\)";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

} // namespace

std::filesystem::path autostart_location() {
    std::filesystem::path base;
    if (auto x = environment("XDG_CONFIG_HOME"); x && !x->empty()) {
        base = *x;
    } else {
        base = home_dir() / ".config";
    }
    return base / "autostart" / "sayquill.desktop";
}

std::string set_autostart_entry(bool enabled, const std::filesystem::path& exe) {
    const auto file = autostart_location();
    std::error_code ec;
    if (!enabled) {
        std::filesystem::remove(file, ec);
        return ec ? "cannot remove " + file.string() + ": " + ec.message() : std::string();
    }
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) {
        return "cannot create " + file.parent_path().string() + ": " + ec.message();
    }
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=Sayquill\n"
                             "Comment=Push-to-talk dictation\n"
                             "Exec=" +
                             exec_quoted(exe.string()) +
                             "\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    const auto tmp = std::filesystem::path(file).concat(".tmp");
    try {
        write_file_synced(tmp, text);
        replace_file(tmp, file);
    } catch (const std::system_error& e) {
        std::filesystem::remove(tmp, ec);
        return e.what();
    }
    return {};
}

} // namespace sayquill::platform
