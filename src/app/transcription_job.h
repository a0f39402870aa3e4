// SPDX-License-Identifier: MIT
// One transcription on its own thread: wait for the model, recognise, polish.
#pragma once

#include "app/dictation_parts.h"
#include "app/invented_phrases.h"
#include "core/log_fn.h"
#include "polish/polish.h"

#include <QString>
#include <chrono>
#include <memory>
#include <optional>

namespace sayquill {

namespace engine {
class Engine;
class Stream;
} // namespace engine

/// What the recognition is told of a recording's settings: the mode's language (else the general one), the gain,
/// and the vocabulary with the replacements' wanted words.
struct RecognitionHint {
    QString language;
    double gain = 1.0;
    QStringList words;
    bool operator==(const RecognitionHint&) const = default;
};
[[nodiscard]] RecognitionHint hint_of(const ConfigSnapshot& settings);

/// Everything a transcription thread touches: the engine is shared, the rest is its own copy.
struct TranscriptionJob {
    TranscriptionRequest request;
    std::shared_ptr<engine::Engine> engine;
    polish::Route route;
    /// How long to wait for the model to become ready.
    std::chrono::milliseconds model_wait{120'000};
    /// Whisper's invented phrases, dropped or cut from the transcript before polishing; null: none.
    std::shared_ptr<const InventedPhrases> phrases;
    /// The recording as it was sent while it went on, with the same hint; null: recognise it whole.
    std::shared_ptr<engine::Stream> stream;
};

/// The final text, or the notice for the user when there is none.
struct TranscriptionOutcome {
    std::optional<QString> text;
    QString notice;
};

/// Waits for the model until it is ready, its load fails (its text becomes the notice) or
/// `model_wait` has passed on the steady clock ("Модель не успела загрузиться"); then recognises in the mode's
/// language (else the general one) with the vocabulary and the replacements' wanted words as the hint (with a
/// stream, the rest after the parts recognised during the recording; a failed stream falls back to the whole
/// recording), takes the invented phrases away (from each part; a transcript that is one of them gives "Ничего не
/// распознано"), makes the replacements (a transcript that they leave blank gives the same notice) and polishes
/// when the mode has an instruction and polishing is available (a key, or the user's own server). An edit by voice
/// instead has the provider rewrite the selection as the words say; its answer is the final text, and without one
/// the notice is "Правка не удалась: {reason}" (or EDIT_NEEDS_PROVIDER). Writes the log lines of the recognition.
/// Never throws. Thread: a transcription thread (it blocks).
[[nodiscard]] TranscriptionOutcome run_transcription(const TranscriptionJob& job, const LogFn& log);

} // namespace sayquill
