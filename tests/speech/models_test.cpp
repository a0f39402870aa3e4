// SPDX-License-Identifier: MIT
// The model store against a local HTTP server that can cut, stall and refuse; and the engine fetching on load.
#include "speech/engine.h"
#include "speech/models.h"
#include "support/files.h"
#include "support/mounts.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace sayquill::models {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

const QString TINY = QStringLiteral(SAYQUILL_WHISPER_FIXTURES "/tiny-whisper.bin");

class ModelStore : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(served_files.isValid() && models_folder.isValid());
        // The tiny model under the names the store asks for; "large-v3" has a known checksum it cannot match.
        for (const char* name : {"ggml-tiny-q8_0.bin", "ggml-large-v3.bin"}) {
            ASSERT_TRUE(QFile::copy(TINY, served_files.filePath(QString::fromLatin1(name))));
        }
        // A name without a pinned checksum whose file is cut short: only the model check can catch it.
        QFile cut(served_files.filePath(QStringLiteral("ggml-cut.bin")));
        ASSERT_TRUE(cut.open(QIODevice::WriteOnly));
        cut.write(test::read_all(TINY).left(qsizetype{100} * 1024));
        http.setProgram(QStringLiteral("python3"));
        http.setArguments({QStringLiteral(SAYQUILL_MODEL_SERVER), served_files.path()});
        http.start();
        ASSERT_TRUE(http.waitForStarted(10000));
        while (!http.canReadLine()) {
            ASSERT_TRUE(http.waitForReadyRead(10000)) << "the model server did not start";
        }
        port = QString::fromUtf8(http.readLine()).trimmed();
        models_env = std::make_unique<ScopedEnv>("SAYQUILL_MODELS_DIR", models_folder.path().toStdString());
    }
    void TearDown() override {
        http.kill();
        http.waitForFinished(5000);
    }
    void serve_from(const char* mode) {
        url_env.reset();
        url_env = std::make_unique<ScopedEnv>(
            "SAYQUILL_MODEL_URL",
            (QStringLiteral("http://127.0.0.1:") + port + QLatin1Char('/') + QLatin1String(mode)).toStdString());
    }
    QStringList requests() {
        http.waitForReadyRead(200);
        log_lines += QString::fromUtf8(http.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
        return log_lines;
    }
    std::filesystem::path in_store(const char* name) const { return models_dir() / name; }

    QTemporaryDir served_files, models_folder;
    QProcess http;
    QString port;
    QStringList log_lines;
    std::unique_ptr<ScopedEnv> models_env, url_env;
};

TEST_F(ModelStore, FirstUseDownloadsWithProgressAndLaterUsesReuseTheFile) {
    serve_from("files");
    // -1 cannot be a real byte count, so a progress function that was not called at all would
    // show.
    std::int64_t last_done = -1, last_total = -1;
    const auto path = fetch("tiny", [&](std::int64_t done, std::int64_t total) {
        last_done = done;
        last_total = total;
    });
    EXPECT_EQ(path, in_store("ggml-tiny-q8_0.bin"));
    EXPECT_EQ(test::read_all(QString::fromStdString(path.string())), test::read_all(TINY));
    EXPECT_EQ(last_done, QFileInfo(TINY).size());
    EXPECT_EQ(last_total, last_done);
    // The partial file must not be left beside the finished one.
    EXPECT_FALSE(std::filesystem::exists(in_store("ggml-tiny-q8_0.bin.part")));
    EXPECT_EQ(fetch("tiny", nullptr), path);
    EXPECT_EQ(requests().size(), 1) << "the second use downloads nothing";
    EXPECT_EQ(resolve("tiny"), path);
}

TEST_F(ModelStore, ACutTransferResumesWhereItStopped) {
    serve_from("cut");
    // The cut is an error for the caller, yet the bytes that arrived stay in the ".part" file for
    // the next attempt.
    EXPECT_THROW((void)fetch("tiny", nullptr), DownloadError);
    const auto part = in_store("ggml-tiny-q8_0.bin.part");
    ASSERT_TRUE(std::filesystem::exists(part));
    const auto half = std::filesystem::file_size(part);
    EXPECT_GT(half, 0u);
    serve_from("files");
    const auto path = fetch("tiny", nullptr);
    // Comparing the whole content shows that the two pieces were joined at the right place.
    EXPECT_EQ(test::read_all(QString::fromStdString(path.string())), test::read_all(TINY));
    // A part of N bytes holds offsets 0 to N-1, so the request must begin at N: after 1,000 bytes
    // it asks for "bytes=1000-".
    EXPECT_TRUE(requests().last().endsWith(QStringLiteral("bytes=%1-").arg(half)))
        << requests().join(u'\n').toStdString();
}

// `kind` is looked up inside the type name of the caught exception, and `message_part` inside its
// text.
struct FailureCase {
    const char* name;
    const char* mode;
    const char* model;
    const char* kind;
    const char* message_part;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from ModelStore.
class ModelStoreFailure : public ModelStore, public testing::WithParamInterface<FailureCase> {};

TEST_P(ModelStoreFailure, IsAClearErrorAndLeavesNoModelInPlace) {
    const auto& c = GetParam();
    if (std::string_view(c.mode) == "closed_port") {
        url_env = std::make_unique<ScopedEnv>("SAYQUILL_MODEL_URL", "http://127.0.0.1:1/files");
    } else {
        serve_from(c.mode);
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)fetch(c.model, nullptr, 500ms);
        ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
        const std::string kind = typeid(e).name();
        EXPECT_NE(kind.find(c.kind), std::string::npos) << kind;
        EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_FALSE(std::filesystem::exists(models_dir() / file_name(c.model)));
}

// The cases differ in where the problem is found: in the server's answer, in the checksum of a
// complete file, in the model check, while waiting for data, or when connecting.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelStoreFailure,
    testing::Values(FailureCase{"not_found", "files", "no-such-model", "DownloadError", "HTTP 404"},
                    FailureCase{"checksum_mismatch", "files", "large-v3", "ChecksumError", "checksum mismatch"},
                    FailureCase{"damaged_model", "files", "cut", "DamagedModelError", "is damaged"},
                    FailureCase{"stalled", "stall", "tiny", "DownloadError", "stalled"},
                    FailureCase{"no_server", "closed_port", "tiny", "DownloadError", "cannot download"}),
    [](const auto& info) { return std::string(info.param.name); });

// A path is what the user meant: a missing one is named as missing, never taken for a model name to download.
TEST_F(ModelStore, AMissingFileGivenByPathIsNamedAndNothingIsDownloaded) {
    serve_from("files");
    for (const char* path : {"/no/such/folder/model.bin", "models/mine.bin", "C:\\models\\mine.bin"}) {
        SCOPED_TRACE(path);
        for (const auto& use :
             std::vector<std::function<void()>>{[&] { (void)fetch(path, nullptr); }, [&] { (void)resolve(path); }}) {
            try {
                use();
                ADD_FAILURE() << "no error";
            } catch (const ModelStoreError& e) {
                EXPECT_NE(std::string(e.what()).find(std::string(path) + " is missing"), std::string::npos) << e.what();
            }
        }
    }
    EXPECT_TRUE(requests().isEmpty()) << requests().join(u'\n').toStdString();
    EXPECT_TRUE(QDir(models_folder.path()).isEmpty());
}

// ---- a models folder on a disk that fills, and one that cannot be written ---------------------------------------

constexpr std::int64_t MEBIBYTE_BYTES = std::int64_t{1} << 20;

// What the refusal says the model needs.
enum class Need { WholeModel, MoreThanTheFreeSpace, Unknown };

// One way of running out of room. The test puts the part in place first, then fills the disk up to
// `keep_free_bytes`, and only then fetches.
struct DiskCase {
    const char* name;
    const char* mode;             // how the server sends the model
    std::int64_t part_bytes;      // of the model, left in a ".part" by an earlier cut transfer
    std::int64_t keep_free_bytes; // what the rest of the disk leaves free (0: the disk is full)
    bool is_filled_during;        // another program fills the disk once the first bytes are in the part
    Need need;
    int requests; // that reached the server
};
void PrintTo(const DiskCase& c, std::ostream* os) {
    *os << c.name;
}

// A 16 MiB tmpfs holds the models folder, another model and the settings; a filler file leaves the room.
class ModelStoreOnASmallDisk : public ModelStore, public testing::WithParamInterface<DiskCase> {
  protected:
    void SetUp() override {
        ModelStore::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        disk = models_folder.filePath(QStringLiteral("disk"));
        ASSERT_TRUE(QDir().mkpath(disk));
        mount = std::make_unique<test::ScopedMount>(test::ScopedMount::tmpfs(disk.toStdString(), "16m"));
        if (!mount->error().empty()) {
            GTEST_SKIP() << "needs root to mount a small tmpfs: " << mount->error();
        }
        folder = disk + QStringLiteral("/models");
        models_env.reset();
        models_env = std::make_unique<ScopedEnv>("SAYQUILL_MODELS_DIR", folder.toStdString());
        ASSERT_TRUE(QDir().mkpath(folder) && QDir().mkpath(disk + QStringLiteral("/settings")));
        ASSERT_TRUE(test::write_all(folder + QStringLiteral("/ggml-base-q8_0.bin"), QByteArray(MEBIBYTE_BYTES, 'b')));
        ASSERT_TRUE(test::write_all(disk + QStringLiteral("/settings/config.json"), R"({"model": "tiny"})"));
    }
    void TearDown() override {
        mount.reset();
        ModelStore::TearDown();
    }
    // The other model and the settings, which no failure of the download may touch.
    void expect_the_rest_untouched() {
        EXPECT_EQ(test::read_all(folder + QStringLiteral("/ggml-base-q8_0.bin")), QByteArray(MEBIBYTE_BYTES, 'b'));
        EXPECT_EQ(test::read_all(disk + QStringLiteral("/settings/config.json")), R"({"model": "tiny"})");
    }

    QString disk, folder;
    std::unique_ptr<test::ScopedMount> mount;
};

TEST_P(ModelStoreOnASmallDisk, SaysWhatTheModelNeedsLeavesNothingBehindAndWorksOnceThereIsRoom) {
    const DiskCase& c = GetParam();
    const QByteArray model = test::read_all(TINY);
    const auto part = in_store("ggml-tiny-q8_0.bin.part");
    if (c.part_bytes > 0) {
        ASSERT_TRUE(test::write_all(QString::fromStdString(part.string()), model.left(c.part_bytes)));
    }
    const QString filler = disk + QStringLiteral("/filler");
    // Comes after the part is written, so that the part does not use up the room the case wants
    // left.
    ASSERT_TRUE(test::fill_disk(filler, c.keep_free_bytes));
    // Measured with the filler and any earlier part in place; the later checks compare against
    // this.
    const std::int64_t free_before = test::free_bytes(folder.toStdString());
    serve_from(c.mode);
    std::thread other_program;
    if (c.is_filled_during) {
        other_program = std::thread([&] {
            // The deadline ends the thread even if no part ever appears, so that the join below
            // cannot hang.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            std::error_code ec;
            // For a missing file `file_size` returns the largest value, not 0, and sets `ec`. Both
            // tests are therefore needed to wait through "not there yet" and "still empty".
            while (std::filesystem::file_size(part, ec) == 0 || ec) {
                if (std::chrono::steady_clock::now() > deadline) {
                    return;
                }
                std::this_thread::sleep_for(10ms);
            }
            EXPECT_TRUE(test::fill_disk(filler, 0));
        });
    }
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)fetch("tiny", nullptr, 5s);
        ADD_FAILURE() << "the download did not fail";
    } catch (const NoSpaceError& e) {
        EXPECT_NE(std::string(e.what()).find("not enough space for ggml-tiny-q8_0.bin in " + folder.toStdString()),
                  std::string::npos)
            << e.what();
        switch (c.need) {
        case Need::WholeModel:
            EXPECT_TRUE(e.is_exact);
            // The size is that of the whole model even when resuming. With 4 MiB already in the
            // part, the need is still the full file and not the rest, since the part is deleted.
            EXPECT_EQ(e.bytes_needed, model.size()) << "the whole file, the part it had included";
            break;
        case Need::MoreThanTheFreeSpace:
            EXPECT_FALSE(e.is_exact);
            // Without an announced length, all that is known is how much had arrived. The 64 KiB
            // allow for space used by other things: with exactly 4 MiB free, the figure must
            // exceed 4,194,304 - 65,536 = 4,128,768.
            EXPECT_GT(e.bytes_needed, free_before - std::int64_t{64} * 1024) << "what had arrived when the disk filled";
            EXPECT_LE(e.bytes_needed, model.size());
            break;
        case Need::Unknown:
            EXPECT_FALSE(e.is_exact);
            // The store failed before it asked the server, so it has no size to report.
            EXPECT_EQ(e.bytes_needed, 0);
            break;
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    if (other_program.joinable()) {
        // Joined before the filler is removed below, or the thread could fill the disk again. The
        // checks between start and join are EXPECT_ ones, because an ASSERT_ would return and
        // destroy a running thread object, which terminates the program.
        other_program.join();
    }
    EXPECT_EQ(requests().size(), c.requests) << requests().join(u'\n').toStdString();
    // A part of 4 MiB must lead to a request ending in "bytes=4194304-". The second condition
    // keeps `last()` off an empty list.
    if (c.part_bytes > 0 && !requests().isEmpty()) {
        EXPECT_TRUE(requests().last().endsWith(QStringLiteral("bytes=%1-").arg(c.part_bytes)))
            << "the part was offered for resuming first";
    }
    // No part to resume into a full disk, no lock, no model: the folder holds what it held.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("ggml-base-q8_0.bin")});
    // Left out when the other program filled the disk, since its filler took the space. In the
    // resumed case the free space even grows, because the old part is gone.
    if (!c.is_filled_during) {
        EXPECT_GE(test::free_bytes(folder.toStdString()), free_before) << "the disk is no fuller than before";
    }
    expect_the_rest_untouched();

    // Makes the room for the second attempt, which runs in the same server mode and starts from
    // nothing.
    ASSERT_TRUE(QFile::remove(filler));
    const auto path = fetch("tiny", nullptr, 5s);
    EXPECT_EQ(test::read_all(QString::fromStdString(path.string())), model) << "the next attempt, with room, works";
    expect_the_rest_untouched();
}

// The sizes depend on the tiny model being larger than 6 MiB and smaller than 12 MiB. In the
// second case what follows the first 4 MiB must not fit into 2 MiB, and in the fourth the whole
// file must fit into 12 MiB at the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, ModelStoreOnASmallDisk,
    testing::Values(
        // The server announces the length: refused before the first byte is written.
        DiskCase{"announced_length_too_big", "files", 0, 4 * MEBIBYTE_BYTES, false, Need::WholeModel, 1},
        // The rest of a cut transfer does not fit either: its part goes too.
        DiskCase{"resumed_rest_too_big", "files", 4 * MEBIBYTE_BYTES, 2 * MEBIBYTE_BYTES, false, Need::WholeModel, 1},
        // No length: the write that finds the disk full ends it.
        DiskCase{"unannounced_length_fills_the_disk", "chunked", 0, 4 * MEBIBYTE_BYTES, false,
                 Need::MoreThanTheFreeSpace, 1},
        // The file fitted when it began; the write that finds the disk full ends it.
        DiskCase{"disk_fills_during_the_transfer", "pause", 0, 12 * MEBIBYTE_BYTES, true, Need::WholeModel, 1},
        // Not even the lock file fits; nothing is asked of the server.
        DiskCase{"disk_already_full", "files", 0, 0, false, Need::Unknown, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The second case names a folder that does not exist yet, so there it is creating the folder that
// fails, not writing into it.
struct ReadOnlyCase {
    const char* name;
    const char* folder; // the models folder, under the read-only mount
};
void PrintTo(const ReadOnlyCase& c, std::ostream* os) {
    *os << c.name;
}

class ModelStoreReadOnly : public ModelStore, public testing::WithParamInterface<ReadOnlyCase> {};

TEST_P(ModelStoreReadOnly, IsItsOwnErrorAtOnceAndModelsAlreadyThereStillServe) {
    const QString top = models_folder.filePath(QStringLiteral("read-only"));
    const QString folder = top + QLatin1Char('/') + QString::fromUtf8(GetParam().folder);
    ASSERT_TRUE(QDir().mkpath(top + QStringLiteral("/models")));
    ASSERT_TRUE(test::write_all(top + QStringLiteral("/models/ggml-base-q8_0.bin"), "base"));
    const auto mount = test::ScopedMount::read_only(top.toStdString());
    if (!mount.error().empty()) {
        GTEST_SKIP() << "needs root for a read-only bind mount: " << mount.error();
    }
    ScopedEnv env("SAYQUILL_MODELS_DIR", folder.toStdString());
    serve_from("files");
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)fetch("tiny", nullptr, 5s);
        ADD_FAILURE() << "the download did not fail";
    } catch (const FolderNotWritableError& e) {
        EXPECT_EQ(e.folder, std::filesystem::path(folder.toStdString()));
        EXPECT_EQ(std::string(e.what()),
                  "the models folder " + folder.toStdString() + " cannot be written: Read-only file system");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no wait for another process";
    EXPECT_TRUE(requests().isEmpty()) << requests().join(u'\n').toStdString();
    EXPECT_EQ(QDir(top + QStringLiteral("/models")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("ggml-base-q8_0.bin")});
    if (QFileInfo(folder).isDir()) {
        EXPECT_EQ(fetch("base", nullptr), std::filesystem::path(folder.toStdString()) / "ggml-base-q8_0.bin")
            << "a model already in the folder needs no writing";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelStoreReadOnly,
                         testing::Values(ReadOnlyCase{"existing_folder", "models"},
                                         ReadOnlyCase{"folder_to_create", "models/new"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Both threads belong to one process, so the lock has to keep out another thread as well as
// another process.
TEST_F(ModelStore, TwoConcurrentFetchesDownloadOnceAndBothGetTheFile) {
    serve_from("files");
    std::filesystem::path a, b;
    std::thread ta([&] { a = fetch("tiny", nullptr); });
    std::thread tb([&] { b = fetch("tiny", nullptr); });
    ta.join();
    tb.join();
    // Read after both joins, so the paths need no lock.
    EXPECT_EQ(a, b);
    EXPECT_EQ(test::read_all(QString::fromStdString(a.string())), test::read_all(TINY));
    // One request means that the second caller waited and then found the finished file.
    EXPECT_EQ(requests().size(), 1);
}

TEST_F(ModelStore, EngineFetchesBeforeTheWorkerStartsAndShowsProgress) {
    serve_from("files");
    std::mutex m;
    std::condition_variable cv;
    // Declared before the engine together with the mutex and the condition variable, so that they
    // are still there while the engine's destructor runs.
    std::vector<engine::EngineStatus> seen;
    engine::EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    engine::Engine e(nullptr, o);
    // The first call comes on this thread, inside `ensure_loaded`, so the mutex must not be held
    // here. It is taken for the wait afterwards.
    e.ensure_loaded(QStringLiteral("tiny"), QStringLiteral("cpu"), [&] {
        std::scoped_lock l(m);
        seen.push_back(e.status());
        cv.notify_all();
    });
    std::unique_lock l(m);
    // `back()` is valid because the call at the start of the load has already stored an entry.
    // Waits for whatever state follows "loading", so a failure shows at once with its message
    // instead of after 60 s.
    ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return seen.back().state != engine::EngineState::Loading; }));
    EXPECT_EQ(seen.back().state, engine::EngineState::Ready) << seen.back().message.toStdString();
    EXPECT_EQ(seen.back().model, QStringLiteral("tiny"));
    EXPECT_EQ(seen.back().where, QStringLiteral("CPU"));
    EXPECT_EQ(seen.back().bytes_total, 0) << "bytes only while a download runs";
    const auto size = QFileInfo(TINY).size();
    // At least one report must come while still loading with both counts equal to the file size.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const engine::EngineStatus& s) {
        return s.state == engine::EngineState::Loading && s.bytes_done == size && s.bytes_total == size;
    })) << "the whole download was reported";
    EXPECT_EQ(requests().size(), 1) << "the model alone: the voice-activity model comes with the program";
}

// The reported case: model B fails to download while model A is served; asking for A again must load it, not
// find it "served" behind a "failed" engine.
TEST_F(ModelStore, AFailedDownloadWhileAnotherModelIsServedLeavesTheEngineConsistent) {
    serve_from("files");
    QStringList log;
    std::mutex m;
    engine::EngineOptions o;
    o.executable = SAYQUILL_EXECUTABLE;
    // Lines can come from the loading thread, so the list is guarded by the mutex here and where
    // it is read.
    engine::Engine e(
        [&](const QString& line) {
            std::scoped_lock l(m);
            log.append(line);
        },
        o);
    // Polls, because these loads are given no on_change. Returns false both when the deadline
    // passes and when the load ends in another state.
    auto settled = [&](engine::EngineState want) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (e.state() == engine::EngineState::Loading && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return e.state() == want;
    };
    e.ensure_loaded(TINY, QStringLiteral("cpu"), nullptr);
    ASSERT_TRUE(settled(engine::EngineState::Ready)) << e.status().message.toStdString();
    // Holds the lock just long enough to read the line. If there is none, `value(0)` gives an
    // empty string and the result is 0, which the next check catches before the number reaches
    // `kill`.
    const long pid = [&] {
        std::scoped_lock l(m);
        const QString line = log.filter(QStringLiteral(" in process ")).value(0);
        return line.mid(line.lastIndexOf(u' ') + 1).toLong();
    }();
    ASSERT_GT(pid, 0);

    e.ensure_loaded(QStringLiteral("no-such-model"), QStringLiteral("cpu"), nullptr);
    ASSERT_TRUE(settled(engine::EngineState::Failed));
    EXPECT_TRUE(e.status().message.contains(QStringLiteral("HTTP 404"))) << e.status().message.toStdString();
    // Signal 0 sends nothing and only asks whether the process still exists.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1) << "the served process was ended when the load began";

    e.ensure_loaded(TINY, QStringLiteral("cpu"), nullptr);
    EXPECT_EQ(e.state(), engine::EngineState::Loading);
    ASSERT_TRUE(settled(engine::EngineState::Ready)) << e.status().message.toStdString();
    // One second of silence. The text does not matter, only that the reloaded model answers
    // without an error.
    EXPECT_NO_THROW((void)e.transcribe(std::vector<float>(16000, 0.0f), QStringLiteral("en"), 1.0, std::nullopt));
}

// `make` builds the file to test from the bytes of the tiny model, and `why` is a piece of the
// expected message.
struct DamageCase {
    const char* name;
    std::function<QByteArray(const QByteArray&)> make; // from the whole tiny model
    const char* why;                                   // empty: a whole model
};
void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.name;
}

class ModelFileCheck : public testing::TestWithParam<DamageCase> {};

TEST_P(ModelFileCheck, AcceptsAWholeModelAndNamesTheDamageOfAnyOther) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("model.bin"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(GetParam().make(test::read_all(TINY)));
    // Closed so that buffered bytes are on disk before the check opens the file by its path.
    f.close();
    const std::string why = GetParam().why;
    if (why.empty()) {
        EXPECT_NO_THROW(check_model_file(path.toStdString()));
        return;
    }
    try {
        check_model_file(path.toStdString());
        ADD_FAILURE() << "taken for whole";
    } catch (const DamagedModelError& e) {
        // `rfind` with position 0 can match only at the start, so this requires the message to
        // begin with the file's full path.
        EXPECT_EQ(std::string(e.what()).rfind("the model file " + path.toStdString() + " is damaged: ", 0), 0u)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
    }
}

// Where the first tensor record begins: its name is preceded by three numbers and its two extents.
qsizetype first_tensor(const QByteArray& model) {
    // Five fields of 4 bytes each make the 20 bytes before the name.
    return model.indexOf("encoder.positional_embedding") - 20;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelFileCheck,
    testing::Values(DamageCase{"whole", [](const QByteArray& m) { return m; }, ""},
                    // The reported file: whisper.cpp 1.9.1 loads it as an "empty model for testing".
                    DamageCase{"first_100_kb", [](const QByteArray& m) { return m.left(qsizetype{100} * 1024); },
                               "ends inside the vocabulary"},
                    DamageCase{"cut_before_the_weights", [](const QByteArray& m) { return m.left(first_tensor(m)); },
                               "it holds no weights"},
                    // whisper.cpp would load this one as whole, its last tensor partly unread.
                    DamageCase{"one_byte_short", [](const QByteArray& m) { return m.chopped(1); },
                               "ends inside tensor '"},
                    DamageCase{"bytes_after_the_end", [](const QByteArray& m) { return m + QByteArray(16, '\x7f'); },
                               "impossible header"},
                    DamageCase{"not_a_model", [](const QByteArray&) { return QByteArray("<html>Not Found</html>"); },
                               "not a whisper.cpp model"}),
    [](const auto& info) { return std::string(info.param.name); });

// The known sizes get the "-q8_0" ending except "large-v3". An unknown name just gets "ggml-"
// before it and ".bin" after it.
TEST(ModelNames, SizesMapToTheirQ8FilesAndOtherNamesPassThrough) {
    EXPECT_EQ(file_name("small"), "ggml-small-q8_0.bin");
    EXPECT_EQ(file_name("base"), "ggml-base-q8_0.bin");
    EXPECT_EQ(file_name("medium"), "ggml-medium-q8_0.bin");
    EXPECT_EQ(file_name("large-v3"), "ggml-large-v3.bin") << "whisper.cpp publishes no q8_0 file for it";
    EXPECT_EQ(file_name("large-v3-turbo"), "ggml-large-v3-turbo-q8_0.bin");
    EXPECT_EQ(file_name("my-model"), "ggml-my-model.bin");
}

TEST(ModelNames, FolderFollowsTheOverrideElseTheCache) {
    {
        // In a block of its own, so that this override is gone before the cache rule is tested.
        ScopedEnv env("SAYQUILL_MODELS_DIR", "/some/where");
        EXPECT_EQ(models_dir(), std::filesystem::path("/some/where"));
    }
    // Takes the variable away in case the tests were started with it set, since it would win over
    // the cache folder.
    ScopedEnv none("SAYQUILL_MODELS_DIR", std::nullopt);
    ScopedEnv cache("XDG_CACHE_HOME", "/cache");
    EXPECT_EQ(models_dir(), std::filesystem::path("/cache/Sayquill/models"));
}

} // namespace
} // namespace sayquill::models
