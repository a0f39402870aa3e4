// SPDX-License-Identifier: MIT
// Opening a library by its full path: from a folder named in Cyrillic, and the files that must be refused with an
// error instead of a crash.
#include "platform/paths.h"
#include "platform/shared_library.h"
#include "platform_test_support.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sayquill::platform {
namespace {

namespace fs = std::filesystem;
using platform_test::path_of;
using platform_test::TempDir;

fs::path sample() {
    return executable_path().parent_path() / library_file_name("sample_library");
}

TEST(SharedLibrary, OpensByFullPathFromAFolderNamedInCyrillic) {
    TempDir dir;
    const fs::path folder = dir.path() / path_of(u8"Программы");
    fs::create_directories(folder);
    const fs::path file = folder / sample().filename();
    fs::copy_file(sample(), file);
    const auto library = open_library(file);
    const auto answer = reinterpret_cast<int (*)()>(library->symbol("sayquill_sample_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library->symbol("no_such_function"), nullptr);
}

TEST(SharedLibrary, RefusesWhatItCannotLoadWithAnErrorNamingTheFile) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& folder)> make;
    };
    const std::vector<Case> cases{
        {"missing", [](const fs::path& folder) { return folder / sample().filename(); }},
        // The system would map the missing part and the process would die of SIGBUS when touching it.
        {"cut in half",
         [](const fs::path& folder) {
             fs::path file = folder / sample().filename();
             fs::copy_file(sample(), file);
             fs::resize_file(file, fs::file_size(file) / 2);
             return file;
         }},
        {"not a library",
         [](const fs::path& folder) {
             fs::path file = folder / sample().filename();
             std::ofstream(file) << "text";
             return file;
         }},
        {"a relative path", [](const fs::path&) { return sample().filename(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = c.make(dir.path());
        try {
            (void)open_library(file);
            ADD_FAILURE() << "opened";
        } catch (const LibraryError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("cannot load ", 0), 0U) << e.what();
            EXPECT_NE(std::string(e.what()).find(library_file_name("sample_library")), std::string::npos) << e.what();
        }
    }
}

} // namespace
} // namespace sayquill::platform
