// SPDX-License-Identifier: MIT
// The microphone: a PortAudio input stream, a pre-roll ring and the recording in progress.
#pragma once

#include "core/audio_format.h"
#include "platform/portaudio_session.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sayquill {

/// Samples per block: audio arrives and is kept in whole blocks (64 ms).
inline constexpr std::size_t BLOCK = 1024;

/// The microphone failed to open; the message is PortAudio's own (and the host API's, where there is one).
using PortAudioError = platform::PortAudioError;

class Recorder;

/// An open, started input stream that hands its blocks to a recorder's `_on_audio`, and tells the feed's `ended`
/// when it stops on its own; destroying it stops and closes the stream, ignoring failures, and tells nothing.
/// Thread: the recorder's owner.
class AudioInput {
  public:
    AudioInput() = default;
    virtual ~AudioInput() = default;
    AudioInput(const AudioInput&) = delete;
    AudioInput& operator=(const AudioInput&) = delete;
};

/// Where a stream hands its blocks: one recorder's block callback, which copies the block and keeps it in the
/// pre-roll or the recording. A plain pointer: it must not outlive the recorder. Thread: audio callback.
class BlockFeed {
  public:
    explicit BlockFeed(Recorder& recorder) : recorder_(&recorder) {}
    void operator()(std::span<const float, BLOCK> block) const;
    /// The stream stopped on its own (its device went away, the audio system failed) and hands no more blocks;
    /// `why` in the audio library's words. Thread: the stream's (any).
    void ended(const PortAudioError& why) const;

  private:
    Recorder* recorder_;
};

/// Opens and starts an input stream on `device` (absent: the default input) that hands its blocks to `feed`.
/// Throws PortAudioError (or what a test's opener throws).
using InputOpener = std::function<std::unique_ptr<AudioInput>(std::optional<int> device, BlockFeed feed)>;

/// The default opener: PortAudio, 16,000 Hz, one channel, 32-bit float, blocks of 1,024 frames. It keeps
/// PortAudio initialised as long as it lives (construction may throw PortAudioError).
[[nodiscard]] InputOpener portaudio_input_opener();

/// Owns the microphone stream. Between recordings it keeps the latest blocks in the pre-roll ring; a recording
/// starts with a copy of that ring and collects blocks up to `max_sec` (pre-roll blocks included, never dropped).
/// A stream that ends on its own leaves the recording and its blocks to `stop` or `cancel`, which close it; the
/// next `start` opens a new one.
/// Thread: construction, on_stream_end, start, stop, cancel, close and level on the owner's (GUI) thread; the
/// BlockFeed on the audio library's thread.
class Recorder final {
  public:
    /// Told that the stream ended on its own; runs on the stream's thread, so it only hands the news on.
    using StreamEndHandler = std::function<void(const PortAudioError& why)>;

    /// With `always_on`, opens the stream at once. `device` is an index into PortAudio's list of all devices,
    /// absent for the default input. Throws PortAudioError when the stream cannot be opened.
    explicit Recorder(std::optional<int> device = std::nullopt, double preroll_sec = 0.4, double max_sec = 120.0,
                      bool always_on = true);
    /// The same with another way of opening the stream (tests feed blocks through a BlockFeed themselves).
    Recorder(std::optional<int> device, double preroll_sec, double max_sec, bool always_on, InputOpener opener);
    /// Closes the stream.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    /// Called once for each stream that ends on its own, whether a recording runs or not; replaces the one before.
    void on_stream_end(StreamEndHandler handler);

    /// Begins a recording with the pre-roll's blocks, opening the stream first when it is not kept open or has
    /// ended (then the pre-roll, from before the end, is dropped). A recording in progress is left as it is.
    /// Throws PortAudioError; then no recording begins.
    void start();
    /// Ends the recording and gives its samples as one buffer (nothing without a recording or without blocks);
    /// empties the pre-roll; closes the stream unless it is kept open and still running.
    [[nodiscard]] std::optional<std::vector<float>> stop();
    /// Throws the recording away; the pre-roll stays. Closes the stream unless it is kept open and still running.
    void cancel();
    /// Closes the stream whatever `always_on` says.
    void close();
    /// Root mean square of the last three blocks of the recording, or of the pre-roll when the recording has no
    /// block yet or none runs; 0.0 without blocks.
    [[nodiscard]] float level() const;

    /// Blocks of the recording in progress so far, pre-roll included; 0 when none runs.
    [[nodiscard]] std::size_t recorded_blocks() const;

    /// The samples of the recording in progress from sample `from` on (pre-roll included): what `stop` would give
    /// after them so far. Empty when none runs or nothing new arrived.
    [[nodiscard]] std::vector<float> samples_since(std::size_t from) const;

    /// Blocks the pre-roll ring holds now.
    [[nodiscard]] std::size_t preroll_blocks() const;

    /// Blocks the pre-roll ring holds at most.
    [[nodiscard]] std::size_t preroll_capacity() const noexcept { return preroll_capacity_; }
    /// A stream is open and has not ended.
    [[nodiscard]] bool is_stream_open() const noexcept { return stream_ != nullptr && !has_stream_ended_; }

  private:
    friend class BlockFeed;
    using Block = std::array<float, BLOCK>;
    using BlockPtr = std::shared_ptr<const Block>;

    /// One block from the stream: copied, then kept in the pre-roll or the recording. Thread: audio callback.
    void _on_audio(std::span<const float, BLOCK> block);
    /// The stream's end, told once per stream. Thread: the stream's.
    void _on_stream_end(const PortAudioError& why);
    void _open_stream();
    void _close_stream() noexcept;

    std::optional<int> device_;
    double max_sec_;
    bool always_on_;
    InputOpener opener_;
    std::size_t preroll_capacity_;

    mutable std::mutex lock_; // guards frames_, recording_, preroll_, stream_end_handler_
    std::vector<BlockPtr> frames_;
    bool recording_ = false;
    // Blocks are shared so that `level` can read them outside the lock while the ring drops them.
    std::deque<BlockPtr> preroll_;
    StreamEndHandler stream_end_handler_;

    std::unique_ptr<AudioInput> stream_;
    // Set by the stream's thread when it ends; cleared on the owner's thread once that stream is closed.
    std::atomic<bool> has_stream_ended_{false};
};

/// The devices with at least one input channel, as (index in PortAudio's full device list, name), in PortAudio's
/// order. Empty on any failure. Thread: any.
[[nodiscard]] std::vector<std::pair<int, std::string>> input_devices();

} // namespace sayquill
