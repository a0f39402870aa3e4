// SPDX-License-Identifier: MIT
// The session's clipboard where the toolkit cannot set it from the background (Wayland without a focused
// window), with every format of its content so that it can be put back.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sayquill::platform {

/// One format of a clipboard's content: its MIME type and bytes.
struct ClipboardFormat {
    std::string mime;
    std::string bytes;
    friend bool operator==(const ClipboardFormat&, const ClipboardFormat&) = default;
};
/// Everything the clipboard offers; empty for an empty clipboard.
using ClipboardContent = std::vector<ClipboardFormat>;

/// A UTF-8 text under the names programs ask for it by.
[[nodiscard]] ClipboardContent text_clipboard(std::string_view utf8);

/// Thread: any one thread at a time; the content is served to other programs from a thread of its own.
class SystemClipboard {
  public:
    SystemClipboard() = default;
    SystemClipboard(const SystemClipboard&) = delete;
    SystemClipboard& operator=(const SystemClipboard&) = delete;
    virtual ~SystemClipboard() = default;

    /// Every format the clipboard offers now, with its bytes; none when it cannot be read. A format whose owner
    /// does not answer in time is left out.
    [[nodiscard]] virtual std::optional<ClipboardContent> read() = 0;
    /// Makes `content` the clipboard's (empty content empties it); false when the system refused.
    virtual bool write(ClipboardContent content) = 0;
    /// Whether the clipboard still holds what the last `write` put there (nobody has replaced it).
    [[nodiscard]] virtual bool holds_ours() = 0;
    /// Whether another program has fetched what the last `write` put there.
    [[nodiscard]] virtual bool fetched() = 0;
};

/// The session's clipboard where the toolkit's does not reach it; none where the toolkit's does (X11, Windows).
/// On Wayland data-control, else the clipboard of the RemoteDesktop portal's session (GNOME), which refuses
/// every call while there is no such session: Qt's would report success there and change nothing.
[[nodiscard]] std::unique_ptr<SystemClipboard> create_system_clipboard();

} // namespace sayquill::platform
