// SPDX-License-Identifier: MIT
// The microphone stream, the pre-roll ring and the recording, with PortAudio as the default stream.
#include "audio/recorder.h"

#include "platform/crash.h"

#include <algorithm>
#include <cmath>
#include <portaudio.h>

namespace sayquill {
namespace {

// A recording_'s blocks are reserved at its start so that the audio thread never grows the list; a cap beyond
// this (a max_sec set far higher in the settings file) grows it as usual.
constexpr std::size_t MAX_RESERVED_BLOCKS = 4096;

class PortAudioInput final : public AudioInput {
  public:
    PortAudioInput(std::shared_ptr<platform::PortAudioSession> session, std::optional<int> device, BlockFeed feed)
        : session_(std::move(session)), feed_(feed) {
        PaStreamParameters input{};
        input.device = device ? *device : Pa_GetDefaultInputDevice();
        if (input.device == paNoDevice) {
            throw PortAudioError("No default input device");
        }
        // An index beyond the list has no info; Pa_OpenStream then names the fault ("Invalid device").
        const PaDeviceInfo* info = input.device >= 0 ? Pa_GetDeviceInfo(input.device) : nullptr;
        input.channelCount = 1;
        input.sampleFormat = paFloat32;
        input.suggestedLatency = info != nullptr ? info->defaultLowInputLatency : 0.0;
        const std::scoped_lock lock(platform::portaudio_control_mutex());
        PaError error = Pa_OpenStream(&stream_, &input, nullptr, SAMPLE_RATE, BLOCK, paClipOff, &_callback, this);
        if (error == paNoError) {
            error = Pa_SetStreamFinishedCallback(stream_, &_finished);
        }
        if (error == paNoError) {
            error = Pa_StartStream(stream_);
            if (error != paNoError) {
                Pa_CloseStream(stream_);
            }
        }
        if (error != paNoError) {
            throw PortAudioError(platform::portaudio_error_text(error));
        }
    }

    ~PortAudioInput() override {
        // Our own stop also ends in the finished callback, which must not take it for a lost device.
        is_stopping_ = true;
        // Failures to stop or close leave nothing to do: the stream counts as closed.
        Pa_StopStream(stream_);
        const std::scoped_lock lock(platform::portaudio_control_mutex());
        Pa_CloseStream(stream_);
    }
    PortAudioInput(const PortAudioInput&) = delete;
    PortAudioInput& operator=(const PortAudioInput&) = delete;

  private:
    static int _callback(const void* input, void* /*output*/, unsigned long frames,
                         const PaStreamCallbackTimeInfo* /*time*/, PaStreamCallbackFlags /*status*/, void* target) {
        // PortAudio hands exactly the frames per buffer it was opened with; anything else is not a block.
        if (input != nullptr && frames == BLOCK) {
            platform::run_guarded([&] {
                static_cast<const PortAudioInput*>(target)->feed_(
                    std::span<const float, BLOCK>(static_cast<const float*>(input), BLOCK));
            });
        }
        return paContinue;
    }

    // PortAudio calls it once the stream has become inactive: after our Pa_StopStream, or on its own when the
    // host API failed (ALSA's poll once the PulseAudio server is gone; MME when handing a buffer back to the
    // device fails). It gets no error code, and the host's last error is process-wide: the text names no cause.
    static void _finished(void* target) {
        const auto* self = static_cast<const PortAudioInput*>(target);
        if (!self->is_stopping_) {
            platform::run_guarded([&] { self->feed_.ended(PortAudioError("The input stream stopped")); });
        }
    }

    std::shared_ptr<platform::PortAudioSession> session_;
    // PortAudio's callbacks read them through `this` for as long as the stream lives.
    BlockFeed feed_;
    std::atomic<bool> is_stopping_{false};
    PaStream* stream_ = nullptr;
};

} // namespace

InputOpener portaudio_input_opener() {
    auto session = std::make_shared<platform::PortAudioSession>();
    return [session](std::optional<int> device, BlockFeed feed) -> std::unique_ptr<AudioInput> {
        return std::make_unique<PortAudioInput>(session, device, feed);
    };
}

Recorder::Recorder(std::optional<int> device, double preroll_sec, double max_sec, bool always_on)
    : Recorder(device, preroll_sec, max_sec, always_on, portaudio_input_opener()) {}

Recorder::Recorder(std::optional<int> device, double preroll_sec, double max_sec, bool always_on, InputOpener opener)
    : device_(device), max_sec_(max_sec), always_on_(always_on), opener_(std::move(opener)),
      preroll_capacity_(static_cast<std::size_t>(
          std::max(1, static_cast<int>(preroll_sec * SAMPLE_RATE / static_cast<double>(BLOCK)) + 1))) {
    if (always_on_) {
        _open_stream();
    }
}

Recorder::~Recorder() {
    close();
}

void Recorder::_open_stream() {
    if (stream_) {
        return;
    }
    stream_ = opener_(device_, BlockFeed(*this));
}

void Recorder::_close_stream() noexcept {
    // Taken out first: the recorder counts it as closed whatever stopping it does.
    std::unique_ptr<AudioInput> closing = std::move(stream_);
    closing.reset();
    // The stream's thread is gone with it: the next stream's end is news again.
    has_stream_ended_ = false;
}

void Recorder::on_stream_end(StreamEndHandler handler) {
    const std::scoped_lock guard(lock_);
    stream_end_handler_ = std::move(handler);
}

void Recorder::start() {
    if (has_stream_ended_) {
        _close_stream();
        // Heard before the end, perhaps long ago: not the start of this recording.
        const std::scoped_lock guard(lock_);
        preroll_.clear();
    }
    // Kept open, it is missing only after an end or a close.
    _open_stream();
    const double cap_blocks = std::ceil(max_sec_ * SAMPLE_RATE / static_cast<double>(BLOCK));
    const std::size_t reserve =
        cap_blocks > 0 ? static_cast<std::size_t>(std::min(cap_blocks, double{MAX_RESERVED_BLOCKS})) : 0;
    const std::scoped_lock guard(lock_);
    if (recording_) {
        return;
    }
    frames_.assign(preroll_.begin(), preroll_.end());
    frames_.reserve(std::max(reserve, frames_.size()));
    recording_ = true;
}

std::optional<std::vector<float>> Recorder::stop() {
    std::vector<BlockPtr> taken;
    {
        const std::scoped_lock guard(lock_);
        if (!recording_) {
            return std::nullopt;
        }
        recording_ = false;
        taken.swap(frames_);
        preroll_.clear();
    }
    if (!always_on_ || has_stream_ended_) {
        _close_stream();
    }
    if (taken.empty()) {
        return std::nullopt;
    }
    std::vector<float> samples;
    samples.reserve(taken.size() * BLOCK);
    for (const BlockPtr& block : taken) {
        samples.insert(samples.end(), block->begin(), block->end());
    }
    return samples;
}

void Recorder::cancel() {
    {
        const std::scoped_lock guard(lock_);
        recording_ = false;
        frames_.clear();
    }
    if (!always_on_ || has_stream_ended_) {
        _close_stream();
    }
}

void Recorder::close() {
    _close_stream();
}

float Recorder::level() const {
    std::array<BlockPtr, 3> chosen;
    std::size_t count = 0;
    {
        const std::scoped_lock guard(lock_);
        const auto take_last = [&](const auto& source) {
            const std::size_t n = std::min(source.size(), chosen.size());
            std::copy(source.end() - static_cast<std::ptrdiff_t>(n), source.end(), chosen.begin());
            count = n;
        };
        if (recording_ && !frames_.empty()) {
            take_last(frames_);
        } else {
            take_last(preroll_);
        }
    }
    if (count == 0) {
        return 0.0F;
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        for (const float sample : *chosen[i]) {
            sum += static_cast<double>(sample) * static_cast<double>(sample);
        }
    }
    return static_cast<float>(std::sqrt(sum / static_cast<double>(count * BLOCK)));
}

std::size_t Recorder::recorded_blocks() const {
    const std::scoped_lock guard(lock_);
    return recording_ ? frames_.size() : 0;
}

std::vector<float> Recorder::samples_since(std::size_t from) const {
    std::vector<BlockPtr> blocks;
    {
        const std::scoped_lock guard(lock_);
        if (!recording_ || from >= frames_.size() * BLOCK) {
            return {};
        }
        blocks.assign(frames_.begin() + static_cast<std::ptrdiff_t>(from / BLOCK), frames_.end());
    }
    // A block never changes once kept, so the copy runs outside the lock.
    std::vector<float> out;
    out.reserve(blocks.size() * BLOCK - from % BLOCK);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        out.insert(out.end(), blocks[i]->begin() + static_cast<std::ptrdiff_t>(i == 0 ? from % BLOCK : 0),
                   blocks[i]->end());
    }
    return out;
}

std::size_t Recorder::preroll_blocks() const {
    const std::scoped_lock guard(lock_);
    return preroll_.size();
}

void BlockFeed::operator()(std::span<const float, BLOCK> block) const {
    recorder_->_on_audio(block);
}

void BlockFeed::ended(const PortAudioError& why) const {
    recorder_->_on_stream_end(why);
}

void Recorder::_on_stream_end(const PortAudioError& why) {
    if (has_stream_ended_.exchange(true)) {
        return;
    }
    StreamEndHandler tell;
    {
        const std::scoped_lock guard(lock_);
        tell = stream_end_handler_;
    }
    if (tell) {
        tell(why);
    }
}

void Recorder::_on_audio(std::span<const float, BLOCK> block) {
    // The library reuses its buffer; the copy is made before the lock is taken.
    auto copy = std::make_shared<Block>();
    std::copy(block.begin(), block.end(), copy->begin());
    const std::scoped_lock guard(lock_);
    if (!recording_) {
        if (preroll_.size() >= preroll_capacity_) {
            preroll_.pop_front();
        }
        preroll_.push_back(std::move(copy));
    } else if (static_cast<double>(frames_.size() * BLOCK) < max_sec_ * SAMPLE_RATE) {
        frames_.push_back(std::move(copy));
    }
}

std::vector<std::pair<int, std::string>> input_devices() {
    try {
        const platform::PortAudioSession session;
        std::vector<std::pair<int, std::string>> devices;
        const PaDeviceIndex count = Pa_GetDeviceCount();
        for (PaDeviceIndex i = 0; i < count; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (info != nullptr && info->maxInputChannels > 0) {
                devices.emplace_back(i, info->name != nullptr ? info->name : "");
            }
        }
        return devices;
    } catch (...) { // the device_ list is optional: any failure gives the empty list
        return {};
    }
}

} // namespace sayquill
