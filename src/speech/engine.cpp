// SPDX-License-Identifier: MIT
// The recognition engine: one recognition process at a time, one exchange at a time.
#include "speech/engine.h"

#include "core/fs_path.h"
#include "platform/channel_endpoint.h"
#include "platform/child_process.h"
#include "platform/crash.h"
#include "platform/paths.h"
#include "speech/channel.h"
#include "speech/errors.h"
#include "speech/models.h"
#include "speech/worker.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace sayquill::engine {

namespace {

using channel::Channel;
using channel::Clock;
using channel::Message;
using namespace std::chrono_literals;

const QString NO_ANSWER = QStringLiteral("процесс распознавания не ответил");

[[noreturn]] void no_answer() {
    throw TimeoutError(NO_ANSWER.toStdString());
}

} // namespace

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
    Impl(LogFn log_fn, EngineOptions o) : log(std::move(log_fn)), options(std::move(o)) {}

    LogFn log;
    EngineOptions options;

    // Held over a whole exchange on the pipe, and by ensure_loaded at its start.
    std::mutex exchange_lock;
    // Guards everything below; held briefly, never across a wait, a callback or an OS call that can block.
    mutable std::mutex state_lock;
    std::condition_variable changed; // a load ended or the process was ended
    EngineStatus status;
    std::optional<std::pair<QString, QString>> served;
    std::shared_ptr<Channel> pipe;
    std::shared_ptr<platform::ChildProcess> process;
    std::uint64_t generation = 0; // bumped by every load and every end; a load whose number is old was cancelled
    std::function<void()> on_change;
    std::atomic<std::uint32_t> next_request{1};

    void write_log(const QString& line) const {
        if (log) {
            log(line);
        }
    }

    // Says "stop" when no exchange is under way, then closes the pipe (which breaks off an exchange at once);
    // waits for the process and kills it after the grace time.
    void end(const std::shared_ptr<Channel>& p, const std::shared_ptr<platform::ChildProcess>& proc) {
        if (p) {
            std::unique_lock exchange(exchange_lock, std::try_to_lock);
            if (exchange.owns_lock()) {
                try {
                    p->send(Message{"stop", 0, {std::monostate{}}}, Clock::now() + 1s);
                } catch (const std::exception&) {
                    // A process that cannot hear "stop" is killed below.
                }
            }
            p->shutdown();
        }
        if (proc) {
            try {
                if (!proc->wait_for(options.stop_grace)) {
                    proc->kill();
                    (void)proc->wait_for(5s);
                }
            } catch (const std::exception&) {
                proc->kill();
            }
        }
    }

    // Takes the pipe and the process out and ends them; true when there was a process.
    bool end_process() {
        std::shared_ptr<Channel> p;
        std::shared_ptr<platform::ChildProcess> proc;
        {
            std::scoped_lock d(state_lock);
            p = std::move(pipe);
            proc = std::move(process);
            pipe.reset();
            process.reset();
        }
        end(p, proc);
        return proc != nullptr;
    }

    // One attempt at a recognition process; on success the pipe and process are the served ones.
    QString start(const QString& model, const QString& device, std::uint64_t gen) {
        end_process();
        const std::string key = channel::new_key_text();
        std::unique_ptr<platform::ChannelListener> listener;
        try {
            listener = platform::listen_channel(channel::new_channel_name());
        } catch (const std::system_error& e) {
            throw ChannelError(e.what());
        }
        std::shared_ptr<platform::ChildProcess> proc;
        try {
            proc = platform::start_process(_worker_command(options, listener->address(), key, model, device));
        } catch (const std::system_error& e) {
            throw ProcessError(e.what());
        }
        const auto deadline = Clock::now() + options.load_timeout;
        std::shared_ptr<Channel> ch;
        try {
            {
                std::scoped_lock d(state_lock);
                if (generation != gen) {
                    throw EngineError("the load was cancelled");
                }
                process = proc;
            }
            ch = Channel::accept(*listener, QByteArray::fromStdString(key), deadline,
                                 [proc] { return proc->wait_for(0ms).has_value(); });
            listener.reset(); // never reused
            if (!ch) {
                no_answer();
            }
            std::optional<Message> first;
            try {
                first = ch->receive(deadline);
            } catch (const TimeoutError&) {
                no_answer();
            }
            if (!first) {
                no_answer();
            }
            if (first->word != "ready") {
                throw EngineError(channel::reply_text(*first).toStdString());
            }
            // "ready" carries the device and the CPU variant in use.
            if (first->payload.size() != 2 || !std::holds_alternative<QString>(first->payload[0]) ||
                !std::holds_alternative<QString>(first->payload[1])) {
                throw ChannelError("malformed reply 'ready' from the recognition process");
            }
            QString where = std::get<QString>(first->payload[0]);
            const QString cpu = std::get<QString>(first->payload[1]);
            {
                std::scoped_lock d(state_lock);
                if (generation != gen) {
                    throw EngineError("the load was cancelled");
                }
                pipe = ch;
            }
            write_log(QStringLiteral("%1 on %2 in process %3").arg(model, where).arg(proc->pid()));
            write_log(QStringLiteral("CPU: %1").arg(cpu));
            if (models::family_of(model.toStdString()) == models::Family::Parakeet) {
                write_log(QStringLiteral("%1: %2").arg(model, QString::fromUtf8(models::PARAKEET_NOTE)));
            }
            return where;
        } catch (...) {
            {
                std::scoped_lock d(state_lock);
                if (process == proc) {
                    process.reset();
                }
                if (ch && pipe == ch) {
                    pipe.reset();
                }
            }
            end(ch, proc);
            throw;
        }
    }

    // The loading thread fetches the model before the worker starts, so that the worker's first message stays
    // "ready" or "failed" while the download's progress shows in the status.
    void fetch(const QString& model, std::uint64_t gen, const std::function<void()>& notify) {
        const models::Progress progress = [&](std::int64_t done, std::int64_t total) {
            {
                std::scoped_lock d(state_lock);
                if (generation != gen || total <= 0) {
                    return;
                }
                status.bytes_done = done;
                status.bytes_total = total;
            }
            if (notify) {
                notify();
            }
        };
        (void)models::fetch(model.toStdString(), progress);
    }

    void load(const QString& model, const QString& device, std::uint64_t gen, const std::function<void()>& notify) {
        bool is_current = true;
        try {
            fetch(model, gen, notify);
            const QString where = start(model, device, gen);
            std::scoped_lock d(state_lock);
            is_current = generation == gen;
            if (is_current) {
                served = std::pair(model, device);
                status = EngineStatus{EngineState::Ready, 0, 0, {}, model, where, false, {}, {}};
            }
        } catch (...) {
            const QString kind = QString::fromStdString(platform::current_exception_kind());
            QString message;
            std::optional<SpaceShortage> no_space;
            QString unwritable_folder;
            try {
                throw;
            } catch (const models::NoSpaceError& e) {
                message = QString::fromUtf8(e.what());
                no_space = SpaceShortage{e.bytes_needed, e.is_exact};
            } catch (const models::FolderNotWritableError& e) {
                message = QString::fromUtf8(e.what());
                unwritable_folder = from_fs(e.folder);
            } catch (const std::exception& e) {
                message = QString::fromUtf8(e.what());
            } catch (...) {
                message = QStringLiteral("unknown failure");
            }
            {
                std::scoped_lock d(state_lock);
                is_current = generation == gen;
                if (is_current) {
                    status =
                        EngineStatus{EngineState::Failed, 0, 0, message, model, {}, false, no_space, unwritable_folder};
                }
            }
            if (is_current) {
                write_log(QStringLiteral("model load failed: %1: %2").arg(kind, message));
            }
        }
        // A load cancelled by unload or the engine's end tells nobody: its state was never shown. The change is
        // told before a waiting transcription wakes, so the tray shows the failure before that one's notice.
        if (is_current && notify) {
            notify();
        }
        changed.notify_all();
    }

    void ensure_loaded(const QString& model, const QString& device, const std::function<void()>& notify) {
        std::uint64_t gen = 0;
        std::shared_ptr<Channel> old_pipe;
        std::shared_ptr<platform::ChildProcess> old_process;
        {
            std::scoped_lock hold(exchange_lock);
            std::scoped_lock d(state_lock);
            if (status.state == EngineState::Loading) {
                return;
            }
            if (pipe && served == std::pair(model, device)) {
                return;
            }
            status = EngineStatus{EngineState::Loading, 0, 0, {}, model, {}, false, {}, {}};
            gen = ++generation;
            on_change = notify;
            // The served process goes now, whatever becomes of this load: a failed load leaves no process.
            old_pipe = std::move(pipe);
            old_process = std::move(process);
            pipe.reset();
            process.reset();
            served.reset();
        }
        if (notify) {
            notify();
        }
        auto self = shared_from_this();
        platform::guarded_thread([self, model, device, gen, notify, old_pipe, old_process] {
            self->end(old_pipe, old_process);
            self->load(model, device, gen, notify);
        }).detach();
    }

    // The reply to `request`, which must carry the word `answer`; "failed" becomes EngineError.
    Message exchange(Channel& p, const Message& request, const char* answer) const {
        const auto deadline = Clock::now() + options.call_timeout;
        try {
            p.send(request, deadline);
        } catch (const TimeoutError&) {
            no_answer();
        }
        while (true) {
            std::optional<Message> reply;
            try {
                reply = p.receive(deadline);
            } catch (const TimeoutError&) {
                no_answer();
            }
            if (!reply) {
                throw ChannelError("the recognition process closed the channel");
            }
            if (reply->request != request.request) {
                continue; // the late reply to a request that timed out
            }
            if (reply->word == answer) {
                return std::move(*reply);
            }
            throw EngineError(channel::reply_text(*reply).toStdString());
        }
    }

    QString transcribe(std::span<const float> audio, const QString& language, double gain,
                       const std::optional<QStringList>& vocabulary) {
        const QStringList words = vocabulary.value_or(QStringList{});
        // Refused here, before anything is sent: over the cap the channel would refuse the frame, and that
        // refusal must not look like a broken process.
        const std::size_t fixed_bytes =
            channel::encoded_size(Message{"transcribe", 0, {std::vector<float>{}, language, gain, words}});
        if (fixed_bytes + audio.size() * sizeof(float) > channel::MAX_FRAME_BYTES) {
            const auto max_samples =
                (channel::MAX_FRAME_BYTES - std::min(fixed_bytes, channel::MAX_FRAME_BYTES)) / sizeof(float);
            throw EngineError(QStringLiteral("the recording is too long for the recognition process: %1 s of audio, "
                                             "at most %2 s go in one request")
                                  .arg(static_cast<double>(audio.size()) / 16000.0, 0, 'f', 1)
                                  .arg(static_cast<double>(max_samples) / 16000.0, 0, 'f', 1)
                                  .toStdString());
        }
        Message request{"transcribe", 0, {std::vector<float>(audio.begin(), audio.end()), language, gain, words}};
        std::exception_ptr failure;
        for (int attempt = 0; attempt < 2; ++attempt) {
            std::shared_ptr<Channel> p;
            std::optional<std::pair<QString, QString>> pair;
            {
                std::scoped_lock hold(exchange_lock);
                {
                    std::scoped_lock d(state_lock);
                    p = pipe;
                    pair = served;
                }
                if (!p) {
                    if (failure) {
                        std::rethrow_exception(failure);
                    }
                    throw EngineError("модель ещё не загружена");
                }
                request.request = next_request++;
                try {
                    return channel::reply_text(exchange(*p, request, "text"));
                } catch (const ChannelError&) {
                    if (attempt > 0) {
                        throw;
                    }
                    failure = std::current_exception();
                }
            }
            mend(p, *pair);
        }
        std::rethrow_exception(failure);
    }

    // The channel of the served process broke: end what is left of it, and load the same pair again; returns
    // when that load has ended.
    void mend(const std::shared_ptr<Channel>& broken, const std::pair<QString, QString>& pair) {
        std::shared_ptr<platform::ChildProcess> proc;
        std::function<void()> notify;
        bool was_served = false;
        {
            std::scoped_lock d(state_lock);
            notify = on_change;
            if (pipe == broken) {
                was_served = true;
                proc = std::move(process);
                process.reset();
                pipe.reset();
                ++generation;
            }
        }
        if (was_served) {
            end(broken, proc);
            {
                std::scoped_lock d(state_lock);
                status = EngineStatus{EngineState::Idle, 0, 0, {}, {}, {}, true, {}, {}};
                served.reset();
            }
            write_log(QStringLiteral("recognition process lost; starting a new one for %1").arg(pair.first));
            changed.notify_all();
            if (notify) {
                notify();
            }
            ensure_loaded(pair.first, pair.second, notify);
        }
        // Otherwise another load or an unload ended it on purpose: wait for that load, never undo it.
        std::unique_lock d(state_lock);
        changed.wait_for(d, options.load_timeout + 5s, [this] { return status.state != EngineState::Loading; });
    }

    bool unload() {
        std::shared_ptr<Channel> p;
        std::shared_ptr<platform::ChildProcess> proc;
        {
            std::scoped_lock d(state_lock);
            if (!process) {
                return false;
            }
            p = std::move(pipe);
            proc = std::move(process);
            pipe.reset();
            process.reset();
            ++generation;
        }
        end(p, proc);
        {
            std::scoped_lock d(state_lock);
            status = EngineStatus{EngineState::Idle, 0, 0, {}, {}, {}, true, {}, {}};
            served.reset();
        }
        changed.notify_all();
        write_log(QStringLiteral("recognition process stopped"));
        return true;
    }
};

struct Stream::State {
    State(std::shared_ptr<Engine::Impl> e, std::shared_ptr<Channel> p, std::uint32_t n)
        : impl(std::move(e)), pipe(std::move(p)), id(n) {}

    std::shared_ptr<Engine::Impl> impl;
    const std::shared_ptr<Channel> pipe;
    const std::uint32_t id;

    std::mutex lock; // guards everything below
    std::condition_variable changed;
    std::deque<Message> queue;
    std::size_t appended = 0;
    bool is_closing = false;     // nothing more is queued
    bool is_sender_done = false; // the queue is sent or given up
    std::exception_ptr failure;

    // Under the engine's exchange lock, so that a block never goes out inside another exchange; on the pipe the
    // stream was opened on only.
    void send(const Message& m) {
        const std::scoped_lock hold(impl->exchange_lock);
        {
            const std::scoped_lock d(impl->state_lock);
            if (impl->pipe != pipe) {
                throw ChannelError("the recognition process was ended during the recording");
            }
        }
        try {
            pipe->send(m, Clock::now() + impl->options.call_timeout);
        } catch (const TimeoutError&) {
            no_answer();
        }
    }

    void run_sender() {
        std::unique_lock hold(lock);
        while (true) {
            changed.wait(hold, [this] { return !queue.empty() || is_closing; });
            if (queue.empty()) {
                break;
            }
            Message m = std::move(queue.front());
            queue.pop_front();
            hold.unlock();
            try {
                send(m);
                hold.lock();
            } catch (...) {
                hold.lock();
                failure = std::current_exception();
                queue.clear();
                break;
            }
        }
        is_sender_done = true;
        hold.unlock();
        changed.notify_all();
    }

    void post(Message m, bool is_last) {
        {
            const std::scoped_lock hold(lock);
            if (!failure) {
                queue.push_back(std::move(m));
            }
            is_closing = is_closing || is_last;
        }
        changed.notify_all();
    }
};

Stream::Stream(std::shared_ptr<State> state) : state_(std::move(state)) {
    // Detached: it holds the state, and a pipe that takes long to accept a block keeps nobody waiting.
    platform::guarded_thread([s = state_] { s->run_sender(); }).detach();
}

Stream::~Stream() {
    if (!is_closed_) {
        cancel();
    }
}

void Stream::append(std::span<const float> samples) {
    if (samples.empty() || is_closed_) {
        return;
    }
    {
        const std::scoped_lock hold(state_->lock);
        state_->appended += samples.size();
    }
    state_->post(Message{"stream-append", state_->id, {std::vector<float>(samples.begin(), samples.end())}}, false);
}

std::size_t Stream::appended() const {
    const std::scoped_lock hold(state_->lock);
    return state_->appended;
}

void Stream::cancel() {
    if (!is_closed_) {
        is_closed_ = true;
        state_->post(Message{"stream-cancel", state_->id, {std::monostate{}}}, true);
    }
}

QStringList Stream::finish(std::span<const float> rest) {
    if (is_closed_) {
        throw EngineError("the streaming request is closed");
    }
    is_closed_ = true;
    std::size_t total = 0;
    {
        std::unique_lock hold(state_->lock);
        state_->is_closing = true;
        state_->changed.notify_all();
        state_->changed.wait(hold, [this] { return state_->is_sender_done; });
        if (state_->failure) {
            std::rethrow_exception(state_->failure);
        }
        total = state_->appended + rest.size();
    }
    const Message request{
        "stream-finish", state_->id, {std::vector<float>(rest.begin(), rest.end()), static_cast<double>(total)}};
    Engine::Impl& impl = *state_->impl;
    const std::scoped_lock hold(impl.exchange_lock);
    {
        const std::scoped_lock d(impl.state_lock);
        if (impl.pipe != state_->pipe) {
            throw ChannelError("the recognition process was ended during the recording");
        }
    }
    const Message reply = impl.exchange(*state_->pipe, request, "parts");
    if (reply.payload.size() != 1 || !std::holds_alternative<QStringList>(reply.payload[0])) {
        throw ChannelError("malformed reply '" + reply.word + "' from the recognition process");
    }
    return std::get<QStringList>(reply.payload[0]);
}

std::unique_ptr<Stream> Engine::open_stream(const QString& language, double gain,
                                            const std::optional<QStringList>& vocabulary) {
    std::shared_ptr<Channel> p;
    {
        const std::scoped_lock d(impl_->state_lock);
        if (impl_->status.state != EngineState::Ready) {
            return nullptr;
        }
        p = impl_->pipe;
    }
    if (!p) {
        return nullptr;
    }
    auto state = std::make_shared<Stream::State>(impl_, p, impl_->next_request++);
    state->post(Message{"stream-open", state->id, {language, gain, vocabulary.value_or(QStringList{})}}, false);
    return std::make_unique<Stream>(std::move(state));
}

Engine::Engine(LogFn log, EngineOptions options) : impl_(std::make_shared<Impl>(std::move(log), std::move(options))) {}

Engine::~Engine() {
    {
        std::scoped_lock d(impl_->state_lock);
        ++impl_->generation; // a load under way is cancelled
    }
    impl_->end_process();
}

bool Engine::ready() const {
    std::scoped_lock d(impl_->state_lock);
    return impl_->status.state == EngineState::Ready;
}

EngineState Engine::state() const {
    std::scoped_lock d(impl_->state_lock);
    return impl_->status.state;
}

EngineStatus Engine::status() const {
    std::scoped_lock d(impl_->state_lock);
    return impl_->status;
}

EngineStatus Engine::wait_settled(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock d(impl_->state_lock);
    impl_->changed.wait_until(d, deadline, [this] {
        return impl_->status.state == EngineState::Ready || impl_->status.state == EngineState::Failed;
    });
    return impl_->status;
}

void Engine::ensure_loaded(const QString& model, const QString& device, const std::function<void()>& on_change) {
    impl_->ensure_loaded(model, device, on_change);
}

QString Engine::transcribe(std::span<const float> audio, const QString& language, double gain,
                           const std::optional<QStringList>& vocabulary) {
    return impl_->transcribe(audio, language, gain, vocabulary);
}

bool Engine::unload() {
    return impl_->unload();
}

std::vector<std::string> _worker_command(const EngineOptions& options, const std::string& address,
                                         const std::string& key, const QString& model, const QString& device) {
    const auto exe = options.executable.empty() ? platform::executable_path() : options.executable;
    std::vector<std::string> command{to_utf8_text(exe),   "--worker",          address, key,
                                     model.toStdString(), device.toStdString()};
    if (!options.warm_up) {
        command.emplace_back(worker::NO_WARM_UP);
    }
    return command;
}

} // namespace sayquill::engine
