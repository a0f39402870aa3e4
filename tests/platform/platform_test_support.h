// SPDX-License-Identifier: MIT
// Case names, UTF-8 paths and scratch folders for the platform tests, on Windows and POSIX alike.
#pragma once

#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <string_view>

namespace sayquill::platform_test {

/// Names the cases of a table test after the `name` field of their row.
struct CaseName {
    template <class Row> std::string operator()(const testing::TestParamInfo<Row>& row) const { return row.param.name; }
};

/// A UTF-8 literal as the path it names (u8 sources convert the same way on every platform).
inline std::filesystem::path path_of(std::u8string_view text) {
    return {text};
}

/// UTF-8 bytes of a u8 literal as a plain string.
inline std::string utf8(std::u8string_view text) {
    return {text.begin(), text.end()};
}

/// A new empty folder under the system's temporary folder, removed with everything in it.
class TempDir final {
  public:
    TempDir() {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("sayquill-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

  private:
    std::filesystem::path path_;
};

} // namespace sayquill::platform_test
