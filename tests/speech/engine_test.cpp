// SPDX-License-Identifier: MIT
// The engine against real recognition processes: the real worker with the tiny model, and this test program
// started with `--worker` playing workers that misbehave in chosen ways over the real channel.
#include "speech/channel.h"
#include "speech/engine.h"
#include "speech/errors.h"
#include "support/recording_log.h"
#include "support/speech_sample.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <string_view>
#include <thread>

namespace sayquill::engine {
namespace {

using namespace std::chrono_literals;
using channel::Clock;
using channel::Message;

// Filled in by main before either role starts. The engine is handed this path as its worker
// executable, so the child is this same program and takes the `--worker` branch of main.
std::filesystem::path self_path;

// ---- The misbehaving workers (run in the child process) ----

int fake_worker(const std::vector<std::string>& args) {
    // The model is a file named after the behaviour, so that the engine finds it present and fetches nothing.
    const std::string behaviour = std::filesystem::path(args.at(2)).filename().string();
    if (behaviour == "exit-at-once") {
        return 3;
    }
    auto ch = channel::Channel::connect(args.at(0), QByteArray::fromStdString(args.at(1)), Clock::now() + 30s);
    auto send = [&](const char* word, std::uint32_t request, const QString& text) {
        ch->send(Message{word, request, {text}}, Clock::now() + 30s);
    };
    if (behaviour == "fail-load") {
        send("failed", 0, QStringLiteral("WhisperError: boom"));
        return 0;
    }
    if (behaviour == "slow-ready") {
        // Held in "loading" until the test creates the gate file.
        const std::filesystem::path gate = std::getenv("SAYQUILL_TEST_GATE");
        while (!std::filesystem::exists(gate)) {
            std::this_thread::sleep_for(10ms);
        }
    }
    ch->send(Message{"ready", 0, {QStringLiteral("CPU"), QStringLiteral("haswell (AVX2)")}}, Clock::now() + 30s);
    std::optional<Message> held;
    while (true) {
        std::optional<Message> m;
        try {
            m = ch->receive(Clock::now() + 60s);
        } catch (const std::exception&) {
            return 0;
        }
        if (!m || m->word == "stop") {
            if (behaviour == "hang-after-stop") {
                std::this_thread::sleep_for(1h); // until the engine kills it
            }
            return 0;
        }
        if (behaviour == "never-reply") {
            continue;
        }
        if (behaviour == "late-reply" && !held) {
            held = m; // answered only after the next request came
            continue;
        }
        if (held) {
            send("text", held->request, QStringLiteral("late"));
            held.reset();
        }
        if (behaviour == "fail-transcribe") {
            send("failed", m->request, QStringLiteral("WhisperError: decoding failed"));
            continue;
        }
        // Echo: the language and the number of vocabulary items.
        const auto& vocabulary = std::get<QStringList>(m->payload.at(3));
        send("text", m->request, std::get<QString>(m->payload.at(1)) + QStringLiteral("|%1").arg(vocabulary.size()));
    }
}

// ---- Test side ----

using Log = test::RecordingLog;

// Counts the engine's on_change calls across all loads of a test. The function from fn() keeps a
// pointer to this object, so the tests declare it before the Engine and it is destroyed after it.
struct Changes {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::function<void()> fn() {
        // Notified under the lock: once a waiter sees the count, the loading thread is done with this object.
        return [this] {
            std::scoped_lock l(m);
            ++count;
            cv.notify_all();
        };
    }
    // Takes the lock because the loading thread may be counting at the same moment.
    int seen() {
        std::scoped_lock l(m);
        return count;
    }
};

// Waits, woken by on_change, until the engine's state is `want` and on_change has been called `calls` times.
bool wait_state(Engine& e, Changes& c, EngineState want, int calls, std::chrono::seconds limit = 60s) {
    // The predicate calls `e.state()` with this lock held, so on_change must not be called under a
    // lock that `state()` needs.
    std::unique_lock l(c.m);
    // Both conditions are needed: the state may change before the matching call arrives, and a
    // call alone does not say which state was reached. The count is a minimum and keeps growing,
    // two for a finished load, so a second load is awaited with 4. Returns false when the limit
    // runs out.
    return c.cv.wait_for(l, limit, [&] { return c.count >= calls && e.state() == want; });
}

// A model "file" whose name tells the fake worker how to behave.
QString behaviour(const char* name) {
    static QTemporaryDir dir;
    QString path = dir.filePath(QString::fromLatin1(name));
    std::ofstream(path.toStdString()) << "fake model";
    return path;
}

// The load time-out stays at its default. Tests shorten the call time-out or the stop grace when
// they have to sit one of them out.
EngineOptions fake(std::chrono::milliseconds call = CALL_TIMEOUT, std::chrono::milliseconds grace = STOP_GRACE) {
    EngineOptions o;
    o.executable = self_path;
    o.call_timeout = call;
    o.stop_grace = grace;
    return o;
}

// Reads the number after the first " in process " (12 characters, hence the offset), so after a
// restart it still gives the first process. The result is -1 without such a line and 0 when no
// number follows. Callers must check for a positive value before using it with `kill`, where 0 and
// -1 address whole groups of processes.
long pid_from(const QStringList& lines) {
    for (const auto& l : lines) {
        const auto at = l.indexOf(QStringLiteral(" in process "));
        if (at >= 0) {
            return l.mid(at + 12).toLong();
        }
    }
    return -1;
}

// The values do not matter to the fake worker, which looks at the language and the vocabulary
// alone.
const std::vector<float> SAMPLES(1600, 0.1f);

// Nothing was loaded, so there is no worker to ask. The error must come from the engine itself and
// leave it idle. The null log function is allowed.
TEST(Engine, TranscribeWithoutAPipeFailsAtOnce) {
    Engine e(nullptr, fake());
    try {
        (void)e.transcribe(SAMPLES, QStringLiteral("ru"), 1.0, std::nullopt);
        FAIL();
    } catch (const EngineError& err) {
        EXPECT_EQ(QString::fromUtf8(err.what()), QStringLiteral("модель ещё не загружена"));
    }
    EXPECT_EQ(e.state(), EngineState::Idle);
}

TEST(Engine, LoadIsIgnoredWhileLoadingAndTheServedPairIsANoOp) {
    QTemporaryDir dir;
    const QString gate = dir.filePath(QStringLiteral("gate"));
    // Set before the load, because the child gets its copy of the environment when it is started.
    qputenv("SAYQUILL_TEST_GATE", gate.toUtf8());
    Log log;
    Changes c;
    Engine e(log.fn(), fake());
    e.ensure_loaded(behaviour("slow-ready"), QStringLiteral("cpu"), c.fn());
    EXPECT_EQ(e.state(), EngineState::Loading);
    EXPECT_EQ(e.status().model, behaviour("slow-ready"));
    EXPECT_EQ(c.seen(), 1) << "called on the calling thread when the load begins";
    // The gate is still closed, so the worker cannot become ready between these calls and the
    // count check. One call names another pair and one the pair being loaded.
    e.ensure_loaded(behaviour("echo"), QStringLiteral("cuda"), c.fn());
    e.ensure_loaded(behaviour("slow-ready"), QStringLiteral("cpu"), c.fn());
    EXPECT_EQ(c.seen(), 1) << "a load under way ignores every pair";
    { std::ofstream(gate.toStdString()) << "go"; }
    // Two calls: one when the load began and one when it ended.
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 2));
    EXPECT_EQ(e.status().model, behaviour("slow-ready"));
    EXPECT_EQ(e.status().where, QStringLiteral("CPU"));
    EXPECT_EQ(c.seen(), 2);
    EXPECT_TRUE(log.all().filter(behaviour("slow-ready") + QStringLiteral(" on CPU in process ")).size() == 1)
        << log.all().join(u'\n').toStdString();
    e.ensure_loaded(behaviour("slow-ready"), QStringLiteral("cpu"), c.fn());
    EXPECT_EQ(e.state(), EngineState::Ready);
    EXPECT_EQ(c.seen(), 2) << "the served pair is a no-op without on_change";
    EXPECT_EQ(e.transcribe(SAMPLES, QStringLiteral("ru"), 1.0, std::nullopt), QStringLiteral("ru|0"))
        << "an absent vocabulary is sent as an empty list";
}

// `model` is a behaviour name for the fake worker, and `log_line` has to match a whole line of the
// log. The texts are UTF-8, since some are Russian.
struct LoadFailureCase {
    const char* name;
    const char* model;
    const char* message;
    const char* log_line;
};
// GoogleTest finds this by argument lookup and prints the case name instead of the bytes of the
// struct.
void PrintTo(const LoadFailureCase& c, std::ostream* os) {
    *os << c.name;
}

class EngineLoadFailure : public testing::TestWithParam<LoadFailureCase> {};

TEST_P(EngineLoadFailure, EndsFailedLogsAndTheNextLoadTriesAgain) {
    Log log;
    Changes c;
    Engine e(log.fn(), fake()); // the real 600 s load time-out: an early exit must not wait for it
    const auto start = Clock::now();
    e.ensure_loaded(behaviour(GetParam().model), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Failed, 2));
    // Far below the load time-out, so the engine must have noticed the failure or the early exit
    // rather than waited.
    EXPECT_LT(Clock::now() - start, 20s);
    EXPECT_EQ(e.status().message, QString::fromUtf8(GetParam().message));
    EXPECT_EQ(e.status().model, behaviour(GetParam().model));
    EXPECT_TRUE(log.all().contains(QString::fromUtf8(GetParam().log_line))) << log.all().join(u'\n').toStdString();
    EXPECT_EQ(c.seen(), 2);

    const auto lines = log.all().size();
    EXPECT_FALSE(e.unload()) << "no process after a failed load";
    EXPECT_EQ(e.state(), EngineState::Failed);
    EXPECT_EQ(log.all().size(), lines) << "unload without a process logs nothing";

    e.ensure_loaded(behaviour(GetParam().model), QStringLiteral("cpu"), c.fn());
    EXPECT_EQ(e.state(), EngineState::Loading) << "a failed load is retried";
    // Two calls from the first load and two from the retry; waiting for 2 would be satisfied by
    // the first failure.
    ASSERT_TRUE(wait_state(e, c, EngineState::Failed, 4));
}

// An early exit is reported with the same time-out error as a silent worker, although the wait
// ends much sooner than the time-out.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLoadFailure,
    testing::Values(LoadFailureCase{"reports_failed", "fail-load", "WhisperError: boom",
                                    "model load failed: EngineError: WhisperError: boom"},
                    LoadFailureCase{"exits_before_connecting", "exit-at-once", "процесс распознавания не ответил",
                                    "model load failed: TimeoutError: процесс распознавания не ответил"}),
    [](const auto& info) { return std::string(info.param.name); });

// The policy: a load begins by ending the served process, so a failed load leaves no process and "failed", and the
// next request for the old pair loads it again instead of finding it "served".
TEST(Engine, AFailedLoadOfAnotherModelLeavesNoProcessAndTheOldModelLoadsAgain) {
    Log log;
    Changes c;
    Engine e(log.fn(), fake());
    e.ensure_loaded(behaviour("echo"), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 2));
    // Taken while the first process is the one in the log, and needed after the next load has
    // replaced it.
    const long first = pid_from(log.all());
    ASSERT_GT(first, 0);
    e.ensure_loaded(behaviour("fail-load"), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Failed, 4));
    // Signal 0 delivers nothing and just asks whether the process exists. A dead child that was
    // not waited for would still count as existing, so -1 shows that it was reaped too.
    EXPECT_EQ(::kill(static_cast<pid_t>(first), 0), -1) << "the old process was ended and reaped";
    EXPECT_THROW((void)e.transcribe(SAMPLES, QStringLiteral("ru"), 1.0, std::nullopt), EngineError)
        << "nothing is served";
    EXPECT_FALSE(e.unload()) << "no process is left";

    e.ensure_loaded(behaviour("echo"), QStringLiteral("cpu"), c.fn());
    EXPECT_EQ(e.state(), EngineState::Loading) << "the old pair is not taken for served";
    // The third load brings the calls to 6, two for each load.
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 6));
    EXPECT_EQ(e.transcribe(SAMPLES, QStringLiteral("ru"), 1.0, std::nullopt), QStringLiteral("ru|0"));
}

TEST(Engine, ARequestOverTheFrameCapIsRefusedBeforeSendingAndTheWorkerStays) {
    Log log;
    Changes c;
    Engine e(log.fn(), fake());
    e.ensure_loaded(behaviour("echo"), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 2));
    // The samples alone fill the cap, so the frame exceeds it just by the other values. That
    // excess is tiny in seconds, which is why both figures in the message round to 524.3.
    const std::vector<float> too_long(channel::MAX_FRAME_BYTES / sizeof(float), 0.0f); // about 524 s
    try {
        (void)e.transcribe(too_long, QStringLiteral("ru"), 1.0, std::nullopt);
        FAIL() << "no error";
    } catch (const EngineError& err) {
        EXPECT_EQ(QString::fromUtf8(err.what()),
                  QStringLiteral("the recording is too long for the recognition process: 524.3 s of audio, at most "
                                 "524.3 s go in one request"));
    }
    EXPECT_EQ(e.state(), EngineState::Ready);
    EXPECT_EQ(e.transcribe(SAMPLES, QStringLiteral("ru"), 1.0, std::nullopt), QStringLiteral("ru|0"));
    EXPECT_EQ(log.all().filter(QStringLiteral(" in process ")).size(), 1) << "the same process answered";
    // The largest request that fits goes through whole.
    const std::size_t fixed = channel::encoded_size(
        Message{"transcribe", 0, {std::vector<float>{}, QStringLiteral("ru"), 1.0, QStringList{}}});
    // The division rounds down to whole samples. If 4,003 bytes were left, 1,000 samples would go
    // in, as 1,001 need 4,004.
    const std::vector<float> longest((channel::MAX_FRAME_BYTES - fixed) / sizeof(float), 0.0f);
    EXPECT_EQ(e.transcribe(longest, QStringLiteral("ru"), 1.0, std::nullopt), QStringLiteral("ru|0"));
}

TEST(Engine, UnloadWithoutAProcessReturnsFalseAndLogsNothing) {
    Log log;
    Engine e(log.fn(), fake());
    EXPECT_FALSE(e.unload());
    EXPECT_EQ(e.state(), EngineState::Idle);
    // `is_unloaded` tells an engine that was emptied from one that never held a process.
    EXPECT_FALSE(e.status().is_unloaded);
    EXPECT_TRUE(log.all().isEmpty());
}

TEST(Engine, AWorkerStillAliveAfterStopIsKilled) {
    Log log;
    Changes c;
    // A short grace, so that the test does not wait out the default before the kill.
    Engine e(log.fn(), fake(CALL_TIMEOUT, 300ms));
    e.ensure_loaded(behaviour("hang-after-stop"), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 2));
    const long pid = pid_from(log.all());
    ASSERT_GT(pid, 0);
    const auto start = Clock::now();
    EXPECT_TRUE(e.unload());
    // The worker sleeps for an hour after "stop", so returning this soon means that it was killed.
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << "the process was killed and reaped";
    EXPECT_EQ(e.state(), EngineState::Idle);
    EXPECT_TRUE(e.status().is_unloaded);
    EXPECT_EQ(log.all().last(), QStringLiteral("recognition process stopped"));
}

TEST(Engine, AReplyThatNeverComesTimesOutAndALateReplyIsDropped) {
    Changes c;
    // The first request has to run into this limit, so it is kept short.
    Engine e(nullptr, fake(500ms));
    e.ensure_loaded(behaviour("late-reply"), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 2));
    try {
        (void)e.transcribe(SAMPLES, QStringLiteral("first"), 1.0, std::nullopt);
        FAIL();
    } catch (const TimeoutError& err) {
        EXPECT_EQ(QString::fromUtf8(err.what()), QStringLiteral("процесс распознавания не ответил"));
    }
    EXPECT_EQ(e.state(), EngineState::Ready) << "a time-out keeps the pipe";
    // The worker now sends "late" with the first request's number and then this answer. The one
    // vocabulary item also shows that a given list reaches the worker.
    EXPECT_EQ(e.transcribe(SAMPLES, QStringLiteral("second"), 1.0, QStringList{QStringLiteral("a")}),
              QStringLiteral("second|1"))
        << "the first request's late reply must not be taken for the second's";
}

TEST(Engine, AFailedTranscriptionIsAnErrorAndChangesNoState) {
    Changes c;
    Engine e(nullptr, fake());
    e.ensure_loaded(behaviour("fail-transcribe"), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 2));
    try {
        (void)e.transcribe(SAMPLES, QStringLiteral("ru"), 1.0, std::nullopt);
        FAIL();
    } catch (const EngineError& err) {
        // The worker's text becomes the error text as it is, without a prefix.
        EXPECT_EQ(QString::fromUtf8(err.what()), QStringLiteral("WhisperError: decoding failed"));
    }
    EXPECT_EQ(e.state(), EngineState::Ready);
}

TEST(Engine, UnloadDuringALoadLeavesIdle) {
    QTemporaryDir dir;
    // No one creates this file, so the load cannot finish by itself.
    qputenv("SAYQUILL_TEST_GATE", dir.filePath(QStringLiteral("never")).toUtf8());
    Log log;
    Changes c;
    Engine e(log.fn(), fake(CALL_TIMEOUT, 300ms)); // nothing tells a loading process to stop: the grace runs out
    e.ensure_loaded(behaviour("slow-ready"), QStringLiteral("cpu"), c.fn());
    // The process exists once the loading thread has started it; unload before that has nothing to end.
    const auto deadline = Clock::now() + 30s;
    // The state is already "loading" before the process exists, so it cannot tell when there is
    // something to end. The result of `unload` can: it is false until then.
    bool ended = false;
    while (!ended && Clock::now() < deadline) {
        ended = e.unload();
        std::this_thread::yield();
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(e.state(), EngineState::Idle);
    EXPECT_TRUE(e.status().is_unloaded);
    // The cancelled load neither fails the engine nor blocks the next one.
    e.ensure_loaded(behaviour("echo"), QStringLiteral("cpu"), c.fn());
    // At least three calls: the start of the cancelled load, then the start and the end of this
    // one.
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 3));
    EXPECT_EQ(e.status().model, behaviour("echo"));
    EXPECT_FALSE(log.all().join(u'\n').contains(QStringLiteral("model load failed")));
}

TEST(EngineRealWorker, AKilledWorkerIsRestartedAndTheTakeRecognised) {
    Log log;
    Changes c;
    EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    Engine e(log.fn(), o);
    e.ensure_loaded(QStringLiteral(SAYQUILL_TINY_MODEL), QStringLiteral("cpu"), c.fn());
    ASSERT_TRUE(wait_state(e, c, EngineState::Ready, 2)) << e.status().message.toStdString();
    const std::vector<float>& speech = test::speech_samples();
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    EXPECT_EQ(e.transcribe(speech, QStringLiteral("en"), 1.0, std::nullopt), QStringLiteral("hello"));

    const long pid = pid_from(log.all());
    ASSERT_GT(pid, 0);
    // The engine is not told. It has to find the loss during the next transcription, start a new
    // worker and still answer that same call.
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    EXPECT_EQ(e.transcribe(speech, QStringLiteral("en"), 1.0, std::nullopt), QStringLiteral("hello"))
        << log.all().join(u'\n').toStdString();
    // The lost process, the new load's start and its end.
    EXPECT_TRUE(wait_state(e, c, EngineState::Ready, 5));
    // One line for each of the two loads.
    EXPECT_EQ(log.all().filter(QStringLiteral(" on CPU in process ")).size(), 2);
    EXPECT_TRUE(e.unload());
}

// ---- Streaming requests to the real worker (the tiny model hears "hello" in any speech) ----

class EngineStreaming : public ::testing::Test {
  protected:
    void SetUp() override {
        EngineOptions o;
        o.executable = SAYQUILL_EXECUTABLE;
        engine = std::make_unique<Engine>(log.fn(), o);
        engine->ensure_loaded(QStringLiteral(SAYQUILL_TINY_MODEL), QStringLiteral("cpu"), changes.fn());
        ASSERT_TRUE(wait_state(*engine, changes, EngineState::Ready, 2)) << engine->status().message.toStdString();
    }
    std::unique_ptr<Stream> open() {
        return engine->open_stream(QStringLiteral("en"), 1.0, QStringList{QStringLiteral("Sayquill")});
    }
    // Appends the samples in blocks of a quarter second, `speed` times as fast as they were spoken, as the
    // application does while it records.
    static void feed(Stream& s, std::span<const float> samples, int speed) {
        constexpr std::size_t BLOCK = 4000;
        for (std::size_t at = 0; at < samples.size(); at += BLOCK) {
            s.append(samples.subspan(at, std::min(BLOCK, samples.size() - at)));
            if (speed > 0) {
                std::this_thread::sleep_for(250ms / speed);
            }
        }
    }
    Log log;
    Changes changes;
    std::unique_ptr<Engine> engine;
};

TEST_F(EngineStreaming, WithoutAQualifyingPauseTheTextIsTheWholeRecordingsText) {
    const auto& d = test::dictation(30.0, false);
    ASSERT_FALSE(d.samples.empty()) << "espeak-ng or sox failed";
    const QString whole =
        engine->transcribe(d.samples, QStringLiteral("en"), 1.0, QStringList{QStringLiteral("Sayquill")});
    ASSERT_FALSE(whole.isEmpty());
    auto stream = open();
    ASSERT_TRUE(stream);
    const std::span<const float> all(d.samples);
    feed(*stream, all.first(all.size() - 10000), 0);
    EXPECT_EQ(stream->finish(all.last(10000)), QStringList{whole});
}

TEST_F(EngineStreaming, AMinuteWithPausesComesBackInPartsAndCancelThrowsThemAway) {
    const auto& d = test::dictation(60.0, true);
    ASSERT_EQ(d.long_pauses, 2u) << "espeak-ng or sox failed";
    const std::span<const float> all(d.samples);
    // Cancelled after its parts were cut: a later request hears nothing of them.
    {
        auto cancelled = open();
        ASSERT_TRUE(cancelled);
        feed(*cancelled, all, 0);
        cancelled->cancel();
        EXPECT_THROW((void)cancelled->finish({}), EngineError);
    }
    auto stream = open();
    ASSERT_TRUE(stream);
    feed(*stream, all, 8);
    const QStringList parts = stream->finish({});
    // A cut the process has not reached by the stop stays in the rest, recognised as one piece then (on a busy
    // machine the second one can be late).
    EXPECT_GE(parts.size(), 2) << parts.join(u'|').toStdString();
    EXPECT_LE(parts.size(), 3) << parts.join(u'|').toStdString();
    for (const QString& part : parts) {
        EXPECT_FALSE(part.isEmpty());
        EXPECT_TRUE(part.split(u' ').count(QStringLiteral("hello")) == part.split(u' ').size()) << part.toStdString();
    }
    // The process serves whole requests as before.
    EXPECT_EQ(engine->transcribe(test::speech_samples(), QStringLiteral("en"), 1.0, std::nullopt),
              QStringLiteral("hello"));
}

TEST_F(EngineStreaming, AWorkerKilledDuringTheRecordingFailsTheStreamAndTheWholeRecordingIsRecognised) {
    const auto& d = test::dictation(30.0, false);
    ASSERT_FALSE(d.samples.empty()) << "espeak-ng or sox failed";
    const std::span<const float> all(d.samples);
    const QString whole = engine->transcribe(d.samples, QStringLiteral("en"), 1.0, std::nullopt);
    auto stream = open();
    ASSERT_TRUE(stream);
    feed(*stream, all.first(all.size() / 2), 0);
    const long pid = pid_from(log.all());
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
    feed(*stream, all.subspan(all.size() / 2, all.size() / 4), 0);
    EXPECT_THROW((void)stream->finish(all.last(all.size() - all.size() / 2 - all.size() / 4)), ChannelError);
    // What the application does then: the whole recording, which brings the process back.
    EXPECT_EQ(engine->transcribe(d.samples, QStringLiteral("en"), 1.0, std::nullopt), whole);
    EXPECT_TRUE(wait_state(*engine, changes, EngineState::Ready, 5));
    EXPECT_EQ(log.all().filter(QStringLiteral("recognition process lost")).size(), 1);
}

TEST_F(EngineStreaming, NoStreamWhileNoProcessIsReady) {
    EXPECT_TRUE(engine->unload());
    EXPECT_EQ(open(), nullptr);
}

// Fixes the order that the fake worker reads its arguments in. The optional flag comes last, so it
// does not shift the four values.
TEST(Engine, WorkerCommandIsTheExecutableAndTheFourValues) {
    const auto cmd = _worker_command(fake(), "addr", "key", QStringLiteral("small"), QStringLiteral("auto"));
    EXPECT_EQ(cmd, (std::vector<std::string>{self_path.string(), "--worker", "addr", "key", "small", "auto"}));
    EngineOptions one_shot = fake();
    one_shot.warm_up = false;
    EXPECT_EQ(
        _worker_command(one_shot, "addr", "key", QStringLiteral("small"), QStringLiteral("cpu")),
        (std::vector<std::string>{self_path.string(), "--worker", "addr", "key", "small", "cpu", "--no-warm-up"}));
}

} // namespace
} // namespace sayquill::engine

int main(int argc, char** argv) {
    try {
        sayquill::engine::self_path = std::filesystem::canonical("/proc/self/exe");
        if (argc >= 2 && std::string_view(argv[1]) == "--worker") {
            return sayquill::engine::fake_worker(std::vector<std::string>(argv + 2, argv + argc));
        }
        testing::InitGoogleTest(&argc, argv);
        return RUN_ALL_TESTS();
    } catch (const std::exception& e) {
        std::cerr << "engine_test: " << e.what() << "\n";
        return 1;
    }
}
