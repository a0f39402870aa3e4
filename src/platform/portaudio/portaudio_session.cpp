// SPDX-License-Identifier: MIT
// Reference-counted Pa_Initialize/Pa_Terminate, PortAudio's error texts, and quiet initialisation on Linux.
#include "platform/portaudio_session.h"

#include <cstdlib>
#include <portaudio.h>
#include <string>

#if defined(__linux__)
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#endif

namespace sayquill::platform {
namespace {

// Never destroyed: a cue's detached thread may still close its stream while the process exits.
std::mutex& count_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

int& session_count() {
    static int count = 0;
    return count;
}

#if defined(__linux__)
// ALSA prints ~50 lines about absent cards and JACK a dozen about its absent server while PortAudio probes its
// host APIs; they went to the users' terminals and our console echo.
void quiet_alsa(const char* /*file*/, int /*line*/, const char* /*function*/, int /*err*/, const char* /*fmt*/, ...) {}
void quiet_jack(const char* /*message*/) {}

void silence_host_apis() {
    snd_lib_error_set_handler(&quiet_alsa);
    // The user's JACK server is used when it runs, never started for us.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // libjack comes in with PortAudio; looked up by name so that we need no JACK headers or link.
    using SetHandler = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (void* symbol = dlsym(RTLD_DEFAULT, name)) {
            reinterpret_cast<SetHandler>(symbol)(&quiet_jack);
        }
    }
}
#else
void silence_host_apis() {}
#endif

} // namespace

PortAudioSession::PortAudioSession() {
    const std::scoped_lock lock(count_mutex(), portaudio_control_mutex());
    if (session_count() == 0) {
        silence_host_apis();
        if (const PaError error = Pa_Initialize(); error != paNoError) {
            throw PortAudioError(portaudio_error_text(error));
        }
    }
    ++session_count();
}

PortAudioSession::~PortAudioSession() {
    const std::scoped_lock lock(count_mutex(), portaudio_control_mutex());
    if (--session_count() == 0) {
        Pa_Terminate(); // a failure to shut down leaves nothing to do
    }
}

std::string portaudio_error_text(int error) {
    std::string text = Pa_GetErrorText(error);
    if (error == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
            host != nullptr && host->errorText != nullptr && host->errorText[0] != '\0') {
            text += ": ";
            text += host->errorText;
        }
    }
    return text;
}

std::mutex& portaudio_control_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

} // namespace sayquill::platform
