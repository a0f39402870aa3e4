// SPDX-License-Identifier: MIT
// The private PulseAudio server of scripts/test-session seen from tests: pactl, and processes that play or
// capture sound.
#pragma once

#include "support/process.h"
#include "support/wait.h"

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace sayquill::test {

/// Skips the test when no private PulseAudio server is there (outside scripts/test-session).
#define SAYQUILL_NEEDS_PULSE()                                                                                         \
    do {                                                                                                               \
        if (std::getenv("PULSE_SERVER") == nullptr) {                                                                  \
            GTEST_SKIP() << "needs the PulseAudio server of scripts/test-session (PULSE_SERVER is not set)";           \
        }                                                                                                              \
    } while (false)

/// Runs a shell command and gives its standard output; throws when it fails.
inline std::string shell(const std::string& command) {
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run: " + command);
    }
    std::string out;
    std::array<char, 4096> buffer{};
    while (const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) {
        out.append(buffer.data(), n);
    }
    const int status = ::pclose(pipe);
    if (status != 0) {
        throw std::runtime_error("failed (" + std::to_string(status) + "): " + command + "\n" + out);
    }
    return out;
}

/// The raw volume (65536 = 100 %) of the first channel of a sink, read with pactl.
inline int sink_volume_raw(const std::string& sink) {
    const std::string out = shell("pactl get-sink-volume " + sink);
    const auto colon = out.find(':', out.find("front-left"));
    return std::stoi(out.substr(colon + 1));
}

inline void set_sink_volume_raw(const std::string& sink, int raw) {
    shell("pactl set-sink-volume " + sink + " " + std::to_string(raw));
}

/// Mono 16-bit samples of a PulseAudio source, read by parec on a thread of its own.
class SourceCapture final {
  public:
    SourceCapture(const std::string& source, int rate_hz)
        : child_({"parec", "-d", source, "--raw", "--format=s16le", "--channels=1", "--rate=" + std::to_string(rate_hz),
                  "--latency-msec=20"},
                 {}, true),
          reader_([this] { _read(); }) {}
    SourceCapture(const SourceCapture&) = delete;
    SourceCapture& operator=(const SourceCapture&) = delete;
    ~SourceCapture() {
        // The reader sees the end of the pipe once parec is gone.
        child_.signal(SIGTERM);
        reader_.join();
    }
    /// Waits until `enough` holds for the samples so far, or the deadline passes; gives whether it held.
    template <class Pred> bool wait_for(Pred enough, std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, deadline, [&] { return enough(std::span<const std::int16_t>(samples_)); });
    }

    /// Samples captured so far.
    [[nodiscard]] std::size_t size() {
        const std::scoped_lock lock(mutex_);
        return samples_.size();
    }

  private:
    void _read() {
        std::array<std::int16_t, 1024> buffer{};
        for (;;) {
            const ssize_t n = ::read(child_.output_fd(), buffer.data(), sizeof(buffer));
            if (n <= 0) {
                return;
            }
            {
                const std::scoped_lock lock(mutex_);
                samples_.insert(samples_.end(), buffer.begin(), buffer.begin() + n / 2);
            }
            arrived_.notify_all();
        }
    }
    Process child_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::int16_t> samples_;
    std::thread reader_;
};

} // namespace sayquill::test
