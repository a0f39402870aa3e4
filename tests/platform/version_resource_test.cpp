// SPDX-License-Identifier: MIT
// The Windows version resource, read back from this program (linked with the application's .rc) by the same
// calls that Explorer's file properties use.
#include "platform_test_support.h"

#include <array>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <windows.h>

namespace {

std::vector<unsigned char> own_version_block() {
    std::array<wchar_t, MAX_PATH> exe{};
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return {};
    }
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.data(), &ignored);
    std::vector<unsigned char> block(size);
    if (size == 0 || !GetFileVersionInfoW(exe.data(), 0, size, block.data())) {
        return {};
    }
    return block;
}

class VersionResourceTest : public testing::Test {
  protected:
    std::vector<unsigned char> block = own_version_block();

    // Null when the entry is missing.
    const void* query(const wchar_t* sub_block, UINT* bytes) {
        void* value = nullptr;
        if (block.empty() || !VerQueryValueW(block.data(), sub_block, &value, bytes)) {
            return nullptr;
        }
        return value;
    }
};

struct StringCase {
    const char* name;
    const wchar_t* key;
    const wchar_t* value;
};

class VersionStringTest : public VersionResourceTest, public testing::WithParamInterface<StringCase> {};

TEST_P(VersionStringTest, HasTheValue) {
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + GetParam().key;
    UINT chars = 0;
    const auto* text = static_cast<const wchar_t*>(query(path.c_str(), &chars));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::wstring(text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Strings, VersionStringTest,
                         testing::Values(StringCase{"FileDescription", L"FileDescription",
                                                    L"Sayquill - dictation for Windows"},
                                         StringCase{"FileVersion", L"FileVersion", L"1.0.0"},
                                         StringCase{"ProductVersion", L"ProductVersion", L"1.0.0"},
                                         StringCase{"InternalName", L"InternalName", L"Sayquill"},
                                         StringCase{"ProductName", L"ProductName", L"Sayquill"},
                                         StringCase{"OriginalFilename", L"OriginalFilename", L"Sayquill.exe"},
                                         StringCase{"CompanyName", L"CompanyName", L"Sayquill Team"},
                                         StringCase{"LegalCopyright", L"LegalCopyright", L"Sayquill Team"}),
                         sayquill::platform_test::CaseName());

TEST_F(VersionResourceTest, FixedPartCarriesVersionOneAndTheTranslationIsUsEnglishUnicode) {
    UINT bytes = 0;
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(query(L"\\", &bytes));
    ASSERT_NE(fixed, nullptr);
    ASSERT_GE(bytes, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDU);
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(0, 1)));
    EXPECT_EQ(fixed->dwFileVersionLS, 0U);
    EXPECT_EQ(fixed->dwProductVersionMS, static_cast<DWORD>(MAKELONG(0, 1)));
    EXPECT_EQ(fixed->dwProductVersionLS, 0U);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    const auto* translation = static_cast<const WORD*>(query(L"\\VarFileInfo\\Translation", &bytes));
    ASSERT_NE(translation, nullptr);
    ASSERT_EQ(bytes, 2 * sizeof(WORD));
    EXPECT_EQ(translation[0], 0x409);
    EXPECT_EQ(translation[1], 1200);
}

} // namespace
