// SPDX-License-Identifier: MIT
// Durable writes, atomic replacement and appends on the real file system.
#include "platform/files.h"
#include "platform_test_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace sayquill::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::TempDir;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string display(const fs::path& path) {
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

struct ReplaceCase {
    const char* name;
    std::optional<std::string> before; // nullopt: no file yet
    std::string bytes;
};

class WriteAndReplaceTest : public testing::TestWithParam<ReplaceCase> {};

TEST_P(WriteAndReplaceTest, LeavesExactlyTheNewBytesAndNoTemporaryFile) {
    const TempDir dir;
    const auto target = dir.path() / "settings.json";
    const auto tmp = dir.path() / "settings.json.tmp";
    if (GetParam().before) {
        put_bytes(target, *GetParam().before);
    }

    write_file_synced(tmp, GetParam().bytes);
    replace_file(tmp, target);

    EXPECT_EQ(read_bytes(target), GetParam().bytes);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(entries_in(dir.path()), 1U);
}

INSTANTIATE_TEST_SUITE_P(Contents, WriteAndReplaceTest,
                         testing::Values(ReplaceCase{"NoOldFile", std::nullopt, "{\"first\": true}\n"},
                                         ReplaceCase{"LongerOldFile", std::string(4096, 'o'), "short"},
                                         ReplaceCase{"ShorterOldFile", "x", std::string(70000, 'n')},
                                         ReplaceCase{"EmptyNewFile", "old", ""},
                                         // No text-mode translation: CR LF, a lone LF, NUL and Ctrl-Z stay as they are.
                                         ReplaceCase{"BytesKeptVerbatim", "old",
                                                     std::string("a\r\nb\nc\0d\x1a"
                                                                 "e",
                                                                 10)}),
                         platform_test::CaseName());

struct FailureCase {
    const char* name;
    const char* target; // relative to the scratch folder; the message must name it
    void (*act)(const fs::path& dir, const fs::path& target);
};

class FileFailureTest : public testing::TestWithParam<FailureCase> {};

TEST_P(FileFailureTest, ThrowsSystemErrorNamingTheFileAndTheCause) {
    const TempDir dir;
    const auto target = (dir.path() / GetParam().target).make_preferred();
    try {
        GetParam().act(dir.path(), target);
        FAIL() << "no exception";
    } catch (const std::system_error& e) {
        const std::string what = e.what();
        EXPECT_NE(e.code().value(), 0);
        const auto at = what.find(display(target));
        ASSERT_NE(at, std::string::npos) << what;
        // Something must follow the name: the OS's own text of the cause.
        EXPECT_GT(what.size(), at + display(target).size() + 2) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FileFailureTest,
                         testing::Values(FailureCase{"WriteIntoMissingFolder", "missing/settings.json",
                                                     [](const fs::path&, const fs::path& target) {
                                                         write_file_synced(target, "x");
                                                     }},
                                         FailureCase{"WriteBelowRegularFile", "plain/settings.json",
                                                     [](const fs::path& dir, const fs::path& target) {
                                                         put_bytes(dir / "plain", "a file, not a folder");
                                                         write_file_synced(target, "x");
                                                     }},
                                         FailureCase{"WriteOverFolder", "folder",
                                                     [](const fs::path&, const fs::path& target) {
                                                         fs::create_directory(target);
                                                         write_file_synced(target, "x");
                                                     }},
                                         FailureCase{"ReplaceIntoMissingFolder", "missing/settings.json",
                                                     [](const fs::path& dir, const fs::path& target) {
                                                         write_file_synced(dir / "new.tmp", "x");
                                                         replace_file(dir / "new.tmp", target);
                                                     }},
                                         FailureCase{"ReplaceFromMissingFile", "settings.json",
                                                     [](const fs::path& dir, const fs::path& target) {
                                                         replace_file(dir / "absent.tmp", target);
                                                     }}),
                         platform_test::CaseName());

TEST(AppendToFileTest, CreatesTheFileThenAppends) {
    const TempDir dir;
    const auto log = dir.path() / "sayquill.log";
    EXPECT_TRUE(append_to_file(log, "first\r\n"));
    EXPECT_TRUE(append_to_file(log, "second\n"));
    EXPECT_EQ(read_bytes(log), "first\r\nsecond\n");
}

struct ImpossibleCase {
    const char* name;
    const char* target; // relative to the scratch folder, which also holds a regular file "plain"
};

class AppendFailureTest : public testing::TestWithParam<ImpossibleCase> {};

TEST_P(AppendFailureTest, ReturnsFalse) {
    const TempDir dir;
    put_bytes(dir.path() / "plain", "a file, not a folder");
    fs::create_directory(dir.path() / "folder");
    EXPECT_FALSE(append_to_file((dir.path() / GetParam().target).make_preferred(), "entry\n"));
}

INSTANTIATE_TEST_SUITE_P(Paths, AppendFailureTest,
                         testing::Values(ImpossibleCase{"BelowRegularFile", "plain/sayquill.log"},
                                         ImpossibleCase{"MissingFolder", "missing/sayquill.log"},
                                         ImpossibleCase{"IsAFolder", "folder"}),
                         platform_test::CaseName());

TEST(AppendToFileTest, ConcurrentAppendsLandWhole) {
    constexpr int THREAD_COUNT = 4;
    constexpr int ENTRIES_PER_THREAD = 250;
    const TempDir dir;
    const auto log = dir.path() / "sayquill.log";
    // Long enough that a torn or overlapping write shows as a changed line.
    const auto entry = [](int t, int i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        return "<" + id + ":" + std::string(100, static_cast<char>('a' + t)) + ":" + id + ">";
    };

    std::vector<std::thread> writers;
    writers.reserve(THREAD_COUNT);
    for (int t = 0; t < THREAD_COUNT; ++t) {
        writers.emplace_back([&log, &entry, t] {
            for (int i = 0; i < ENTRIES_PER_THREAD; ++i) {
                EXPECT_TRUE(append_to_file(log, entry(t, i) + "\n"));
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }

    std::multiset<std::string> expected;
    for (int t = 0; t < THREAD_COUNT; ++t) {
        for (int i = 0; i < ENTRIES_PER_THREAD; ++i) {
            expected.insert(entry(t, i));
        }
    }
    std::vector<std::string> unexpected;
    std::istringstream lines(read_bytes(log));
    for (std::string line; std::getline(lines, line);) {
        if (const auto found = expected.find(line); found != expected.end()) {
            expected.erase(found);
        } else {
            unexpected.push_back(line);
        }
    }
    EXPECT_TRUE(unexpected.empty()) << unexpected.size() << " torn lines, the first: " << unexpected.front();
    EXPECT_TRUE(expected.empty()) << expected.size() << " entries lost, the first: " << *expected.begin();
}

} // namespace
} // namespace sayquill::platform
