// SPDX-License-Identifier: MIT
// Parts of a recording recognised while it is still being made.
#include "speech/streaming.h"

#include "speech/backends.h"
#include "speech/whisper_model.h"

#include <algorithm>
#include <stdexcept>
#include <whisper.h>

namespace sayquill::streaming {
namespace {

// New audio a search for a pause waits for: the filter runs over the whole uncut rest each time.
constexpr std::size_t SEARCH_STEP = RATE / 2;

std::size_t at_centiseconds(float cs, std::size_t n) {
    const double s = static_cast<double>(cs) / 100.0 * static_cast<double>(RATE) + 0.5;
    return s <= 0 ? 0 : std::min(n, static_cast<std::size_t>(s));
}

} // namespace

std::optional<std::size_t> find_cut(const std::vector<Stretch>& speech, std::size_t n, const CutRule& rule) {
    const auto min_speech = static_cast<std::size_t>(rule.speech_sec * RATE);
    const auto min_pause = static_cast<std::size_t>(rule.pause_sec * RATE);
    std::size_t heard = 0;
    for (std::size_t i = 0; i < speech.size(); ++i) {
        const Stretch& s = speech[i];
        if (s.end <= s.begin || s.end > n) {
            continue;
        }
        heard += s.end - s.begin;
        if (heard < min_speech) {
            continue;
        }
        const std::size_t pause_end = i + 1 < speech.size() ? std::min(speech[i + 1].begin, n) : n;
        if (pause_end > s.end && pause_end - s.end >= min_pause) {
            return s.end + (pause_end - s.end) / 2;
        }
    }
    return std::nullopt;
}

namespace {

// The filter runs on ggml's CPU backend, which the process loads once.
whisper_vad_context* open_filter(const std::filesystem::path& vad_file) {
    (void)backends::load();
    return whisper_vad_init_from_file_with_params(whisper::library_file_name(vad_file).c_str(),
                                                  whisper_vad_default_context_params());
}

} // namespace

PauseFinder::PauseFinder(const std::filesystem::path& vad_file) : ctx_(open_filter(vad_file)) {
    if (ctx_ == nullptr) {
        throw std::runtime_error("cannot load the voice-activity model " + vad_file.string());
    }
}

PauseFinder::~PauseFinder() {
    whisper_vad_free(ctx_);
}

std::vector<Stretch> PauseFinder::speech(std::span<const float> samples) {
    if (samples.empty()) {
        return {};
    }
    whisper_vad_params p = whisper::filter_settings();
    // The front end's threshold, so that both agree on what is speech; the stretches themselves unpadded.
    p.min_speech_duration_ms = 0;
    p.min_silence_duration_ms = 300;
    p.speech_pad_ms = 0;
    whisper_vad_segments* segments =
        whisper_vad_segments_from_samples(ctx_, p, samples.data(), static_cast<int>(samples.size()));
    if (segments == nullptr) {
        throw std::runtime_error("the voice-activity filter failed");
    }
    std::vector<Stretch> out;
    const int n = whisper_vad_segments_n_segments(segments);
    out.reserve(static_cast<std::size_t>(std::max(n, 0)));
    for (int i = 0; i < n; ++i) {
        out.push_back({at_centiseconds(whisper_vad_segments_get_segment_t0(segments, i), samples.size()),
                       at_centiseconds(whisper_vad_segments_get_segment_t1(segments, i), samples.size())});
    }
    whisper_vad_free_segments(segments);
    return out;
}

QString join_segments(const std::vector<std::string>& segments) {
    QStringList parts;
    for (const auto& segment : segments) {
        parts.append(QString::fromStdString(segment).trimmed());
    }
    return parts.join(QLatin1Char(' ')).trimmed();
}

std::optional<std::string> part_prompt(const std::optional<std::string>& vocabulary, const QString& before) {
    QString context = before.trimmed();
    if (context.size() > CONTEXT_CHARS) {
        context = context.right(CONTEXT_CHARS);
        const qsizetype blank = context.indexOf(QLatin1Char(' '));
        if (blank >= 0) {
            context = context.mid(blank + 1);
        }
    }
    if (context.isEmpty()) {
        return vocabulary;
    }
    if (!vocabulary) {
        return context.toStdString();
    }
    return *vocabulary + " " + context.toStdString();
}

Session::Session(front_end::FrontEnd& model, std::mutex& model_lock, PauseFinder& finder,
                 std::optional<std::string> language, std::optional<std::string> vocabulary_prompt, CutRule rule)
    : model_(model), model_lock_(model_lock), finder_(finder), language_(std::move(language)),
      vocabulary_prompt_(std::move(vocabulary_prompt)), rule_(rule), thread_([this] { _run(); }) {}

Session::~Session() {
    {
        const std::scoped_lock hold(lock_);
        is_stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Session::append(std::span<const float> samples) {
    {
        const std::scoped_lock hold(lock_);
        if (samples.size() > MAX_STREAM_SAMPLES - audio_.size()) {
            auto error = std::length_error("the recording is too long for the recognition process: at most " +
                                           std::to_string(MAX_STREAM_SAMPLES / RATE) + " s go in one request");
            if (!failure_) {
                failure_ = std::make_exception_ptr(error);
            }
            throw error;
        }
        audio_.insert(audio_.end(), samples.begin(), samples.end());
    }
    changed_.notify_all();
}

std::size_t Session::size() const {
    const std::scoped_lock hold(lock_);
    return audio_.size();
}

std::size_t Session::parts_done() const {
    const std::scoped_lock hold(lock_);
    return static_cast<std::size_t>(parts_.size());
}

QStringList Session::finish() {
    std::unique_lock hold(lock_);
    is_finishing_ = true;
    changed_.notify_all();
    changed_.wait(hold, [this] { return is_done_; });
    hold.unlock();
    thread_.join();
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    return parts_;
}

QString Session::_recognise(std::span<const float> samples, const QString& before) {
    const std::scoped_lock use(model_lock_);
    return join_segments(model_.transcribe(samples, language_, true, part_prompt(vocabulary_prompt_, before)));
}

void Session::_run() {
    std::unique_lock hold(lock_);
    try {
        while (true) {
            changed_.wait(hold, [this] {
                return is_stopping_ || is_finishing_ || failure_ || audio_.size() >= checked_ + SEARCH_STEP;
            });
            if (is_stopping_ || failure_) {
                break;
            }
            const QString before = parts_.join(QLatin1Char(' '));
            if (is_finishing_) {
                // Without a cut the rest is the whole recording, recognised as a single request would be.
                if (parts_.isEmpty() || audio_.size() > cut_at_) {
                    const std::vector<float> rest(audio_.begin() + static_cast<std::ptrdiff_t>(cut_at_), audio_.end());
                    hold.unlock();
                    QString text = _recognise(rest, before);
                    hold.lock();
                    parts_.append(std::move(text));
                }
                break;
            }
            checked_ = audio_.size();
            const std::vector<float> rest(audio_.begin() + static_cast<std::ptrdiff_t>(cut_at_), audio_.end());
            hold.unlock();
            std::optional<std::size_t> cut = find_cut(finder_.speech(rest), rest.size(), rule_);
            QString text;
            if (cut) {
                text = _recognise(std::span<const float>(rest).first(*cut), before);
            }
            hold.lock();
            if (cut) {
                parts_.append(std::move(text));
                cut_at_ += *cut;
                checked_ = cut_at_; // the rest after the cut is searched at once
            }
        }
    } catch (...) {
        if (!hold.owns_lock()) {
            hold.lock();
        }
        if (!failure_) {
            failure_ = std::current_exception();
        }
    }
    is_done_ = true;
    hold.unlock();
    changed_.notify_all();
}

} // namespace sayquill::streaming
