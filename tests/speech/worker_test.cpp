// SPDX-License-Identifier: MIT
// The real recognition process with the tiny generated model, over the real channel.
#include "platform/child_process.h"
#include "speech/channel.h"
#include "support/channel_peer.h"
#include "support/speech_sample.h"

#include <QRegularExpression>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace sayquill::channel {
namespace {

using namespace std::chrono_literals;

Deadline in(std::chrono::milliseconds ms) {
    return Clock::now() + ms;
}

const std::string MODEL = SAYQUILL_TINY_MODEL;

// The application's side of one recognition process.
struct Worker {
    std::unique_ptr<platform::ChannelListener> listener = platform::listen_channel(new_channel_name());
    std::string key = new_key_text();
    std::unique_ptr<platform::ChildProcess> process;
    std::unique_ptr<Channel> ch;

    explicit Worker(const std::string& device, const std::string& model = MODEL,
                    const std::optional<std::string>& key_given = std::nullopt) {
        process = platform::start_process(
            {SAYQUILL_EXECUTABLE, "--worker", listener->address(), key_given.value_or(key), model, device});
    }
    ~Worker() {
        if (process && !process->wait_for(0ms)) {
            process->kill();
            (void)process->wait_for(10s);
        }
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    void connect() {
        ch = Channel::accept(*listener, QByteArray::fromStdString(key), in(30s),
                             [this] { return process->wait_for(0ms).has_value(); });
        ASSERT_TRUE(ch) << "the recognition process did not connect";
    }
    Message first() {
        auto m = ch->receive(in(60s));
        if (!m) {
            ADD_FAILURE() << "the channel ended before the first message";
            return {};
        }
        return *m;
    }
    Message ask(const Message& m) {
        ch->send(m, in(10s));
        auto r = ch->receive(in(60s));
        if (!r) {
            ADD_FAILURE() << "the channel ended instead of a reply";
            return {};
        }
        return *r;
    }
};

// The first item; "ready" carries the CPU variant after it.
QString text_of(const Message& m) {
    const std::size_t items = m.word == "ready" ? 2 : 1;
    return m.payload.size() == items && std::holds_alternative<QString>(m.payload[0]) ? std::get<QString>(m.payload[0])
                                                                                      : QStringLiteral("<not a text>");
}

struct DeviceCase {
    const char* name;
    const char* device;
    const char* status;
    const char* detail_start;
};
void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkerDevice : public testing::TestWithParam<DeviceCase> {};

TEST_P(WorkerDevice, FirstMessageIsReadyOrFailed) {
    Worker w(GetParam().device);
    ASSERT_NO_FATAL_FAILURE(w.connect());
    const Message m = w.first();
    EXPECT_EQ(m.word, GetParam().status);
    EXPECT_TRUE(text_of(m).startsWith(QString::fromUtf8(GetParam().detail_start))) << text_of(m).toStdString();
    if (m.word == "ready") {
        const auto* cpu = std::get_if<QString>(&m.payload.at(1));
        ASSERT_NE(cpu, nullptr);
        EXPECT_TRUE(
            QRegularExpression(QStringLiteral(R"(^[a-z0-9]+ \((SSE2|SSE4\.2|AVX|AVX2|AVX-512)(, [A-Z0-9]+)*\)$)"))
                .match(*cpu)
                .hasMatch())
            << cpu->toStdString();
    }
    if (m.word == "failed") {
        EXPECT_EQ(w.ch->receive(in(30s)), std::nullopt) << "nothing after a failed load";
        EXPECT_EQ(w.process->wait_for(30s), std::optional<int>(0));
    } else {
        w.ch->send(Message{"stop", 1, {std::monostate{}}}, in(5s));
        EXPECT_EQ(w.process->wait_for(30s), std::optional<int>(0));
    }
}

// No GPU backend is built here, so "cuda" must fail and nothing falls back.
INSTANTIATE_TEST_SUITE_P(Cases, WorkerDevice,
                         testing::Values(DeviceCase{"cpu", "cpu", "ready", "CPU"},
                                         DeviceCase{"auto_without_gpu", "auto", "ready", "CPU"},
                                         DeviceCase{"unknown_device_is_cpu", "tpu", "ready", "CPU"},
                                         DeviceCase{"cuda_without_gpu", "cuda", "failed", "WhisperError: no GPU"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Worker, MissingModelIsOneFailedReplyNamingIt) {
    Worker w("cpu", "no-such-size");
    ASSERT_NO_FATAL_FAILURE(w.connect());
    const Message m = w.first();
    EXPECT_EQ(m.word, "failed");
    EXPECT_TRUE(text_of(m).startsWith(QStringLiteral("ModelStoreError: model no-such-size")))
        << text_of(m).toStdString();
    EXPECT_EQ(w.process->wait_for(30s), std::optional<int>(0));
}

TEST(Worker, ServesRequestsInOrderUntilStop) {
    Worker w("cpu");
    ASSERT_NO_FATAL_FAILURE(w.connect());
    ASSERT_EQ(w.first().word, "ready");
    const std::vector<float>& speech = test::speech_samples();
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";

    struct Step {
        const char* name;
        Message request;
        const char* status;
        QString text;
    };
    const std::vector<Step> steps = {
        {"speech",
         {"transcribe", 7, {speech, QStringLiteral("en"), 1.0, QStringList{}}},
         "text",
         QStringLiteral("hello")},
        {"auto_language_and_vocabulary",
         {"transcribe",
          8,
          {speech, QStringLiteral("auto"), 1.0, QStringList{QStringLiteral("Sayquill"), QStringLiteral("Qt")}}},
         "text",
         QStringLiteral("hello")},
        {"silence_is_empty",
         {"transcribe", 9, {std::vector<float>(24000, 0.0f), QStringLiteral("ru"), 1.0, QStringList{}}},
         "text",
         QString()},
        {"gain_zero_silences",
         {"transcribe", 10, {speech, QStringLiteral("ru"), 0.0, QStringList{}}},
         "text",
         QString()},
        {"clipped_not_rejected",
         {"transcribe", 11, {speech, QStringLiteral("ru"), 1000.0, QStringList{}}},
         "text",
         QStringLiteral("hello")},
        {"unknown_command", {"dance", 12, {std::monostate{}}}, "failed", QStringLiteral("unknown command 'dance'")},
        {"malformed_payload",
         {"transcribe", 13, {QStringLiteral("not samples")}},
         "failed",
         QStringLiteral("RequestError: transcribe: the payload must have 4 items, not 1")},
        {"gain_beyond_a_float",
         {"transcribe", 13, {speech, QStringLiteral("en"), 1e300, QStringList{}}},
         "failed",
         QStringLiteral("RequestError: transcribe: the gain must be a finite number")},
        {"not_a_number_samples_are_silence",
         {"transcribe",
          13,
          {std::vector<float>(24000, std::numeric_limits<float>::quiet_NaN()), QStringLiteral("ru"), 1.0,
           QStringList{}}},
         "text",
         QString()},
        {"still_serving",
         {"transcribe", 14, {speech, QStringLiteral("xx"), 1.0, QStringList{}}},
         "text",
         QStringLiteral("hello")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const Message reply = w.ask(step.request);
        EXPECT_EQ(reply.word, step.status);
        EXPECT_EQ(reply.request, step.request.request) << "a reply carries its request's number";
        EXPECT_EQ(text_of(reply), step.text);
    }
    w.ch->send(Message{"stop", 15, {std::monostate{}}}, in(5s));
    EXPECT_EQ(w.ch->receive(in(30s)), std::nullopt) << "stop gets no reply";
    EXPECT_EQ(w.process->wait_for(30s), std::optional<int>(0));
}

// The streaming words take what they are sent as untrusted too: only "stream-finish" is answered, every wrong
// step fails that answer, and the process keeps serving.
TEST(Worker, StreamingRequestsAnswerOnlyTheirFinishAndRefuseWhatIsMalformed) {
    Worker w("cpu");
    ASSERT_NO_FATAL_FAILURE(w.connect());
    ASSERT_EQ(w.first().word, "ready");
    const std::vector<float>& speech = test::speech_samples();
    ASSERT_FALSE(speech.empty()) << "espeak-ng or sox failed";
    const auto tell = [&](const Message& m) { w.ch->send(m, in(10s)); };
    const std::vector<float> half(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(speech.size() / 2));
    const std::vector<float> rest(speech.begin() + static_cast<std::ptrdiff_t>(speech.size() / 2), speech.end());
    const auto total = static_cast<double>(speech.size());

    struct Step {
        const char* name;
        std::vector<Message> told; // no reply expected
        Message finish;
        const char* status;
        QString text; // the one text of a "failed" reply, or the first part
    };
    const std::vector<Step> steps = {
        {"a_whole_stream",
         {{"stream-open", 20, {QStringLiteral("en"), 1.0, QStringList{}}}, {"stream-append", 20, {half}}},
         {"stream-finish", 20, {rest, total}},
         "parts",
         QStringLiteral("hello")},
        {"finish_without_open",
         {},
         {"stream-finish", 21, {rest, total}},
         "failed",
         QStringLiteral("RequestError: stream-finish: no streaming request 21 is open")},
        {"blocks_of_another_stream_are_ignored",
         {{"stream-open", 22, {QStringLiteral("en"), 1.0, QStringList{}}}, {"stream-append", 99, {half}}},
         {"stream-finish", 22, {speech, total}},
         "parts",
         QStringLiteral("hello")},
        {"lost_samples",
         {{"stream-open", 23, {QStringLiteral("en"), 1.0, QStringList{}}}, {"stream-append", 23, {half}}},
         {"stream-finish", 23, {rest, total + 1}},
         "failed",
         QStringLiteral("RequestError: stream-finish: %1 samples arrived, the recording has %2")
             .arg(speech.size())
             .arg(QString::fromStdString(std::to_string(total + 1)))},
        {"malformed_open",
         {{"stream-open", 24, {QStringLiteral("en")}}, {"stream-append", 24, {half}}},
         {"stream-finish", 24, {rest, total}},
         "failed",
         QStringLiteral("RequestError: stream-open: the payload must have 3 items, not 1")},
        {"malformed_block",
         {{"stream-open", 25, {QStringLiteral("en"), 1.0, QStringList{}}},
          {"stream-append", 25, {QStringLiteral("not samples")}}},
         {"stream-finish", 25, {rest, total}},
         "failed",
         QStringLiteral("RequestError: stream: item 1 must be the samples")},
        {"cancelled",
         {{"stream-open", 26, {QStringLiteral("en"), 1.0, QStringList{}}},
          {"stream-append", 26, {half}},
          {"stream-cancel", 26, {std::monostate{}}}},
         {"stream-finish", 26, {rest, total}},
         "failed",
         QStringLiteral("RequestError: stream-finish: no streaming request 26 is open")},
        {"unknown_streaming_word",
         {},
         {"stream-dance", 27, {std::monostate{}}},
         "failed",
         QStringLiteral("unknown command 'stream-dance'")},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        for (const auto& m : step.told) {
            tell(m);
        }
        const Message reply = w.ask(step.finish);
        EXPECT_EQ(reply.word, step.status);
        EXPECT_EQ(reply.request, step.finish.request);
        if (reply.word == "parts") {
            ASSERT_EQ(reply.payload.size(), 1u);
            EXPECT_EQ(std::get<QStringList>(reply.payload[0]), QStringList{step.text});
        } else {
            EXPECT_EQ(text_of(reply), step.text);
        }
    }
    const Message still = w.ask({"transcribe", 30, {speech, QStringLiteral("en"), 1.0, QStringList{}}});
    EXPECT_EQ(text_of(still), QStringLiteral("hello"));
}

TEST(Worker, ChannelClosedByTheApplicationEndsTheProcessQuietly) {
    Worker w("cpu");
    ASSERT_NO_FATAL_FAILURE(w.connect());
    ASSERT_EQ(w.first().word, "ready");
    w.ch.reset();
    EXPECT_EQ(w.process->wait_for(30s), std::optional<int>(0));
}

TEST(Worker, OversizedFrameEndsTheProcessWithoutAReply) {
    Worker w("cpu");
    auto stream = w.listener->accept(in(30s), [&] { return w.process->wait_for(0ms).has_value(); });
    ASSERT_TRUE(stream);
    ASSERT_TRUE(test::prove_as_server(*stream, QByteArray::fromStdString(w.key)));
    const QByteArray length = test::read_n(*stream, 4);
    ASSERT_EQ(length.size(), 4);
    const auto ready_bytes =
        static_cast<std::size_t>(static_cast<unsigned char>(length[0]) | (static_cast<unsigned char>(length[1]) << 8));
    EXPECT_TRUE(test::read_n(*stream, ready_bytes).contains("ready"));
    (void)stream->write_all(test::bytes_of(QByteArray::fromHex("ffffffff")), in(5s));
    EXPECT_EQ(w.process->wait_for(30s), std::optional<int>(0));
    std::array<std::byte, 16> rest{};
    EXPECT_EQ(stream->read_some(rest, in(5s)), std::optional<std::size_t>(0)) << "no reply to a refused frame";
}

// Authentication failures seen from the application's side: the process sends nothing and exits non-zero.
TEST(WorkerAuth, WrongKeyIsRefusedByBothEnds) {
    Worker w("cpu", MODEL, std::string("ffffffffffffffffffffffffffffffff"));
    EXPECT_THROW(w.connect(), ChannelError);
    const auto status = w.process->wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
}

TEST(WorkerAuth, NoListenerAtTheAddressExitsNonZero) {
    auto p = platform::start_process(
        {SAYQUILL_EXECUTABLE, "--worker", "/nonexistent/sayquill-0000000000000000", new_key_text(), MODEL, "cpu"});
    const auto status = p->wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
}

TEST(WorkerAuth, GarbageFromTheServerIsRefused) {
    Worker w("cpu");
    auto stream = w.listener->accept(in(30s), [&] { return w.process->wait_for(0ms).has_value(); });
    ASSERT_TRUE(stream);
    const std::vector<std::byte> junk(200, std::byte{0x5a});
    (void)stream->write_all(junk, in(5s));
    const auto status = w.process->wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
}

} // namespace
} // namespace sayquill::channel
