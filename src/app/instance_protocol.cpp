// SPDX-License-Identifier: MIT
// Requests between copies of the program: a two-byte length, then the command's name.
#include "app/instance_protocol.h"

#include <array>
#include <charconv>
#include <utility>

namespace sayquill::instance {
namespace {

constexpr std::string_view MODE_PREFIX = "mode:";
// A mode number longer than this is no mode anybody has.
constexpr std::size_t MAX_MODE_DIGITS = 4;

const std::array<std::pair<std::string_view, ActionKind>, 5> GLOBAL_COMMANDS = {{
    {"dictate", ActionKind::Dictate},
    {"cancel", ActionKind::Cancel},
    {"submit", ActionKind::Submit},
    {"toggle", ActionKind::Enabled},
    {"edit", ActionKind::Edit},
}};

} // namespace

std::optional<Request> parse_command(std::string_view name) {
    if (name == "settings") {
        return Request{RequestKind::ShowSettings, std::nullopt};
    }
    for (const auto& [text, kind] : GLOBAL_COMMANDS) {
        if (name == text) {
            return Request{RequestKind::Dictation, Action{kind, 0, false}};
        }
    }
    if (!name.starts_with(MODE_PREFIX)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(MODE_PREFIX.size());
    if (digits.empty() || digits.size() > MAX_MODE_DIGITS) {
        return std::nullopt;
    }
    std::size_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || number == 0) {
        return std::nullopt;
    }
    return Request{RequestKind::Dictation, Action{ActionKind::Mode, number - 1, false}};
}

std::string command_names() {
    std::string names;
    for (const auto& [text, kind] : GLOBAL_COMMANDS) {
        names.append(text).append(", ");
    }
    return names + "mode:N (N from 1), settings";
}

std::string encode_frame(std::string_view text) {
    std::string frame;
    frame.reserve(FRAME_HEADER_BYTES + text.size());
    frame.push_back(static_cast<char>((text.size() >> 8U) & 0xFFU));
    frame.push_back(static_cast<char>(text.size() & 0xFFU));
    frame.append(text);
    return frame;
}

std::optional<Request> parse_frame(std::span<const std::byte> bytes) {
    if (bytes.size() < FRAME_HEADER_BYTES) {
        return std::nullopt;
    }
    const std::size_t length = (std::to_integer<std::size_t>(bytes[0]) << 8U) | std::to_integer<std::size_t>(bytes[1]);
    if (length > MAX_REQUEST_BYTES) {
        throw RequestError("a request of " + std::to_string(length) + " bytes is over the limit of " +
                           std::to_string(MAX_REQUEST_BYTES));
    }
    if (bytes.size() < FRAME_HEADER_BYTES + length) {
        return std::nullopt;
    }
    if (bytes.size() > FRAME_HEADER_BYTES + length) {
        throw RequestError("bytes after the end of the request");
    }
    const std::string text(reinterpret_cast<const char*>(bytes.data() + FRAME_HEADER_BYTES), length);
    if (text == SECOND_START) {
        return Request{RequestKind::SecondStart, std::nullopt};
    }
    if (auto request = parse_command(text)) {
        return request;
    }
    // Printable ASCII only in the log: the text came from anyone who could connect.
    std::string shown;
    for (const char c : text.substr(0, 32)) {
        shown.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    throw RequestError("unknown request \"" + shown + "\"");
}

} // namespace sayquill::instance
