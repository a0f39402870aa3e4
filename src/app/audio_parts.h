// SPDX-License-Identifier: MIT
// The microphone and the sound of the controller on the real audio modules.
#pragma once

#include "app/dictation_parts.h"
#include "audio/recorder.h"

#include <functional>
#include <memory>
#include <optional>

namespace sayquill {

/// Opens a recorder (device, pre-roll seconds, limit seconds, always on); throws when it cannot.
using RecorderFactory = std::function<std::unique_ptr<Recorder>(std::optional<int>, double, double, bool)>;

/// Told that the open recorder's stream ended on its own, with "{kind}: {message}". Thread: the stream's.
using StreamLostFn = std::function<void(const QString& reason)>;

/// A text of decimal digits only, as an integer; anything else (absent, empty, signs, letters) means the
/// system's default input.
[[nodiscard]] std::optional<int> device_index(const std::optional<QString>& text);

/// The microphone on a Recorder made with the live settings: `mic_device`, `preroll`/`preroll_sec`, `max_sec`,
/// `mic_always_on`. Thread: GUI.
class RecorderMicrophone final : public Microphone {
  public:
    /// An empty `make` opens the system's input devices. `lost` hears of every stream of its recorders that ends
    /// on its own (a stream kept open that ends before its recorder is handed over goes untold; that recorder
    /// opens a new one at its next start).
    RecorderMicrophone(const Config& config, RecorderFactory make, StreamLostFn lost = {});
    ~RecorderMicrophone() override;

    void open() override;
    [[nodiscard]] bool is_open() const override { return recorder_ != nullptr; }
    void start() override;
    [[nodiscard]] std::optional<std::vector<float>> stop() override;
    void cancel() override;
    void close() override;
    void stream_lost() override;

    /// The recording in progress from sample `from` on; empty without one.
    [[nodiscard]] std::vector<float> samples_since(std::size_t from) const {
        return recorder_ ? recorder_->samples_since(from) : std::vector<float>{};
    }

    /// The open recorder, or null.
    [[nodiscard]] Recorder* recorder() const { return recorder_.get(); }

  private:
    /// Closes the recorder, then opens one on `device` with the other settings as they are now.
    void _open_on(std::optional<int> device);

    const Config& config_;
    RecorderFactory make_;
    StreamLostFn lost_;
    std::unique_ptr<Recorder> recorder_;
    /// A stream was lost and no recording has started since: the default input stands in for the settings'.
    bool may_fall_back_ = false;
};

/// Ducking and cues through the sound module, as `duck_playback`, `duck_to` and `sound_effects` say at each
/// moment. Thread: GUI.
class SoundCues final : public Cues {
  public:
    SoundCues(const Config& config, LogFn log);
    void mark(RecordingMoment moment) override;

  private:
    const Config& config_;
    LogFn log_;
};

} // namespace sayquill
