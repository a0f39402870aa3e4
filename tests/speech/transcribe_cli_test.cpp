// SPDX-License-Identifier: MIT
// WAV reading, resampling, and `sayquill --transcribe` end to end with the tiny model.
#include "speech/audio_file.h"
#include "speech/whisper_model.h"
#include "support/mounts.h"
#include "support/speech_sample.h"
#include "support/whisper_cli_args.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <numbers>

namespace sayquill::audio_file {
namespace {

// Each sample's phase is computed from its index rather than added up, so rounding does not build
// over the length. The sample count is truncated: 1.5 s at 22050 Hz gives 33075 samples.
std::vector<float> sine(double hz, int rate, double seconds, float amplitude = 0.5f) {
    std::vector<float> v(static_cast<std::size_t>(seconds * rate));
    for (std::size_t i = 0; i < v.size(); ++i) {
        v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
    }
    return v;
}

// Writes the lowest `bytes` bytes of `v`, least significant first, as WAV headers and samples need
// whatever the host's byte order. With two bytes, 0x0102 goes out as 02 01. `bytes` may be at most
// 4, since a shift by 32 or more is undefined for this type.
void put(std::ofstream& f, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
        f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
}

// A WAV file with interleaved samples: 16-bit PCM or 32-bit float.
void write_wav(const std::string& path, const std::vector<float>& interleaved, int rate, int channels, bool is_float) {
    std::ofstream f(path, std::ios::binary);
    const int bytes = is_float ? 4 : 2;
    const auto data = static_cast<std::uint32_t>(interleaved.size() * static_cast<std::size_t>(bytes));
    f << "RIFF";
    // The RIFF size leaves out the eight bytes of its own tag and length field, so the 44-byte
    // header adds 36 to the sample data.
    put(f, 36 + data, 4);
    f << "WAVEfmt ";
    put(f, 16, 4);
    // Format tag 3 is IEEE float and 1 is integer PCM. It has to agree with the bits per sample
    // below, or a reader would take the data for the wrong type.
    put(f, is_float ? 3 : 1, 2);
    put(f, static_cast<std::uint32_t>(channels), 2);
    put(f, static_cast<std::uint32_t>(rate), 4);
    // Bytes per second: 16-bit stereo at 44100 Hz gives 44100 * 2 * 2 = 176400. The field after it
    // is the size of one frame across all channels, 4 in that case.
    put(f, static_cast<std::uint32_t>(rate * channels * bytes), 4);
    put(f, static_cast<std::uint32_t>(channels * bytes), 2);
    put(f, static_cast<std::uint32_t>(bytes * 8), 2);
    f << "data";
    put(f, data, 4);
    for (float s : interleaved) {
        if (is_float) {
            // The float's bits are copied unchanged into an integer, which put() can then split
            // into bytes. A cast would convert the value instead.
            std::uint32_t u = 0;
            std::memcpy(&u, &s, 4);
            put(f, u, 4);
        } else {
            // Samples must lie within -1 and 1, as nothing clips them here. Going through int16_t
            // first gives negative samples their two's complement form: -0.5 becomes -16383.5,
            // rounds to -16384 and is stored as 0xC000.
            put(f, static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0f))), 2);
        }
    }
}

// A file that cannot be opened gives an empty array. The Ogg test below then finds no comment
// header in it and stops at its assertion.
QByteArray test_read(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A sound file of another format made by sox from a WAV file.
QString convert(const QString& wav, const QString& out, const QStringList& options = {}) {
    QProcess sox;
    // sox picks the output format from the file's extension. The options stand between the two
    // names because sox applies them to the file that follows, here the output.
    sox.start(QStringLiteral("sox"), QStringList{wav} + options + QStringList{out});
    // The wait also returns false when sox cannot be started, so a machine without it fails here.
    // EXPECT is used because gtest's ASSERT macros need a function that returns void; the path is
    // handed back even after a failure.
    EXPECT_TRUE(sox.waitForFinished(30000) && sox.exitCode() == 0) << sox.readAllStandardError().toStdString();
    return out;
}

// The amplitude of the `hz` component of `v` (16 kHz), away from the edges.
double amplitude_at(const std::vector<float>& v, double hz) {
    // Correlates the signal with a cosine and a sine of the wanted frequency. The length of the
    // two sums taken together does not depend on the phase, so a delay added by a decoder or
    // resampler does not change the result.
    double re = 0.0, im = 0.0;
    // Leaves out 0.1 s at either end, where codecs and resampling filters have their transients.
    // The input must therefore be longer than 3200 samples. For 1.5 s, 20800 of 24000 samples
    // remain, which is 1300 whole periods of a 1 kHz tone.
    const std::size_t from = 1600, to = v.size() - 1600;
    for (std::size_t i = from; i < to; ++i) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
        re += v[i] * std::cos(phase);
        im += v[i] * std::sin(phase);
    }
    // A sine of amplitude A correlated over N samples sums to about A * N / 2, so the factor 2 / N
    // gives back A.
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

// The file name decides how a case runs: "source.wav" is read as write_wav() left it, and another
// name sends it through sox first. The FLAC case shows that empty options do not skip the
// conversion.
struct FormatCase {
    const char* name;
    const char* file;
    int rate;
    int channels;
    bool is_float;
    QStringList sox_options; // empty: the WAV itself
};
// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it, a failing case would be printed as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioFileFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(AudioFileFormat, ReadsAs16kMonoWithTheToneKept) {
    const auto& c = GetParam();
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("source.wav"));
    std::vector<float> interleaved;
    for (float s : sine(1000.0, c.rate, 1.5)) {
        for (int ch = 0; ch < c.channels; ++ch) {
            interleaved.push_back(s);
        }
    }
    write_wav(wav.toStdString(), interleaved, c.rate, c.channels, c.is_float);
    const QString file = QString::fromUtf8(c.file) == QStringLiteral("source.wav")
                             ? wav
                             : convert(wav, dir.filePath(QString::fromUtf8(c.file)), c.sox_options);
    const auto samples = read(file.toStdString(), std::size_t{16000} * 60);
    EXPECT_NEAR(static_cast<double>(samples.size()) / 16000.0, 1.5, 0.06) << "decoder delays stay short";
    EXPECT_NEAR(amplitude_at(samples, 1000.0), 0.5, 0.05);
    EXPECT_LT(amplitude_at(samples, 3000.0), 0.02);
}

// The rates cover a fractional step down (44100 / 16000 = 2.75625), a whole one (48000 / 16000 =
// 3) and a step up from 8000. For MP3, sox reads the value after -C as the bit rate in kbit/s. The
// lambda's names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioFileFormat,
    testing::Values(FormatCase{"wav_pcm16_44k1_stereo", "source.wav", 44100, 2, false, {}},
                    FormatCase{"wav_float_48k", "source.wav", 48000, 1, true, {}},
                    FormatCase{"wav_pcm16_8k", "source.wav", 8000, 1, false, {}},
                    FormatCase{"flac_22k05_stereo", "tone.flac", 22050, 2, false, {}},
                    FormatCase{"ogg_vorbis_44k1", "tone.ogg", 44100, 1, false, {}},
                    FormatCase{
                        "mp3_44k1_stereo", "tone.mp3", 44100, 2, false, {QStringLiteral("-C"), QStringLiteral("192")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioFile, WhatItCannotReadIsAClearErrorNamingTheFile) {
    QTemporaryDir dir;
    struct Bad {
        QString file;
        QByteArray bytes; // empty: the file is not created
        const char* message;
    };
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    write_wav(wav.toStdString(), sine(440.0, 16000, 0.5), 16000, 1, false);
    QFile whole(wav);
    ASSERT_TRUE(whole.open(QIODevice::ReadOnly));
    const QByteArray header_only = whole.read(44);
    const std::vector<Bad> cases = {
        {dir.filePath(QStringLiteral("missing.wav")), {}, "cannot open %1: no such file"},
        {dir.filePath(QStringLiteral("notes.mp3")), "just some text, not a sound",
         "%1 is not an audio file this program reads (WAV, FLAC, MP3, OGG Vorbis), or it is damaged"},
        {dir.filePath(QStringLiteral("empty.wav")), header_only, "%1 holds no audio"},
    };
    for (const Bad& b : cases) {
        if (!b.bytes.isEmpty()) {
            QFile f(b.file);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(b.bytes);
        }
        try {
            (void)read(b.file.toStdString(), std::size_t{16000} * 60);
            ADD_FAILURE() << b.file.toStdString() << " was read";
        } catch (const AudioFileError& e) {
            EXPECT_EQ(std::string(e.what()), QString::fromUtf8(b.message).arg(b.file).toStdString());
        }
    }
    // An OGG file whose comment header claims a vendor text of two gigabytes: stb_vorbis alone spends minutes on it.
    QByteArray ogg = test_read(convert(wav, dir.filePath(QStringLiteral("tone.ogg"))));
    const auto comments = ogg.indexOf("\x03vorbis");
    ASSERT_GT(comments, 0);
    ogg.replace(comments + 7, 4, QByteArray("\xf0\xff\xff\x7f", 4));
    const QString huge = dir.filePath(QStringLiteral("huge_comment.ogg"));
    QFile out(huge);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(ogg);
    out.close();
    const auto began = std::chrono::steady_clock::now();
    try {
        (void)read(huge.toStdString(), std::size_t{16000} * 60);
        ADD_FAILURE() << "read whole";
    } catch (const AudioFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  huge.toStdString() +
                      " is damaged: its Vorbis comment header is cut short or claims more than it holds");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    // The same file cut inside its comment header.
    const QString cut = dir.filePath(QStringLiteral("cut_comment.ogg"));
    QFile cut_file(cut);
    ASSERT_TRUE(cut_file.open(QIODevice::WriteOnly));
    cut_file.write(ogg.left(comments + 20));
    cut_file.close();
    EXPECT_THROW((void)read(cut.toStdString(), std::size_t{16000} * 60), AudioFileError);

    // A header that claims one sample a second: 1,000 samples become 1,000 s once resampled.
    const QString slow = dir.filePath(QStringLiteral("one_hertz.wav"));
    write_wav(slow.toStdString(), std::vector<float>(1000, 0.1f), 1, 1, false);
    try {
        (void)read(slow.toStdString(), std::size_t{16000} * 60);
        ADD_FAILURE() << "read whole";
    } catch (const AudioFileError& e) {
        EXPECT_EQ(std::string(e.what()), slow.toStdString() + " is too long: at most 60 s are transcribed at once");
    }
}

// Standard output must match `stdout_text` in full, while `stderr_part` need only occur somewhere
// in the error text. An empty part matches anything, so the successful case puts no demand on
// standard error.
struct CliCase {
    const char* name;
    QStringList args; // after FILE
    int exit_code;
    const char* stdout_text;
    const char* stderr_part;
};
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

class TranscribeCli : public testing::TestWithParam<CliCase> {};

TEST_P(TranscribeCli, PrintsTheTextOrAClearError) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    // Stereo at 44.1 kHz: the command converts to 16 kHz mono itself.
    ASSERT_TRUE(test::write_speech(wav.toStdString(), {"-r", "44100", "-c", "2", "-b", "16"}));
    QProcess p;
    // Setting an environment replaces the inherited one, so the additions start from a copy of the
    // current one. The program would otherwise run without PATH, HOME and the rest.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SAYQUILL_MODELS_DIR"), QStringLiteral(SAYQUILL_WHISPER_FIXTURES));
    p.setProcessEnvironment(env);
    QStringList args{QStringLiteral("--transcribe"), wav};
    args += GetParam().args;
    p.start(QStringLiteral(SAYQUILL_EXECUTABLE), args);
    ASSERT_TRUE(p.waitForFinished(120000));
    // Kept in a variable because reading drains the process's buffer: a second call would return
    // nothing for the later checks and messages.
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), GetParam().exit_code) << err.toStdString();
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(GetParam().stdout_text));
    EXPECT_TRUE(err.contains(QString::fromUtf8(GetParam().stderr_part))) << err.toStdString();
}

// The preprocessor joins the two adjacent literals, so the build must define the macro as a quoted
// string and not as a bare path.
const QString MODEL = QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/tiny-whisper.bin");

// Exit code 1 stands for a run that failed and 2 for a wrong command line. The cuda case expects
// the load to report that there is no GPU, so it passes only where the program finds none.
INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeCli,
    testing::Values(CliCase{"tiny_model_on_cpu",
                            {QStringLiteral("--model"), MODEL, QStringLiteral("--device"), QStringLiteral("cpu"),
                             QStringLiteral("--language"), QStringLiteral("en")},
                            0,
                            "hello\n",
                            ""},
                    CliCase{"cuda_without_gpu",
                            {QStringLiteral("--model"), MODEL, QStringLiteral("--device"), QStringLiteral("cuda")},
                            1,
                            "",
                            "Не удалось загрузить модель: WhisperError: no GPU device"},
                    CliCase{"unknown_option", {QStringLiteral("--speed"), QStringLiteral("2")}, 2, "", "usage:"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TranscribeCliFile, AMissingFileIsAClearError) {
    QProcess p;
    p.start(QStringLiteral(SAYQUILL_EXECUTABLE),
            {QStringLiteral("--transcribe"), QStringLiteral("/nonexistent/x.wav"), QStringLiteral("--model"), MODEL});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 1);
    // The path reaches the message exactly as given on the command line. The code is 1 and not 2,
    // because the arguments themselves are well formed.
    EXPECT_TRUE(
        p.readAllStandardError().contains("sayquill: AudioFileError: cannot open /nonexistent/x.wav: no such file"));
}

} // namespace
} // namespace sayquill::audio_file

namespace sayquill::audio_file {
namespace {

// Reduces the output of either program to the same plain text so that the two can be compared. A
// failed start, a timeout or a nonzero exit code records a test failure and returns an empty
// string.
QString run(const QString& program, const QStringList& args, const QString& models_dir) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SAYQUILL_MODELS_DIR"), models_dir);
    p.setProcessEnvironment(env);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        ADD_FAILURE() << program.toStdString() << " failed: " << p.readAllStandardError().toStdString();
        return {};
    }
    // Segments one a line (whisper-cli's behind their times), trimmed and joined by single blanks, as the worker
    // joins them.
    static const QRegularExpression times(QStringLiteral("^\\[[0-9:.]+ --> [0-9:.]+\\]"));
    QStringList parts;
    // The loop variable is a copy because the time stamp is removed from it in place.
    // "[00:00:00.000 --> 00:00:02.000]  Hi" becomes "Hi", and a line that holds nothing but a time
    // stamp is dropped.
    for (auto line : QString::fromUtf8(p.readAllStandardOutput()).split(u'\n')) {
        line.remove(times);
        if (!line.trimmed().isEmpty()) {
            parts.append(line.trimmed());
        }
    }
    return parts.join(u' ');
}

TEST(FrontEnd, ResultEqualsWhisperCliWithTheSameModelAudioAndParameters) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    // Speech with pauses, already 16 kHz mono so that both read identical samples.
    const std::string make = "espeak-ng -v ru -w '" + dir.filePath(QStringLiteral("raw.wav")).toStdString() +
                             "' 'Доброе утро. Сегодня хорошая погода.' && sox '" +
                             dir.filePath(QStringLiteral("raw.wav")).toStdString() + "' -r 16000 -c 1 -b 16 '" +
                             wav.toStdString() + "'";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // Both sides use the voice-activity model that ships with the program (a models folder holding it under the
    // name the program looks for there, for a build that reads it from there).
    const QString models = dir.filePath(QStringLiteral("models"));
    ASSERT_TRUE(QDir().mkpath(models));
    ASSERT_TRUE(QFile::copy(QStringLiteral(SAYQUILL_VAD_MODEL), models + QStringLiteral("/ggml-silero-v5.1.2.bin")));
    const QString threads = QString::number(whisper::decode_threads());
    for (const char* language : {"en", "auto"}) {
        SCOPED_TRACE(language);
        const QString ours =
            run(QStringLiteral(SAYQUILL_EXECUTABLE),
                {QStringLiteral("--transcribe"), wav, QStringLiteral("--model"), MODEL, QStringLiteral("--device"),
                 QStringLiteral("cpu"), QStringLiteral("--language"), QString::fromLatin1(language)},
                models);
        const QString theirs =
            run(QStringLiteral(SAYQUILL_WHISPER_CLI),
                QStringList{QStringLiteral("-m"), MODEL, QStringLiteral("-f"), wav, QStringLiteral("-l"),
                            QString::fromLatin1(language), QStringLiteral("-bs"), QStringLiteral("5"),
                            QStringLiteral("-np"), QStringLiteral("-t"), threads, QStringLiteral("-ng")} +
                    test::whisper_cli_filter_args(QStringLiteral(SAYQUILL_VAD_MODEL)),
                models);
        EXPECT_FALSE(ours.isEmpty());
        EXPECT_EQ(ours, theirs);
    }
}

} // namespace
} // namespace sayquill::audio_file

namespace sayquill::audio_file {
namespace {

// A run of the program with chosen models folder and download address.
struct CliRun {
    int exit_code = -1;
    QString out, err;
};

// Unlike run(), this judges nothing: exit code and both streams go back to the caller, since
// several tests expect a failure.
CliRun run_cli(const QString& program, const QString& wav, const QString& models_dir, const QStringList& extra = {}) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SAYQUILL_MODELS_DIR"), models_dir);
    // Nothing is expected to listen on port 1 of the loopback address, so an attempt to download
    // fails at once and cannot reach a real server. Options in `extra` follow the file name.
    env.insert(QStringLiteral("SAYQUILL_MODEL_URL"), QStringLiteral("http://127.0.0.1:1/nothing-listens-here"));
    p.setProcessEnvironment(env);
    p.start(program, QStringList{QStringLiteral("--transcribe"), wav} + extra);
    if (!p.waitForFinished(120000)) {
        p.kill();
        // The second wait collects the killed child, so that no running process is left when the
        // QProcess is destroyed.
        p.waitForFinished();
    }
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
}

TEST(TranscribeCliOffline, AModelGivenByPathNeedsNoNetworkAndNoModelsFolder) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(test::write_speech(wav.toStdString(), {"-r", "16000", "-c", "1", "-b", "16"}));
    const QString empty = dir.filePath(QStringLiteral("models"));
    ASSERT_TRUE(QDir().mkpath(empty));
    const CliRun r = run_cli(QStringLiteral(SAYQUILL_EXECUTABLE), wav, empty,
                             {QStringLiteral("--model"), MODEL, QStringLiteral("--device"), QStringLiteral("cpu"),
                              QStringLiteral("--language"), QStringLiteral("en")});
    EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
    EXPECT_EQ(r.out, QStringLiteral("hello\n"));
    // Together with the unreachable download address this shows that the model was used from its
    // own path and not copied or fetched into the folder.
    EXPECT_TRUE(QDir(empty).isEmpty()) << "nothing was fetched into the models folder";
}

TEST(TranscribeCliOffline, WithoutTheVoiceActivityModelBesideTheProgramTheLoadFailsClearly) {
    // The program alone in a folder of its own (a hard link keeps /proc/self/exe pointing there).
    QTemporaryDir dir(QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/../no-vad-XXXXXX"));
    ASSERT_TRUE(dir.isValid());
    const std::filesystem::path exe = std::filesystem::path(dir.path().toStdString()) / "sayquill";
    std::error_code ec;
    // A hard link needs both names on one file system, which is why the temporary folder lies
    // beside the fixtures and not in the system's own place. Where linking still fails, the error
    // code leads to a plain copy instead of an exception.
    std::filesystem::create_hard_link(SAYQUILL_EXECUTABLE, exe, ec);
    if (ec) {
        std::filesystem::copy_file(SAYQUILL_EXECUTABLE, exe);
        std::filesystem::permissions(exe, std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
    }
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    // A tone will do here, because the run is expected to end while the model loads, before any
    // text is produced.
    write_wav(wav.toStdString(), sine(440.0, 16000, 1.5), 16000, 1, false);
    const CliRun r = run_cli(QString::fromStdString(exe.string()), wav, dir.path(),
                             {QStringLiteral("--model"), MODEL, QStringLiteral("--device"), QStringLiteral("cpu")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, QString());
    EXPECT_TRUE(
        r.err.contains(QStringLiteral("Не удалось загрузить модель: ModelStoreError: the voice-activity model ")))
        << r.err.toStdString();
    // The message has to name the full path beside the running program, so the user knows where
    // the file belongs.
    EXPECT_TRUE(r.err.contains(QString::fromStdString((exe.parent_path() / "ggml-silero-vad.bin").string())))
        << r.err.toStdString();
}

} // namespace
} // namespace sayquill::audio_file

namespace sayquill::audio_file {
namespace {

// The model server of the store's tests, serving the tiny model as "tiny".
class ModelServer {
  public:
    // Serves a copy of the fixture under the file name the store asks for, then starts the server
    // on that folder. The server picks its port itself and prints it as its first line, from which
    // the address is built. Failures are recorded with EXPECT, so the test goes on after them.
    ModelServer() {
        EXPECT_TRUE(QFile::copy(MODEL, served_.filePath(QStringLiteral("ggml-tiny-q8_0.bin"))));
        server_.start(QStringLiteral("python3"), {QStringLiteral(SAYQUILL_MODEL_SERVER), served_.path()});
        EXPECT_TRUE(server_.waitForStarted(10000));
        // One read may bring in part of a line, so this waits until a line is complete. It gives
        // up once ten seconds pass without new output, or when the server ends.
        while (!server_.canReadLine() && server_.waitForReadyRead(10000)) {
        }
        url_ = QStringLiteral("http://127.0.0.1:%1/files").arg(QString::fromUtf8(server_.readLine()).trimmed());
    }
    ModelServer(const ModelServer&) = delete;
    ModelServer& operator=(const ModelServer&) = delete;
    // Runs before the members are destroyed, so the server has been told to stop and waited for by
    // the time `served_` deletes the folder it reads from.
    ~ModelServer() {
        server_.kill();
        server_.waitForFinished(5000);
    }
    [[nodiscard]] const QString& url() const { return url_; }

  private:
    QTemporaryDir served_;
    QProcess server_;
    QString url_;
};

struct DownloadCase {
    const char* name;
    bool on_terminal;
    const char* progress; // what standard error (or the terminal) shows of the download
};
void PrintTo(const DownloadCase& c, std::ostream* os) {
    *os << c.name;
}

class TranscribeCliDownload : public testing::TestWithParam<DownloadCase> {};

TEST_P(TranscribeCliDownload, WaitsForTheDownloadShowingItsProgressThenTranscribes) {
    // Declared first and therefore destroyed last, after the process that downloads from it.
    ModelServer server;
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(test::write_speech(wav.toStdString(), {"-r", "16000", "-c", "1", "-b", "16"}));
    // The folder is deliberately not created: the file check at the end passes only if the program
    // makes it.
    const QString models = dir.filePath(QStringLiteral("models"));
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SAYQUILL_MODELS_DIR"), models);
    env.insert(QStringLiteral("SAYQUILL_MODEL_URL"), server.url());
    p.setProcessEnvironment(env);
    const QStringList args{QStringLiteral("--transcribe"), wav,
                           QStringLiteral("--model"),      QStringLiteral("tiny"),
                           QStringLiteral("--device"),     QStringLiteral("cpu"),
                           QStringLiteral("--language"),   QStringLiteral("en")};
    if (GetParam().on_terminal) {
        // script(1) gives the program a pseudo-terminal; both streams arrive on its standard output.
        QStringList quoted{QStringLiteral(SAYQUILL_EXECUTABLE)};
        for (const auto& a : args) {
            // script passes the command to a shell as one string, so each argument is quoted to
            // survive as a single word. The program's path goes in unquoted and must hold no
            // blanks.
            quoted << QLatin1Char('\'') + a + QLatin1Char('\'');
        }
        // -e makes script return the program's own exit code, without which the check below would
        // say nothing about the program. -q leaves out script's own messages, and /dev/null takes
        // the recording.
        p.start(QStringLiteral("script"), {QStringLiteral("-qec"), quoted.join(u' '), QStringLiteral("/dev/null")});
    } else {
        p.start(QStringLiteral(SAYQUILL_EXECUTABLE), args);
    }
    ASSERT_TRUE(p.waitForFinished(120000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 0) << out.toStdString() << err.toStdString();
    const QString shown = GetParam().on_terminal ? out : err;
    EXPECT_TRUE(shown.contains(QString::fromUtf8(GetParam().progress))) << shown.toStdString();
    // A terminal turns each newline into a carriage return and a newline. Only the end is compared
    // because on a terminal the progress text comes before the result in the same stream.
    EXPECT_TRUE(out.endsWith(GetParam().on_terminal ? QStringLiteral("hello\r\n") : QStringLiteral("hello\n")))
        << out.toStdString();
    EXPECT_TRUE(QFile::exists(models + QStringLiteral("/ggml-tiny-q8_0.bin")));
}

// Without a terminal each progress report is a line of its own. On one, the carriage return goes
// back to the start of the line and the escape sequence clears what is left of the older text, so
// the reports overwrite each other.
INSTANTIATE_TEST_SUITE_P(Cases, TranscribeCliDownload,
                         testing::Values(DownloadCase{"whole_lines", false, "Загружается модель tiny — 100%\n"},
                                         DownloadCase{"one_line_on_a_terminal", true,
                                                      "\rЗагружается модель tiny — 100%\x1b[K\r\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FolderCase {
    const char* name;
    bool is_read_only; // else on a disk with 4 MiB free
    const char* told;  // after "sayquill: "; %1 is the models folder
};
void PrintTo(const FolderCase& c, std::ostream* os) {
    *os << c.name;
}

class TranscribeCliModelsFolder : public testing::TestWithParam<FolderCase> {};

// What a user meets at the first download: the notice of a full disk or of a folder that cannot be written, not
// the store's detail.
TEST_P(TranscribeCliModelsFolder, ADownloadThatCannotBeStoredIsToldPlainly) {
    ModelServer server;
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(test::write_speech(wav.toStdString(), {"-r", "16000", "-c", "1", "-b", "16"}));
    const QString disk = dir.filePath(QStringLiteral("disk"));
    const QString models = disk + QStringLiteral("/models");
    ASSERT_TRUE(QDir().mkpath(models));
    // The models folder is made before mounting, because on a read-only mount it could no longer
    // be created. `mount` is declared after `dir` and so is destroyed before the temporary folder
    // is deleted.
    const auto mount = GetParam().is_read_only ? test::ScopedMount::read_only(disk.toStdString())
                                               : test::ScopedMount::tmpfs(disk.toStdString(), "16m");
    if (!mount.error().empty()) {
        GTEST_SKIP() << "needs root to mount: " << mount.error();
    }
    if (!GetParam().is_read_only) {
        // The new tmpfs hides the folder made earlier, so it has to be made again inside the
        // mount.
        ASSERT_TRUE(QDir().mkpath(models));
        // The empty 16 MiB disk would have room for the 8 MB the message asks for. The filler
        // leaves 4 * 2^20 = 4194304 bytes, which is too little.
        ASSERT_TRUE(test::fill_disk(disk + QStringLiteral("/filler"), 4 * (std::int64_t{1} << 20)));
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SAYQUILL_MODELS_DIR"), models);
    env.insert(QStringLiteral("SAYQUILL_MODEL_URL"), server.url());
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(SAYQUILL_EXECUTABLE),
            {QStringLiteral("--transcribe"), wav, QStringLiteral("--model"), QStringLiteral("tiny"),
             QStringLiteral("--device"), QStringLiteral("cpu")});
    ASSERT_TRUE(p.waitForFinished(60000));
    const QString err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 1) << err.toStdString();
    EXPECT_EQ(QString::fromUtf8(p.readAllStandardOutput()), QString());
    // replace() is used rather than arg() because the full-disk text has no %1, and arg() would
    // warn about the missing marker.
    EXPECT_TRUE(err.contains(QStringLiteral("sayquill: ") +
                             QString::fromUtf8(GetParam().told).replace(QStringLiteral("%1"), models) +
                             QLatin1Char('\n')))
        << err.toStdString();
    // Hidden files are counted too, so a partial download left under a dotted name would also fail
    // the test.
    EXPECT_TRUE(QDir(models).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeCliModelsFolder,
    testing::Values(FolderCase{"full_disk", false, "Недостаточно места для модели tiny: нужно 8 МБ"},
                    FolderCase{"read_only_folder", true, "Папка моделей недоступна для записи: %1"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sayquill::audio_file

namespace sayquill::audio_file {
namespace {

// `is_kept` states whether the damaged file must still exist after the run. A file the user named
// by path stays, while the store's own copy is removed because it can be downloaded again.
struct DamagedCase {
    const char* name;
    bool is_store_file; // in the models folder under the store's name, else given by path
    const char* told;   // what standard error says besides the damage
    bool is_kept;
};
void PrintTo(const DamagedCase& c, std::ostream* os) {
    *os << c.name;
}

class TranscribeCliDamaged : public testing::TestWithParam<DamagedCase> {};

// The first 100 KB of a real model: whisper.cpp alone would load it as an empty model and print nothing.
TEST_P(TranscribeCliDamaged, IsAFailedLoadNamingTheFileAndOnlyTheStoresOwnFileIsDeleted) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("tone.wav"));
    write_wav(wav.toStdString(), sine(440.0, 16000, 1.5), 16000, 1, false);
    const QString models = dir.filePath(QStringLiteral("models"));
    ASSERT_TRUE(QDir().mkpath(models));
    const QString damaged = GetParam().is_store_file ? models + QStringLiteral("/ggml-tiny-q8_0.bin")
                                                     : dir.filePath(QStringLiteral("mine.bin"));
    QFile source(MODEL);
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    QFile f(damaged);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(source.read(qint64{100} * 1024));
    f.close();
    const CliRun r = run_cli(QStringLiteral(SAYQUILL_EXECUTABLE), wav, models,
                             {QStringLiteral("--model"), GetParam().is_store_file ? QStringLiteral("tiny") : damaged,
                              QStringLiteral("--device"), QStringLiteral("cpu")});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, QString()) << "never an empty success";
    EXPECT_TRUE(r.err.contains(QStringLiteral("Не удалось загрузить модель: DamagedModelError: the model file %1 is "
                                              "damaged: ")
                                   .arg(damaged)))
        << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QString::fromUtf8(GetParam().told))) << r.err.toStdString();
    EXPECT_EQ(QFile::exists(damaged), GetParam().is_kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, TranscribeCliDamaged,
                         testing::Values(DamagedCase{"given_by_path", false, "ends inside the vocabulary", true},
                                         DamagedCase{"in_the_models_folder", true,
                                                     "it was deleted, the next use downloads it again", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace sayquill::audio_file

namespace sayquill::audio_file {
namespace {

// Covers the whole way from a compressed file through decoding and resampling from 44.1 kHz to the
// printed text. OGG and MP3 lose detail, so this also shows that the result survives their changes
// to the samples.
TEST(TranscribeCliFormats, CompressedFilesAreTranscribedLikeWav) {
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(test::write_speech(wav.toStdString(), {"-r", "44100", "-c", "1", "-b", "16"}));
    for (const char* name : {"speech.flac", "speech.ogg", "speech.mp3"}) {
        SCOPED_TRACE(name);
        const QString file = convert(wav, dir.filePath(QString::fromLatin1(name)));
        const CliRun r = run_cli(QStringLiteral(SAYQUILL_EXECUTABLE), file, QStringLiteral(SAYQUILL_WHISPER_FIXTURES),
                                 {QStringLiteral("--model"), MODEL, QStringLiteral("--device"), QStringLiteral("cpu"),
                                  QStringLiteral("--language"), QStringLiteral("en")});
        EXPECT_EQ(r.exit_code, 0) << r.err.toStdString();
        EXPECT_EQ(r.out, QStringLiteral("hello\n"));
    }
}

} // namespace
} // namespace sayquill::audio_file
