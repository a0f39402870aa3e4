// SPDX-License-Identifier: MIT
// Parts of a recording recognised while it is still being made.
#include "speech/streaming.h"

#include "speech/backends.h"
#include "speech/whisper_model.h"

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <stdexcept>
#include <whisper.h>

namespace sayquill::streaming {
namespace {

// New audio a search for a pause waits for; the filter hears only that.
constexpr std::size_t SEARCH_STEP = RATE / 2;
// The most audio handed to the filter at a time, so that a stop need not wait for a long stretch to be heard.
constexpr std::size_t HEARING_SLICE = 2 * RATE;

// whisper.cpp's segmentation of the model's judgements, in samples.
constexpr std::size_t MIN_SILENCE = RATE * 300 / 1000;
constexpr std::size_t MERGE_GAP = RATE * 200 / 1000;

// The filter gives its stretches in centiseconds; the same rounding as its own, there and back, keeps the cuts
// where the filter over the whole audio puts them.
std::size_t through_centiseconds(std::size_t at, std::size_t n) {
    const double in_cs = static_cast<double>(at) / static_cast<double>(RATE) * 100.0 + 0.5;
    const auto cs = static_cast<std::int64_t>(in_cs);
    const double s = static_cast<double>(cs) / 100.0 * static_cast<double>(RATE) + 0.5;
    return std::min(n, static_cast<std::size_t>(s));
}

std::size_t least_samples(double seconds) {
    return static_cast<std::size_t>(seconds * RATE);
}

} // namespace

std::optional<std::size_t> find_cut(const std::vector<Stretch>& speech, std::size_t n, const CutRule& rule) {
    const std::size_t min_speech = least_samples(rule.speech_sec);
    const std::size_t min_pause = least_samples(rule.pause_sec);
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
                                                  whisper::filter_context_settings());
}

void add_stretch(std::vector<Stretch>& stretches, Stretch s) {
    if (!stretches.empty() && s.begin - stretches.back().end < MERGE_GAP) {
        stretches.back().end = s.end;
    } else {
        stretches.push_back(s);
    }
}

} // namespace

whisper_vad_params pause_settings() {
    whisper_vad_params p = whisper::filter_settings();
    p.min_speech_duration_ms = 0;
    p.min_silence_duration_ms = static_cast<int>(MIN_SILENCE * 1000 / RATE);
    p.speech_pad_ms = 0;
    // The segmentation of PauseFinder is whisper.cpp's for these settings only.
    p.max_speech_duration_s = FLT_MAX;
    return p;
}

PauseFinder::PauseFinder(const std::filesystem::path& vad_file)
    : ctx_(open_filter(vad_file)), threshold_(pause_settings().threshold),
      silence_threshold_(std::max(threshold_ - 0.15f, 0.01f)) {
    if (ctx_ == nullptr) {
        throw std::runtime_error("cannot load the voice-activity model " + vad_file.string());
    }
    whisper_vad_reset_state(ctx_); // a new context's state is whatever its memory held
}

PauseFinder::~PauseFinder() {
    whisper_vad_free(ctx_);
}

void PauseFinder::restart() {
    whisper_vad_reset_state(ctx_);
    tail_.clear();
    windows_ = 0;
    ended_.clear();
    in_speech_ = false;
    speech_from_ = 0;
    silent_from_.reset();
}

void PauseFinder::hear(std::span<const float> samples) {
    tail_.insert(tail_.end(), samples.begin(), samples.end());
    const std::size_t whole = tail_.size() / WINDOW;
    if (whole == 0) {
        return;
    }
    // The model's state stays in the context from one call to the next.
    if (!whisper_vad_detect_speech_no_reset(ctx_, tail_.data(), static_cast<int>(whole * WINDOW)) ||
        whisper_vad_n_probs(ctx_) != static_cast<int>(whole)) {
        throw std::runtime_error("the voice-activity filter failed");
    }
    const float* probabilities = whisper_vad_probs(ctx_);
    for (std::size_t i = 0; i < whole; ++i) {
        _judge(probabilities[i]);
    }
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(whole * WINDOW));
}

// One window of whisper.cpp's segmentation: a stretch opens at a window judged speech and closes where a silence
// began once that silence has lasted MIN_SILENCE.
void PauseFinder::_judge(float probability) {
    const std::size_t at = windows_ * WINDOW;
    ++windows_;
    if (probability >= threshold_) {
        silent_from_.reset();
        if (!in_speech_) {
            in_speech_ = true;
            speech_from_ = at;
        }
        return;
    }
    if (probability >= silence_threshold_ || !in_speech_) {
        return;
    }
    if (!silent_from_) {
        silent_from_ = at;
    }
    if (at - *silent_from_ >= MIN_SILENCE) {
        add_stretch(ended_, {speech_from_, *silent_from_});
        in_speech_ = false;
        silent_from_.reset();
    }
}

std::vector<Stretch> PauseFinder::speech() const {
    std::vector<Stretch> out = ended_;
    const std::size_t n = judged();
    if (in_speech_) {
        add_stretch(out, {speech_from_, n}); // open to the end, whatever silence it ends in so far
    }
    for (Stretch& s : out) {
        s = {through_centiseconds(s.begin, n), through_centiseconds(s.end, n)};
    }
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
    // A cut needs this much of the uncut rest: enough speech and then the pause.
    const std::size_t least_rest = least_samples(rule_.speech_sec) + least_samples(rule_.pause_sec);
    try {
        finder_.restart();
        while (true) {
            changed_.wait(hold, [&] {
                return is_stopping_ || is_finishing_ || failure_ ||
                       audio_.size() >= std::max(checked_ + SEARCH_STEP, cut_at_ + least_rest);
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
            const std::optional<std::size_t> cut = _search(hold);
            if (!cut) {
                continue;
            }
            const std::vector<float> part(audio_.begin() + static_cast<std::ptrdiff_t>(cut_at_),
                                          audio_.begin() + static_cast<std::ptrdiff_t>(cut_at_ + *cut));
            hold.unlock();
            QString text = _recognise(part, before);
            hold.lock();
            parts_.append(std::move(text));
            // The rest after the cut is heard anew from its own start, once it is long enough for a cut.
            cut_at_ += *cut;
            heard_ = cut_at_;
            checked_ = cut_at_;
            finder_.restart();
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

// Hands the finder the audio it has not heard, a slice at a time, and looks for a cut in the uncut rest. Gives up
// at a stop or a failure: the stop recognises the whole rest anyway.
std::optional<std::size_t> Session::_search(std::unique_lock<std::mutex>& hold) {
    while (heard_ < audio_.size()) {
        if (is_stopping_ || is_finishing_ || failure_) {
            return std::nullopt;
        }
        const std::size_t n = std::min(HEARING_SLICE, audio_.size() - heard_);
        const std::vector<float> slice(audio_.begin() + static_cast<std::ptrdiff_t>(heard_),
                                       audio_.begin() + static_cast<std::ptrdiff_t>(heard_ + n));
        hold.unlock();
        finder_.hear(slice);
        hold.lock();
        heard_ += n;
    }
    checked_ = heard_;
    return find_cut(finder_.speech(), finder_.judged(), rule_);
}

} // namespace sayquill::streaming
