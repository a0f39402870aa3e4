// SPDX-License-Identifier: MIT
// The recognition process: one model, served over the authenticated channel.
#pragma once

#include "speech/channel.h"
#include "speech/front_end.h"

#include <QString>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace sayquill::worker {

/// The optional last argument after the four values: load without the warm-up decode (a one-shot transcription
/// gains nothing from it).
inline constexpr const char* NO_WARM_UP = "--no-warm-up";

/// Runs the recognition process with the arguments that followed `--worker` (address, key text, model, device,
/// and NO_WARM_UP optionally): connects, authenticates, serves. 0 when serving ended; non-zero when the arguments are
/// wrong or the connection or authentication failed (nothing is sent then). Thread: the process's main thread.
int main(const std::vector<std::string>& args);

/// Loads the model and reports ("ready", device label, the CPU variant as `backends::describe` has it) or ("failed",
/// "{kind}: {message}"), then answers requests until "stop" or the channel ends or breaks. Never throws.
void serve(channel::Channel& ch, const std::string& model_name, const std::string& device_name, bool warm_up = true);

/// A loaded model of either family and its device label, "GPU" or "CPU".
struct Loaded {
    std::unique_ptr<front_end::FrontEnd> model;
    QString where;
    /// The voice-activity model the front end filters with; the streaming requests look for pauses with it.
    std::filesystem::path vad_file;
};

/// The family is the file's (models::family_of_file), Whisper or Parakeet; the device rules are the same for both.
/// "auto" and "cuda" try the GPU with a warm-up of one second of silence (skipped when `warm_up` is false);
/// "cuda" fails without one, "auto" falls back to the CPU; any other name loads on the CPU. Throws on failure.
[[nodiscard]] Loaded load(const std::string& model_name, const std::string& device_name, bool warm_up = true);

/// A "transcribe" payload taken apart: the samples with the gain applied and clipped, the language (absent for
/// "auto") and the initial prompt (absent for an empty vocabulary).
struct Request {
    std::vector<float> samples;
    std::optional<std::string> language;
    std::optional<std::string> prompt;
};

/// Checks and takes apart the settings of a request: the language, the gain and the vocabulary at `payload[at]`
/// onwards (the samples, when there are any, go through `apply_gain`).
struct Settings {
    std::optional<std::string> language;
    float gain = 1.0f;
    std::optional<std::string> prompt;
};
[[nodiscard]] Settings parse_settings(const std::vector<channel::Value>& payload, std::size_t at);

/// The gain, then clipping to -1..1; NaN becomes silence.
void apply_gain(std::vector<float>& samples, float gain);

/// Checks and takes apart a "transcribe" payload (samples, language, gain, vocabulary); throws on anything else.
[[nodiscard]] Request parse_request(const std::vector<channel::Value>& payload);

/// The transcription step on a "transcribe" payload (samples, language, gain, vocabulary): gain, clipping to
/// -1..1, "auto" as detection, the vocabulary joined by ", " as the initial prompt, segments trimmed and joined
/// by single blanks. Throws on a malformed payload or a failed transcription.
[[nodiscard]] QString transcribe(front_end::FrontEnd& model, const std::vector<channel::Value>& payload);

/// Makes the CUDA runtime libraries findable before the inference library looks for them (Windows); nothing to
/// do elsewhere. Never fails.
void add_nvidia_dll_dirs();

} // namespace sayquill::worker
