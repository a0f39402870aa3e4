// SPDX-License-Identifier: MIT
// The running copy's serving thread and the later start's request.
#include "app/single_instance.h"

#include "core/errors.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/instance_channel.h"

#include <array>
#include <chrono>
#include <cstdio>

namespace sayquill {
namespace {

using namespace std::chrono_literals;

// Long enough for a loaded machine to send a few bytes; short, since the next request waits meanwhile.
constexpr auto REQUEST_TIME_LIMIT = 1s;
constexpr auto ANSWER_TIME_LIMIT = 2s;

} // namespace

InstanceServer::InstanceServer(std::unique_ptr<platform::InstanceListener> listener, LogFn log)
    : listener_(std::move(listener)), log_(std::move(log)) {
    thread_ = std::thread([this] { _serve(); });
}

InstanceServer::~InstanceServer() {
    is_stopping_ = true;
    thread_.join();
}

void InstanceServer::_serve() {
    while (!is_stopping_) {
        try {
            auto stream =
                listener_->accept(std::chrono::steady_clock::now() + 1s, [this] { return is_stopping_.load(); });
            if (stream) {
                _answer(*stream);
            }
        } catch (...) {
            log_(QString::fromStdString(platform::describe_current_exception()));
            // A listener that keeps failing must not fill the log at full speed.
            for (int i = 0; i < 10 && !is_stopping_; ++i) {
                std::this_thread::sleep_for(100ms);
            }
        }
    }
}

void InstanceServer::_answer(platform::ByteStream& stream) {
    const auto deadline = std::chrono::steady_clock::now() + REQUEST_TIME_LIMIT;
    std::array<std::byte, instance::FRAME_HEADER_BYTES + instance::MAX_REQUEST_BYTES + 1> buffer{};
    std::size_t filled = 0;
    std::optional<instance::Request> request;
    while (!request) {
        if (filled == buffer.size()) {
            throw instance::RequestError("bytes after the end of the request");
        }
        const auto n = stream.read_some(std::span(buffer).subspan(filled), deadline);
        if (!n) {
            throw TimeoutError("no whole request within " + std::to_string(REQUEST_TIME_LIMIT.count()) + " s");
        }
        if (*n == 0) {
            if (filled == 0) {
                return; // a peer that only looked whether we run
            }
            throw instance::RequestError("the peer left in the middle of a request");
        }
        filled += *n;
        request = instance::parse_frame(std::span(buffer).first(filled));
    }
    switch (request->kind) {
    case instance::RequestKind::SecondStart:
        emit settings_requested(true);
        break;
    case instance::RequestKind::ShowSettings:
        emit settings_requested(false);
        break;
    case instance::RequestKind::Dictation:
        emit action(action_name(*request->action));
        break;
    }
    const std::array reply{static_cast<std::byte>(instance::TAKEN_REPLY)};
    (void)stream.write_all(reply, std::chrono::steady_clock::now() + REQUEST_TIME_LIMIT);
}

bool ask_running_copy(platform::ByteStream& stream, std::string_view request) {
    try {
        const std::string frame = instance::encode_frame(request);
        const auto deadline = std::chrono::steady_clock::now() + ANSWER_TIME_LIMIT;
        if (!stream.write_all(std::as_bytes(std::span(frame)), deadline)) {
            return false;
        }
        std::array<std::byte, 1> reply{};
        const auto n = stream.read_some(reply, deadline);
        return n && *n == 1 && reply[0] == static_cast<std::byte>(instance::TAKEN_REPLY);
    } catch (const std::exception&) {
        return false;
    }
}

int action_main(const std::vector<std::string>& args) {
    if (!instance::parse_command_line(args)) {
        platform::write_standard(
            stderr, "usage: sayquill --action NAME [--release], where NAME is one of: " + instance::command_names() +
                        "; --release: the shortcut was let go (for holding to talk)\n");
        return 2;
    }
    try {
        if (auto stream = platform::connect_instance(std::chrono::steady_clock::now() + ANSWER_TIME_LIMIT)) {
            if (ask_running_copy(*stream, instance::request_text(args))) {
                return 0;
            }
        }
    } catch (const std::exception& e) {
        platform::write_standard(stderr, std::string(e.what()) + "\n");
    }
    platform::write_standard(stderr, "Sayquill не запущен\n");
    return 1;
}

} // namespace sayquill
