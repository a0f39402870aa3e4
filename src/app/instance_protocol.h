// SPDX-License-Identifier: MIT
// What another start of the program asks the running copy: the command names and their frames.
#pragma once

#include "app/actions.h"

#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sayquill::instance {

/// The largest request text a frame may carry; a longer one is refused before it is read.
constexpr std::size_t MAX_REQUEST_BYTES = 256;
/// The two bytes (big-endian) of a frame's length before its text.
constexpr std::size_t FRAME_HEADER_BYTES = 2;
/// The running copy's one-byte answer: the request was taken.
constexpr char TAKEN_REPLY = 'y';
/// The request of a second start of the tray program (no command line names it).
constexpr std::string_view SECOND_START = "started-again";

/// A frame that is over the cap, has bytes after its end, or names no request.
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// What the running copy is asked to do.
enum class RequestKind { SecondStart, ShowSettings, Dictation };

/// One request; `action` is set for `RequestKind::Dictation` only.
struct Request {
    RequestKind kind = RequestKind::ShowSettings;
    std::optional<Action> action;
    friend bool operator==(const Request&, const Request&) = default;
};

/// The request of a command-line name: "dictate", "cancel", "submit", "toggle" (dictation on/off), "edit" (an
/// edit of the selection by voice), "mode:N"
/// (the N-th mode, from 1), "settings"; none for any other text.
[[nodiscard]] std::optional<Request> parse_command(std::string_view name);

/// The command-line names, for the usage message.
[[nodiscard]] std::string command_names();

/// `text` as one frame. `text` is at most MAX_REQUEST_BYTES long.
[[nodiscard]] std::string encode_frame(std::string_view text);

/// The request of the bytes read so far: absent while the frame is incomplete. Throws RequestError for a frame
/// over the cap, bytes after the frame's end, or a text that is neither SECOND_START nor a command name.
/// Every byte is untrusted.
[[nodiscard]] std::optional<Request> parse_frame(std::span<const std::byte> bytes);

} // namespace sayquill::instance
