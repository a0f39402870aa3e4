// SPDX-License-Identifier: MIT
// The clipboard formats of a plain text.
#include "platform/clipboard.h"

#include <array>

namespace sayquill::platform {

ClipboardContent text_clipboard(std::string_view utf8) {
    // GTK and Qt ask for the MIME names, X11 programs behind XWayland for the old atom names.
    static constexpr std::array<std::string_view, 5> NAMES = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                                              "STRING", "TEXT"};
    ClipboardContent content;
    for (const std::string_view name : NAMES) {
        content.push_back({std::string(name), std::string(utf8)});
    }
    return content;
}

} // namespace sayquill::platform
