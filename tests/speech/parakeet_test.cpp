// SPDX-License-Identifier: MIT
// The Parakeet family through the real engine, recognition process and channel, with the tiny generated model,
// held against whisper.cpp's parakeet-cli built from the same source.
#include "speech/engine.h"
#include "speech/models.h"
#include "support/recording_log.h"
#include "support/scoped_env.h"
#include "support/speech_sample.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sayquill::engine {
namespace {

using namespace std::chrono_literals;

const QString PARAKEET = QStringLiteral(SAYQUILL_TINY_PARAKEET);
const QString WHISPER = QStringLiteral(SAYQUILL_TINY_MODEL);

using Log = test::RecordingLog;

EngineOptions real() {
    EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    return o;
}

// Loads and waits until the load has ended, whatever its outcome.
EngineStatus load(Engine& e, const QString& model, const QString& device = QStringLiteral("cpu")) {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    e.ensure_loaded(model, device, [&] {
        std::scoped_lock l(m);
        if (e.state() != EngineState::Loading) {
            ended = true;
            cv.notify_all();
        }
    });
    std::unique_lock l(m);
    EXPECT_TRUE(cv.wait_for(l, 120s, [&] { return ended; })) << "the load did not end";
    return e.status();
}

long pid_from(const QStringList& lines, const QString& model) {
    long pid = -1;
    for (const auto& l : lines) {
        const auto at = l.indexOf(QStringLiteral(" in process "));
        if (l.startsWith(model + QStringLiteral(" on ")) && at >= 0) {
            pid = l.mid(at + 12).toLong();
        }
    }
    return pid;
}

QString run(const QString& program, const QStringList& args) {
    QProcess p;
    p.start(program, args);
    EXPECT_TRUE(p.waitForFinished(300000)) << program.toStdString();
    EXPECT_EQ(p.exitCode(), 0) << program.toStdString() << ": " << p.readAllStandardError().toStdString();
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Speech from espeak-ng as 16 kHz mono floats: the same samples go to parakeet-cli (as a float WAV) and to the
// engine, so that both decode exactly the same audio.
struct Speech {
    QString wav;
    std::vector<float> samples;
};

Speech speak(const QDir& dir, const QString& name, const QString& text, double pad_to_s = 0) {
    const QString raw = dir.filePath(name + QStringLiteral("-raw.wav"));
    const QString wav = dir.filePath(name + QStringLiteral(".wav"));
    const QString spoken = dir.filePath(name + QStringLiteral("-spoken.wav"));
    (void)run(QStringLiteral("espeak-ng"),
              {QStringLiteral("-v"), QStringLiteral("en"), QStringLiteral("-w"), spoken, text});
    // Speech to both edges: the filter's padding then keeps the whole file, so that parakeet-cli, which has no
    // filter, hears exactly what our front end decodes.
    (void)run(QStringLiteral("sox"),
              {spoken, raw, QStringLiteral("silence"), QStringLiteral("1"), QStringLiteral("0.01"),
               QStringLiteral("0.5%"), QStringLiteral("reverse"), QStringLiteral("silence"), QStringLiteral("1"),
               QStringLiteral("0.01"), QStringLiteral("0.5%"), QStringLiteral("reverse")});
    QStringList sox{raw,
                    QStringLiteral("-r"),
                    QStringLiteral("16000"),
                    QStringLiteral("-c"),
                    QStringLiteral("1"),
                    QStringLiteral("-e"),
                    QStringLiteral("floating-point"),
                    QStringLiteral("-b"),
                    QStringLiteral("32"),
                    wav};
    if (pad_to_s > 0) {
        // Repeated with short pauses (well under the filter's 2 s minimum silence) up to the length asked for; the
        // last phrase is cut by the length, so the file ends in speech.
        const QString phrase = dir.filePath(name + QStringLiteral("-phrase.wav"));
        (void)run(QStringLiteral("sox"),
                  {raw, QStringLiteral("-r"), QStringLiteral("16000"), QStringLiteral("-c"), QStringLiteral("1"),
                   phrase, QStringLiteral("pad"), QStringLiteral("0"), QStringLiteral("0.3")});
        const double phrase_s = run(QStringLiteral("soxi"), {QStringLiteral("-D"), phrase}).trimmed().toDouble();
        if (!(phrase_s > 0)) {
            throw std::runtime_error("soxi gave no length for " + phrase.toStdString());
        }
        QStringList parts;
        const auto copies = static_cast<int>(std::ceil(pad_to_s / phrase_s));
        for (int i = 0; i < copies; ++i) {
            parts << phrase;
        }
        sox = parts;
        sox << QStringLiteral("-e") << QStringLiteral("floating-point") << QStringLiteral("-b") << QStringLiteral("32")
            << wav << QStringLiteral("trim") << QStringLiteral("0") << QString::number(pad_to_s);
    }
    (void)run(QStringLiteral("sox"), sox);
    // The samples of a 32-bit float WAV, after its 44-byte canonical header (sox writes one more chunk, "fact",
    // for floats: look for "data").
    QFile f(wav);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray bytes = f.readAll();
    const auto at = bytes.indexOf("data");
    EXPECT_GT(at, 0);
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.constData() + at + 4, sizeof n);
    std::vector<float> samples(n / sizeof(float));
    std::memcpy(samples.data(), bytes.constData() + at + 8, samples.size() * sizeof(float));
    return {wav, samples};
}

QString cli_text(const QString& wav, const QString& model = PARAKEET) {
    return run(QStringLiteral(SAYQUILL_PARAKEET_CLI),
               {QStringLiteral("-m"), model, QStringLiteral("-ng"), QStringLiteral("-np"), QStringLiteral("-f"), wav})
        .trimmed();
}

class ParakeetTest : public testing::Test {
  protected:
    QTemporaryDir dir;
};

// The whole recording goes to the library in one call, past the model's audio context too (the tiny model's is
// 32 s, the real one's 50 s), where the library encodes it in one pass: no seam, so no word is lost or doubled
// at one. parakeet-cli decodes the same file in one call; any split of ours would change the text.
TEST_F(ParakeetTest, TextEqualsParakeetCliOnTheSameAudioShortAndLong) {
    Log log;
    Engine e(log.fn(), real());
    const EngineStatus s = load(e, PARAKEET);
    ASSERT_EQ(s.state, EngineState::Ready) << s.message.toStdString();
    EXPECT_EQ(s.where, QStringLiteral("CPU"));
    struct Case {
        const char* name;
        double seconds;
    };
    for (const Case c : {Case{"dictation_5s", 0}, Case{"dictation_120s", 120}}) {
        SCOPED_TRACE(c.name);
        const Speech speech =
            speak(QDir(dir.path()), QString::fromLatin1(c.name),
                  QStringLiteral("ask not what your country can do for you, ask what you can do for your country"),
                  c.seconds);
        const QString expected = cli_text(speech.wav);
        ASSERT_FALSE(expected.isEmpty()) << "the tiny model must emit something for the comparison to mean anything";
        // Language and vocabulary are not passed to Parakeet: any values give the same text.
        EXPECT_EQ(e.transcribe(speech.samples, QStringLiteral("ru"), 1.0, std::nullopt), expected);
        EXPECT_EQ(e.transcribe(speech.samples, QStringLiteral("en"), 1.0, QStringList{QStringLiteral("Sayquill")}),
                  expected);
    }
    EXPECT_EQ(e.transcribe(std::vector<float>(32000, 0.0f), QStringLiteral("ru"), 1.0, std::nullopt), QString())
        << "the voice-activity filter finds no speech in silence";
    EXPECT_EQ(log.all().filter(QStringLiteral("the language setting is ignored")).size(), 1)
        << log.all().join(u'\n').toStdString();
}

// Recognition during the recording hands Parakeet each part as it is (no prompt): without a qualifying pause the
// text is the whole recording's; with its pauses a minute comes back in parts.
TEST_F(ParakeetTest, StreamedRecordingsAreTheWholeTextWithoutAPauseAndPartsWithPauses) {
    Engine e(nullptr, real());
    ASSERT_EQ(load(e, PARAKEET).state, EngineState::Ready);
    const auto& plain = test::dictation(30.0, false);
    const auto& paused = test::dictation(60.0, true);
    ASSERT_EQ(paused.long_pauses, 2u) << "espeak-ng or sox failed";
    const QString whole = e.transcribe(plain.samples, QStringLiteral("ru"), 1.0, std::nullopt);
    ASSERT_FALSE(whole.isEmpty());
    auto stream = e.open_stream(QStringLiteral("ru"), 1.0, QStringList{QStringLiteral("Sayquill")});
    ASSERT_TRUE(stream);
    stream->append(plain.samples);
    EXPECT_EQ(stream->finish({}), QStringList{whole});

    stream = e.open_stream(QStringLiteral("ru"), 1.0, std::nullopt);
    const std::span<const float> all(paused.samples);
    for (std::size_t at = 0; at < all.size(); at += 16000) {
        stream->append(all.subspan(at, std::min<std::size_t>(16000, all.size() - at)));
        std::this_thread::sleep_for(100ms);
    }
    const QStringList parts = stream->finish({});
    // Three parts, or two when the process had not reached the second cut by the stop (a busy machine).
    ASSERT_GE(parts.size(), 2);
    ASSERT_LE(parts.size(), 3);
    for (const QString& part : parts) {
        EXPECT_FALSE(part.isEmpty());
    }
}

TEST_F(ParakeetTest, SwitchingFamiliesEndsTheOldProcessAndServesTheNew) {
    Log log;
    Engine e(log.fn(), real());
    const Speech speech = speak(QDir(dir.path()), QStringLiteral("s"), QStringLiteral("what you can do"));
    const QString parakeet_text = cli_text(speech.wav);
    QString whisper_text;
    long previous = -1;
    for (const QString& model : {WHISPER, PARAKEET, WHISPER}) {
        const EngineStatus s = load(e, model);
        ASSERT_EQ(s.state, EngineState::Ready) << s.message.toStdString();
        const long pid = pid_from(log.all(), model);
        ASSERT_GT(pid, 0);
        if (previous > 0) {
            EXPECT_EQ(::kill(static_cast<pid_t>(previous), 0), -1) << "the old process was ended";
        }
        previous = pid;
        const QString text = e.transcribe(speech.samples, QStringLiteral("en"), 1.0, std::nullopt);
        if (model == PARAKEET) {
            EXPECT_EQ(text, parakeet_text);
        } else if (whisper_text.isNull()) {
            whisper_text = text;
        } else {
            EXPECT_EQ(text, whisper_text) << "Whisper again after Parakeet";
        }
    }
    EXPECT_NE(whisper_text, parakeet_text);
    EXPECT_EQ(log.all().filter(QStringLiteral("the language setting is ignored")).size(), 1)
        << "the note comes with the Parakeet load only";
}

struct DeviceCase {
    const char* name;
    const char* device;
    EngineState state;
    const char* start; // of the device label when ready, of the message when failed
};
void PrintTo(const DeviceCase& c, std::ostream* os) {
    *os << c.name;
}

class ParakeetDevice : public testing::TestWithParam<DeviceCase> {};

// No GPU backend is built here: "cuda" fails without falling back, "auto" and anything else load on the CPU.
TEST_P(ParakeetDevice, SameRulesAsWhisper) {
    Engine e(nullptr, real());
    const EngineStatus s = load(e, PARAKEET, QString::fromLatin1(GetParam().device));
    EXPECT_EQ(s.state, GetParam().state);
    const QString& got = s.state == EngineState::Ready ? s.where : s.message;
    EXPECT_TRUE(got.startsWith(QString::fromUtf8(GetParam().start))) << got.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, ParakeetDevice,
                         testing::Values(DeviceCase{"cpu", "cpu", EngineState::Ready, "CPU"},
                                         DeviceCase{"auto_without_gpu", "auto", EngineState::Ready, "CPU"},
                                         DeviceCase{"unknown_is_cpu", "tpu", EngineState::Ready, "CPU"},
                                         DeviceCase{"cuda_without_gpu", "cuda", EngineState::Failed,
                                                    "ParakeetError: no GPU device"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct DamageCase {
    const char* name;
    // The bytes kept of the model file, given the offset of its first tensor record and its size.
    std::function<QByteArray(const QByteArray& whole, qsizetype first_tensor)> damage;
    const char* why;
};
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class ParakeetDamaged : public testing::TestWithParam<DamageCase> {};

// whisper.cpp's parakeet library takes a file without tensors for an "empty model for testing" and reads one cut
// inside its last tensor as whole; both would decode nothing, or garbage, with no word about the file.
TEST_P(ParakeetDamaged, FailsTheLoadNamingTheFile) {
    QTemporaryDir dir;
    QFile in(PARAKEET);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray whole = in.readAll();
    // The first tensor's record: 3 values, 2 extents, then its name.
    const auto first = whole.indexOf("encoder.pre_encode.out.weight") - qsizetype{5} * 4;
    ASSERT_GT(first, 0);
    const QString path = dir.filePath(QStringLiteral("damaged-parakeet.bin"));
    QFile out(path);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(GetParam().damage(whole, first));
    out.close();

    Log log;
    Engine e(log.fn(), real());
    const EngineStatus s = load(e, path);
    ASSERT_EQ(s.state, EngineState::Failed);
    EXPECT_TRUE(s.message.startsWith(QStringLiteral("DamagedModelError: the model file %1 is damaged: %2")
                                         .arg(path, QString::fromUtf8(GetParam().why))))
        << s.message.toStdString();
    EXPECT_TRUE(QFile::exists(path)) << "a file given by path is the user's: kept";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParakeetDamaged,
    testing::Values(DamageCase{"cut_inside_the_last_tensor",
                               [](const QByteArray& w, qsizetype) { return w.left(w.size() - 3); },
                               "it ends inside tensor 'joint.joint_net.2.bias'"},
                    DamageCase{"no_tensors", [](const QByteArray& w, qsizetype first) { return w.left(first); },
                               "it holds no weights"},
                    DamageCase{"cut_in_the_vocabulary",
                               [](const QByteArray& w, qsizetype first) { return w.left(first - 3); },
                               "it ends inside the vocabulary"}),
    [](const auto& info) { return std::string(info.param.name); });

// The store fetches Parakeet's file as it fetches Whisper's: from SAYQUILL_MODEL_URL when set, checked as a
// Parakeet model before it is put in place; a damaged download is deleted and fails the load clearly.
TEST(ParakeetStore, FetchedOnFirstUseAndADamagedDownloadIsRefused) {
    QTemporaryDir served, store;
    const QString file = QString::fromStdString(models::file_name(models::PARAKEET_V3));
    QProcess server;
    server.setProgram(QStringLiteral("python3"));
    server.setArguments({QStringLiteral(SAYQUILL_MODEL_SERVER), served.path()});
    server.start();
    ASSERT_TRUE(server.waitForStarted(10000));
    while (!server.canReadLine()) {
        ASSERT_TRUE(server.waitForReadyRead(10000)) << "the model server did not start";
    }
    const QString port = QString::fromUtf8(server.readLine()).trimmed();
    test::ScopedEnv models_dir("SAYQUILL_MODELS_DIR", store.path().toStdString());
    test::ScopedEnv url("SAYQUILL_MODEL_URL", "http://127.0.0.1:" + port.toStdString() + "/files");
    QFile model(PARAKEET);
    ASSERT_TRUE(model.open(QIODevice::ReadOnly));
    const QByteArray whole = model.readAll();

    struct Case {
        const char* name;
        QByteArray served;
        EngineState state;
        const char* message_part;
        bool is_kept;
    };
    for (const Case& c : {Case{"cut", whole.left(whole.size() / 2), EngineState::Failed,
                               ".part is damaged: it ends inside tensor", false},
                          Case{"whole", whole, EngineState::Ready, "", true}}) {
        SCOPED_TRACE(c.name);
        QFile out(served.filePath(file));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(c.served);
        out.close();
        Engine e(nullptr, real());
        const EngineStatus s = load(e, QString::fromLatin1(models::PARAKEET_V3));
        EXPECT_EQ(s.state, c.state);
        EXPECT_TRUE(s.message.contains(QString::fromLatin1(c.message_part))) << s.message.toStdString();
        EXPECT_EQ(QFile::exists(QDir(store.path()).filePath(file)), c.is_kept);
    }
    server.kill();
    server.waitForFinished(5000);
}

TEST(ParakeetStore, NameFileAndFamily) {
    EXPECT_EQ(models::file_name(models::PARAKEET_V3), "ggml-parakeet-tdt-0.6b-v3-q8_0.bin");
    EXPECT_EQ(models::family_of(models::PARAKEET_V3), models::Family::Parakeet);
    EXPECT_EQ(models::family_of(PARAKEET.toStdString()), models::Family::Parakeet) << "a path: by its header";
    EXPECT_EQ(models::family_of(WHISPER.toStdString()), models::Family::Whisper);
    EXPECT_EQ(models::family_of("small"), models::Family::Whisper);
    EXPECT_NO_THROW(models::check_model_file(PARAKEET.toStdString()));
}

} // namespace
} // namespace sayquill::engine
