// SPDX-License-Identifier: MIT
// The recognition process: connect, authenticate, load, serve.
#include "speech/worker.h"

#include "platform/crash.h"
#include "platform/gpu_runtime.h"
#include "speech/backends.h"
#include "speech/models.h"
#include "speech/parakeet_model.h"
#include "speech/streaming.h"
#include "speech/whisper_model.h"

#include <QByteArray>
#include <QtGlobal>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace sayquill::worker {
namespace {

using namespace std::chrono_literals;

/// A request whose payload does not have the expected items.
class RequestError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The engine polls nothing while we wait: a long wait is normal, so the deadline only bounds one step of it.
constexpr auto REQUEST_WAIT_STEP = 60s;
constexpr auto SEND_TIMEOUT = 60s;
constexpr auto CONNECT_TIMEOUT = 30s;

channel::Deadline after(std::chrono::seconds s) {
    return channel::Clock::now() + s;
}

QString failure_detail() {
    return QString::fromStdString(platform::describe_current_exception());
}

template <class T>
const T& item(const std::vector<channel::Value>& payload, std::size_t i, const char* what,
              const char* word = "transcribe") {
    if (i >= payload.size() || !std::holds_alternative<T>(payload[i])) {
        throw RequestError(std::string(word) + ": item " + std::to_string(i + 1) + " must be " + what);
    }
    return std::get<T>(payload[i]);
}

// The streaming request in progress: one at a time, a new one replaces it; its words carry its number.
class Streaming {
  public:
    Streaming(front_end::FrontEnd& model, std::mutex& model_lock, std::filesystem::path vad_file)
        : model_(model), model_lock_(model_lock), vad_file_(std::move(vad_file)) {}

    static bool is_streaming(const std::string& word) { return word.starts_with("stream-"); }

    // The reply, for "stream-finish" only.
    std::optional<channel::Message> handle(const channel::Message& m) {
        if (m.word == "stream-open") {
            _open(m);
        } else if (m.word == "stream-append") {
            if (m.request == id_ && session_) {
                try {
                    session_->append(_samples(m.payload, 1));
                } catch (...) {
                    _fail();
                }
            }
        } else if (m.word == "stream-finish") {
            return _finish(m);
        } else if (m.word == "stream-cancel") {
            if (m.request == id_) {
                _close();
            }
        } else {
            return channel::Message{
                "failed", m.request, {QStringLiteral("unknown command '%1'").arg(QString::fromStdString(m.word))}};
        }
        return std::nullopt;
    }

  private:
    void _open(const channel::Message& m) {
        _close();
        id_ = m.request;
        try {
            if (m.payload.size() != 3) {
                throw RequestError("stream-open: the payload must have 3 items, not " +
                                   std::to_string(m.payload.size()));
            }
            Settings settings = parse_settings(m.payload, 0);
            gain_ = settings.gain;
            if (!finder_) {
                finder_ = std::make_unique<streaming::PauseFinder>(vad_file_);
            }
            session_ = std::make_unique<streaming::Session>(model_, model_lock_, *finder_, std::move(settings.language),
                                                            std::move(settings.prompt));
        } catch (...) {
            _fail();
        }
    }

    std::vector<float> _samples(const std::vector<channel::Value>& payload, std::size_t count) const {
        if (payload.size() != count) {
            throw RequestError("stream: the payload must have " + std::to_string(count) + " items, not " +
                               std::to_string(payload.size()));
        }
        std::vector<float> samples = item<std::vector<float>>(payload, 0, "the samples", "stream");
        apply_gain(samples, gain_);
        return samples;
    }

    channel::Message _finish(const channel::Message& m) {
        channel::Message reply{"parts", m.request, {}};
        if (m.request == id_ && failure_) {
            reply.word = "failed";
            reply.payload.emplace_back(*failure_);
            _close();
            return reply;
        }
        try {
            if (m.request != id_ || !session_) {
                throw RequestError("stream-finish: no streaming request " + std::to_string(m.request) + " is open");
            }
            session_->append(_samples(m.payload, 2));
            const double total = item<double>(m.payload, 1, "the number of samples", "stream-finish");
            if (total != static_cast<double>(session_->size())) {
                throw RequestError("stream-finish: " + std::to_string(session_->size()) +
                                   " samples arrived, the recording has " + std::to_string(total));
            }
            reply.payload.emplace_back(session_->finish());
        } catch (...) {
            reply.word = "failed";
            reply.payload.assign(1, failure_detail());
        }
        _close();
        return reply;
    }

    // The first failure is kept for the finish; nothing more is heard of this request until then.
    void _fail() {
        if (!failure_) {
            failure_ = failure_detail();
        }
        session_.reset();
    }

    void _close() {
        session_.reset();
        failure_.reset();
        id_ = 0;
    }

    front_end::FrontEnd& model_;
    std::mutex& model_lock_;
    std::filesystem::path vad_file_;
    std::unique_ptr<streaming::PauseFinder> finder_; // loaded with the first streaming request
    std::unique_ptr<streaming::Session> session_;
    std::optional<QString> failure_;
    std::uint32_t id_ = 0;
    float gain_ = 1.0f;
};

} // namespace

void add_nvidia_dll_dirs() {
    platform::add_nvidia_dll_dirs();
}

Loaded load(const std::string& model_name, const std::string& device_name, bool warm_up) {
    add_nvidia_dll_dirs();
    const auto file = models::resolve(model_name);
    try {
        models::check_model_file(file);
    } catch (const models::DamagedModelError& e) {
        if (models::is_given_by_path(model_name)) {
            throw;
        }
        // The store's own file: gone, the next use downloads it again.
        std::error_code ec;
        std::filesystem::remove(file, ec);
        throw models::DamagedModelError(
            std::string(e.what()) +
            (ec ? "; it could not be deleted: " + ec.message() : "; it was deleted, the next use downloads it again"));
    }
    const auto vad = models::resolve_vad();
    const bool is_parakeet = models::family_of_file(file) == models::Family::Parakeet;
    const auto open = [&](bool on_gpu) -> std::unique_ptr<front_end::FrontEnd> {
        if (is_parakeet) {
            return parakeet::ParakeetModel::load(file, vad, on_gpu);
        }
        return front_end::of_whisper(whisper::WhisperModel::load(file, vad, on_gpu));
    };
    if (device_name == "auto" || device_name == "cuda") {
        try {
            auto model = open(true);
            if (warm_up) {
                // The warm-up moves the first decode's set-up and its missing-library failures to the load.
                const std::vector<float> silence(16000, 0.0f);
                (void)model->transcribe(silence, std::string("ru"), false, std::nullopt);
            }
            return Loaded{std::move(model), QStringLiteral("GPU"), vad};
        } catch (...) {
            if (device_name == "cuda") {
                throw;
            }
        }
    }
    return Loaded{open(false), QStringLiteral("CPU"), vad};
}

Settings parse_settings(const std::vector<channel::Value>& payload, std::size_t at) {
    const auto& language = item<QString>(payload, at, "the language");
    const double gain_value = item<double>(payload, at + 1, "the gain");
    // A float cannot hold every double: the conversion of one out of its range is undefined.
    if (!std::isfinite(gain_value) || std::abs(gain_value) > std::numeric_limits<float>::max()) {
        throw RequestError("transcribe: the gain must be a finite number");
    }
    const auto& vocabulary = item<QStringList>(payload, at + 2, "the vocabulary");
    Settings out;
    out.gain = static_cast<float>(gain_value);
    if (language != QStringLiteral("auto")) {
        out.language = language.toStdString();
    }
    if (!vocabulary.isEmpty()) {
        out.prompt = vocabulary.join(QStringLiteral(", ")).toStdString();
    }
    return out;
}

void apply_gain(std::vector<float>& samples, float gain) {
    for (auto& s : samples) {
        // NaN passes std::clamp unchanged; silence is the only sound it could stand for.
        s = std::isnan(s * gain) ? 0.0f : std::clamp(s * gain, -1.0f, 1.0f);
    }
}

Request parse_request(const std::vector<channel::Value>& payload) {
    if (payload.size() != 4) {
        throw RequestError("transcribe: the payload must have 4 items, not " + std::to_string(payload.size()));
    }
    std::vector<float> samples = item<std::vector<float>>(payload, 0, "the samples");
    Settings settings = parse_settings(payload, 1);
    apply_gain(samples, settings.gain);
    return Request{std::move(samples), std::move(settings.language), std::move(settings.prompt)};
}

QString transcribe(front_end::FrontEnd& model, const std::vector<channel::Value>& payload) {
    const Request request = parse_request(payload);
    return streaming::join_segments(model.transcribe(request.samples, request.language, true, request.prompt));
}

void serve(channel::Channel& ch, const std::string& model_name, const std::string& device_name, bool warm_up) {
    try {
        Loaded loaded;
        try {
            loaded = load(model_name, device_name, warm_up);
        } catch (...) {
            ch.send(channel::Message{"failed", 0, {failure_detail()}}, after(SEND_TIMEOUT));
            return;
        }
        const QString cpu = QString::fromStdString(backends::describe(backends::load()));
        ch.send(channel::Message{"ready", 0, {loaded.where, cpu}}, after(SEND_TIMEOUT));
        std::mutex model_lock; // a streaming request's own thread uses the model too
        Streaming streams(*loaded.model, model_lock, loaded.vad_file);
        while (true) {
            std::optional<channel::Message> request;
            try {
                request = ch.receive(after(REQUEST_WAIT_STEP));
            } catch (const TimeoutError&) {
                continue; // nothing began to arrive: the channel is intact, keep waiting
            }
            if (!request || request->word == "stop") {
                return;
            }
            channel::Message reply{"text", request->request, {}};
            if (Streaming::is_streaming(request->word)) {
                std::optional<channel::Message> answer = streams.handle(*request);
                if (!answer) {
                    continue;
                }
                reply = std::move(*answer);
            } else if (request->word != "transcribe") {
                reply.word = "failed";
                reply.payload.emplace_back(
                    QStringLiteral("unknown command '%1'").arg(QString::fromStdString(request->word)));
            } else {
                try {
                    const std::scoped_lock use(model_lock);
                    reply.payload.emplace_back(transcribe(*loaded.model, request->payload));
                } catch (...) {
                    reply.word = "failed";
                    reply.payload.emplace_back(failure_detail());
                }
            }
            ch.send(reply, after(SEND_TIMEOUT));
        }
    } catch (const std::exception&) {
        // The channel ended or broke, or a reply could not be sent: the process ends quietly.
    }
}

int main(const std::vector<std::string>& args) {
    // On a failed GGML_ASSERT ggml would start gdb for a trace, which can hang the process for many minutes.
    qputenv("GGML_NO_BACKTRACE", "1");
    const bool warm_up = args.size() != 5 || args[4] != NO_WARM_UP;
    if (args.size() != 4 && warm_up) {
        std::fprintf(stderr,
                     "sayquill: the recognition process needs 4 arguments after --worker (address, key, model, "
                     "device) and optionally %s; %zu were given\n",
                     NO_WARM_UP, args.size());
        return 2;
    }
    std::unique_ptr<channel::Channel> ch;
    try {
        ch = channel::Channel::connect(args[0], QByteArray::fromStdString(args[1]), after(CONNECT_TIMEOUT));
    } catch (...) {
        std::fprintf(stderr, "sayquill: the recognition process could not connect: %s\n",
                     platform::describe_current_exception().c_str());
        return 1;
    }
    serve(*ch, args[2], args[3], warm_up);
    return 0;
}

} // namespace sayquill::worker
