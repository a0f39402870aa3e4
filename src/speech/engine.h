// SPDX-License-Identifier: MIT
// The application's handle on its recognition process: load, transcribe, unload.
#pragma once

#include "core/log_fn.h"
#include "speech/channel.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sayquill::engine {

/// The most samples one transcription request can carry: the channel's frame cap, less room for the other
/// items (about 524 s at 16 kHz).
inline constexpr std::size_t MAX_REQUEST_SAMPLES = (channel::MAX_FRAME_BYTES - std::size_t{64} * 1024u) / sizeof(float);

inline constexpr std::chrono::seconds LOAD_TIMEOUT{600};
inline constexpr std::chrono::seconds CALL_TIMEOUT{180};
/// How long a recognition process may take to exit after "stop" before it is killed.
inline constexpr std::chrono::seconds STOP_GRACE{5};

enum class EngineState { Idle, Loading, Ready, Failed };

/// A load that failed for lack of space in the models folder: what the model needs there.
struct SpaceShortage {
    /// The whole model file; with `is_exact` false (its length was not announced), the bytes it needs at least,
    /// 0 when not even that is known.
    std::int64_t bytes_needed = 0;
    bool is_exact = true;
};

/// What the engine is doing, taken as one value; the application makes the texts for people from it.
struct EngineStatus {
    EngineState state = EngineState::Idle;
    /// While the model is being downloaded (Loading): bytes received and the file's size; 0/0 otherwise.
    std::int64_t bytes_done = 0;
    std::int64_t bytes_total = 0;
    /// Failed: the failure's message (the recognition process's "{kind}: {message}" when it reported one).
    QString message;
    /// The model of the load under way, of the served process, or of the failed load; empty when idle.
    QString model;
    /// Ready: the device label, "GPU" or "CPU".
    QString where;
    /// Idle because a recognition process was ended (unloaded or lost), not because none was ever asked for.
    bool is_unloaded = false;
    /// Failed because the models folder has no room for the model.
    std::optional<SpaceShortage> no_space;
    /// Failed because the models folder cannot be written (read-only, no permission): that folder; else empty.
    QString unwritable_folder;
};

/// Only tests change these: shorter waits, and another program in place of the running executable.
struct EngineOptions {
    std::chrono::milliseconds load_timeout = LOAD_TIMEOUT;
    std::chrono::milliseconds call_timeout = CALL_TIMEOUT;
    std::chrono::milliseconds stop_grace = STOP_GRACE;
    std::filesystem::path executable; ///< empty: the running executable
    /// Off for a one-shot transcription: the recognition process then skips its warm-up decode at load.
    bool warm_up = true;
};

/// The recognition process's command line: the executable (the running one unless `options` names another),
/// "--worker", the channel's address and key, the model and the device; "--no-warm-up" when warm-up is off.
/// Internal to the engine; tests check it.
[[nodiscard]] std::vector<std::string> _worker_command(const EngineOptions& options, const std::string& address,
                                                       const std::string& key, const QString& model,
                                                       const QString& device);

/// A recording sent to the recognition process while it is being made (`Engine::open_stream`). The blocks go out
/// on a thread of the stream's own, so `append` and `cancel` never wait for the pipe; the first failure to send
/// ends the sending and is told by `finish`. Thread: one owner at a time.
class Stream final {
  public:
    struct State;
    explicit Stream(std::shared_ptr<State> state);
    /// Cancels a request that was neither finished nor cancelled.
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    /// Sends the samples that follow those appended before (raw, the gain is applied by the process).
    void append(std::span<const float> samples);
    /// Samples appended so far.
    [[nodiscard]] std::size_t appended() const;
    /// Sends `rest`, the samples that follow the appended ones to the end of the recording, and waits for the
    /// parts' texts, in order. Throws as `Engine::transcribe` does (a lost process or a failed part among them);
    /// the caller then recognises the whole recording, which also brings a lost process back. Once only.
    [[nodiscard]] QStringList finish(std::span<const float> rest);
    /// Tells the process to throw the parts away.
    void cancel();

  private:
    std::shared_ptr<State> state_;
    bool is_closed_ = false;
};

/// Starts, feeds and ends the recognition process for one model on one device.
///
/// Thread: any. `status`/`state`/`ready` never block for long. `ensure_loaded` waits for an exchange under way
/// (at most the call time-out) and returns; the load runs on a detached background thread that shares the
/// engine's insides. `transcribe` blocks for its exchange. `unload` waits up to 5 s for the process to exit.
///
/// A load for another pair begins by ending the served process, so "failed" always means that no process is left:
/// after a failed load (a download, the process's start or its model) `transcribe` fails at once with "модель ещё
/// не загружена", and the next `ensure_loaded`, for any pair, the old one included, starts a new load.
///
/// A recognition process found dead by `transcribe` (broken channel, process gone) is ended, the state goes
/// to "idle", and `transcribe` loads the same model and device again and sends the same samples once more.
/// A request whose frame would be over the channel's cap (about 524 s of samples) is refused with EngineError
/// before anything is sent; the process stays.
class Engine final {
  public:
    explicit Engine(LogFn log, EngineOptions options = {});
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    /// Ends any recognition process (stop, then kill after the grace time).
    ~Engine();

    [[nodiscard]] bool ready() const;
    [[nodiscard]] EngineState state() const;
    /// The state with its numbers and texts, read under one lock.
    [[nodiscard]] EngineStatus status() const;
    /// Blocks until the model is ready or its load has failed, or until `deadline` on the steady clock; returns
    /// the status then. Woken by the end of a load, not by polling.
    [[nodiscard]] EngineStatus wait_settled(std::chrono::steady_clock::time_point deadline) const;

    /// Asks for a recognition process for this model and device; returns at once. Ignored while a load is under
    /// way and when this pair is already served. `on_change` (may be empty) is called on this thread when a load
    /// begins and on the loading thread when it ends (after the new state can be read), and once more when
    /// `transcribe` finds the process lost; it must stay callable until the load has ended, even after the
    /// engine is gone.
    void ensure_loaded(const QString& model, const QString& device, const std::function<void()>& on_change);

    /// The transcript of `audio` (mono float samples at 16 kHz). Throws EngineError ("модель ещё не загружена",
    /// or the process's "failed" detail), TimeoutError ("процесс распознавания не ответил"), ChannelError.
    [[nodiscard]] QString transcribe(std::span<const float> audio, const QString& language, double gain,
                                     const std::optional<QStringList>& vocabulary);

    /// Opens a streaming request on the served process with the settings of `transcribe`; null when no process
    /// is ready. Its parts are recognised while the recording goes on; see `Stream`.
    [[nodiscard]] std::unique_ptr<Stream> open_stream(const QString& language, double gain,
                                                      const std::optional<QStringList>& vocabulary);

    /// Ends the recognition process: true when there was one. Leaves "idle".
    bool unload();

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace sayquill::engine
