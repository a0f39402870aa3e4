// SPDX-License-Identifier: MIT
// PortAudio's library lifetime shared by everything in the process that opens streams.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>

namespace sayquill::platform {

/// A PortAudio call failed; the message is PortAudio's own text (and the host API's, where there is one).
struct PortAudioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// Keeps PortAudio initialised while any session is alive: the first session calls Pa_Initialize, the last one
/// Pa_Terminate. Never create or destroy one inside a stream callback. On Linux the first initialisation
/// silences ALSA's and JACK's complaints on stderr and keeps JACK from starting a server.
/// Construction throws PortAudioError. Thread: any.
class PortAudioSession final {
  public:
    PortAudioSession();
    ~PortAudioSession();
    PortAudioSession(const PortAudioSession&) = delete;
    PortAudioSession& operator=(const PortAudioSession&) = delete;
};

/// Pa_GetErrorText of `error`, followed by the host API's own text when the error is a host error.
[[nodiscard]] std::string portaudio_error_text(int error);

/// Held around opening and closing streams, which PortAudio does not promise to be safe from several threads.
[[nodiscard]] std::mutex& portaudio_control_mutex();

} // namespace sayquill::platform
