// SPDX-License-Identifier: MIT
// Generic credentials against the real Credential Manager (Wine's in the MinGW lane), under target names of
// this run only, removed afterwards.
#include "platform/credentials.h"
#include "platform_test_support.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

namespace sayquill::platform {
namespace {

/// A target name no other run uses; its entry is removed when the test ends.
class ScratchTarget final {
  public:
    explicit ScratchTarget(const std::string& suffix = "") {
        static int count = 0;
        name_ = "Sayquill Tests/" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++count) + suffix;
    }
    ScratchTarget(const ScratchTarget&) = delete;
    ScratchTarget& operator=(const ScratchTarget&) = delete;
    ~ScratchTarget() { (void)remove_credential(name_); }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

  private:
    std::string name_;
};

struct SecretCase {
    const char* name;
    std::string secret;
    std::string target_suffix;
};

void PrintTo(const SecretCase& row, std::ostream* out) {
    *out << row.name;
}

class CredentialRoundTrip : public testing::TestWithParam<SecretCase> {};

TEST_P(CredentialRoundTrip, WriteThenReadGivesTheSameBytes) {
    const ScratchTarget target(GetParam().target_suffix);
    const CredentialResult written = write_credential(target.name(), GetParam().secret);
    ASSERT_TRUE(written.ok()) << written.message;

    const CredentialResult read = read_credential(target.name());
    ASSERT_TRUE(read.ok()) << read.message;
    EXPECT_EQ(read.secret, GetParam().secret);
    EXPECT_EQ(read.error_code, 0U);
}

INSTANTIATE_TEST_SUITE_P(Secrets, CredentialRoundTrip,
                         testing::Values(SecretCase{"AsciiKey", "sk-ant-api03-AbCdEf0123456789_-", ""},
                                         SecretCase{"Russian", platform_test::utf8(u8"ключ-Ёж-секрет"), ""},
                                         SecretCase{"LongestSecret", std::string(MAX_CREDENTIAL_BYTES, 'k'), ""},
                                         SecretCase{"EmbeddedNulAndBlanks", std::string("a\0b  c\r\n", 8), ""},
                                         SecretCase{"EmptySecret", "", ""},
                                         SecretCase{"RussianTargetName", "key",
                                                    platform_test::utf8(u8"/Диктовка ключ")},
                                         SecretCase{"LongTargetName", "key", std::string("/").append(200, 't')}),
                         platform_test::CaseName());

TEST(Credentials, OverwriteReplacesTheSecret) {
    const ScratchTarget target;
    ASSERT_TRUE(write_credential(target.name(), "first-long-secret-value").ok());
    ASSERT_TRUE(write_credential(target.name(), "second").ok());
    const CredentialResult read = read_credential(target.name());
    ASSERT_TRUE(read.ok()) << read.message;
    EXPECT_EQ(read.secret, "second");
}

TEST(Credentials, StoredAsAGenericCredentialKeptOnThisMachine) {
    const ScratchTarget target;
    ASSERT_TRUE(write_credential(target.name(), platform_test::utf8(u8"Ключ")).ok());
    const std::wstring wide =
        std::filesystem::path(std::u8string(target.name().begin(), target.name().end())).wstring();
    PCREDENTIALW cred = nullptr;
    ASSERT_TRUE(CredReadW(wide.c_str(), CRED_TYPE_GENERIC, 0, &cred));
    EXPECT_EQ(cred->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
    // UTF-8 bytes, not UTF-16: another program reading the entry sees the key as written.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize),
              platform_test::utf8(u8"Ключ"));
    CredFree(cred);
}

TEST(Credentials, RemoveDeletesAndASecondRemoveIsNotFound) {
    const ScratchTarget target;
    ASSERT_TRUE(write_credential(target.name(), "secret").ok());

    const CredentialResult removed = remove_credential(target.name());
    EXPECT_TRUE(removed.ok()) << removed.message;

    const CredentialResult read = read_credential(target.name());
    EXPECT_EQ(read.status, CredentialStatus::NotFound);
    EXPECT_EQ(read.error_code, static_cast<std::uint32_t>(ERROR_NOT_FOUND));
    EXPECT_TRUE(read.secret.empty());

    const CredentialResult again = remove_credential(target.name());
    EXPECT_EQ(again.status, CredentialStatus::NotFound);
    EXPECT_NE(again.message.find(target.name()), std::string::npos) << again.message;
}

TEST(Credentials, TargetsAreSeparateEntries) {
    const ScratchTarget a;
    const ScratchTarget b;
    ASSERT_TRUE(write_credential(a.name(), "for a").ok());
    ASSERT_TRUE(write_credential(b.name(), "for b").ok());
    ASSERT_TRUE(remove_credential(a.name()).ok());
    EXPECT_EQ(read_credential(a.name()).status, CredentialStatus::NotFound);
    const CredentialResult kept = read_credential(b.name());
    ASSERT_TRUE(kept.ok()) << kept.message;
    EXPECT_EQ(kept.secret, "for b");
}

struct BadCallCase {
    const char* name;
    std::string target;
    std::size_t secret_bytes;
};

void PrintTo(const BadCallCase& row, std::ostream* out) {
    *out << row.name;
}

class CredentialBadCall : public testing::TestWithParam<BadCallCase> {};

TEST_P(CredentialBadCall, FailsWithInvalidParameterAndStoresNothing) {
    const CredentialResult written = write_credential(GetParam().target, std::string(GetParam().secret_bytes, 'x'));
    EXPECT_EQ(written.status, CredentialStatus::Failed);
    EXPECT_EQ(written.error_code, static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_NE(written.message.find("cannot write the credential"), std::string::npos) << written.message;
    EXPECT_EQ(written.message.find("xxx"), std::string::npos) << "the secret must stay out of messages";
    const CredentialResult read = read_credential(GetParam().target);
    EXPECT_NE(read.status, CredentialStatus::Ok);
}

INSTANTIATE_TEST_SUITE_P(Calls, CredentialBadCall,
                         testing::Values(BadCallCase{"EmptyTarget", "", 3},
                                         BadCallCase{"SecretOneByteTooLong", "Sayquill Tests/too long",
                                                     MAX_CREDENTIAL_BYTES + 1},
                                         BadCallCase{"TargetTooLong", std::string(32768, 'n'), 3}),
                         platform_test::CaseName());

TEST(Credentials, AWriteThatFailsIsNeverNotFound) {
    // Windows takes names up to 32767 characters; Wine's registry-backed store refuses those over 255 with
    // ERROR_NOT_FOUND, which must not read as "no entry".
    const ScratchTarget target(std::string("/").append(300, 'w'));
    const CredentialResult written = write_credential(target.name(), "secret");
    if (!written.ok()) {
        EXPECT_EQ(written.status, CredentialStatus::Failed) << written.message;
    }
}

TEST(Credentials, ReadAndRemoveOfAnEmptyTargetFail) {
    EXPECT_EQ(read_credential("").status, CredentialStatus::Failed);
    EXPECT_EQ(remove_credential("").status, CredentialStatus::Failed);
}

} // namespace
} // namespace sayquill::platform
