// SPDX-License-Identifier: MIT
// Generic credentials of the user in the system's credential store (Windows Credential Manager).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sayquill::platform {

/// How a credential call ended: "not found" is an answer, not a failure.
enum class CredentialStatus { Ok, NotFound, Failed };

/// The outcome of one call. `secret` is filled only by a successful read; `error_code` is the system's code
/// (Win32 GetLastError()) when `status` is not Ok, and `message` then says what failed with the system's text.
struct CredentialResult {
    CredentialStatus status = CredentialStatus::Failed;
    std::string secret;
    std::uint32_t error_code = 0;
    std::string message;

    [[nodiscard]] bool ok() const noexcept { return status == CredentialStatus::Ok; }
};

/// The largest secret the store takes, in bytes of UTF-8: the Windows SDK's CRED_MAX_CREDENTIAL_BLOB_SIZE since
/// Windows 7 (MinGW's header still gives the older 512).
inline constexpr std::size_t MAX_CREDENTIAL_BYTES = std::size_t{5} * 512;

/// Reads the generic credential `target` (UTF-8 name); its secret comes back as the UTF-8 bytes stored by
/// write_credential. NotFound when there is no such entry. Throws only std::bad_alloc. Thread: any.
CredentialResult read_credential(std::string_view target);

/// Creates or replaces the generic credential `target` with `secret_utf8` (stored as its bytes, kept for this
/// user on this machine across log-ons). An empty or too long target or secret fails with the system's
/// "invalid parameter" code and stores nothing. Internal copies of the secret are wiped. Thread: any.
CredentialResult write_credential(std::string_view target, std::string_view secret_utf8);

/// Removes the generic credential `target`; NotFound when there was none. Thread: any.
CredentialResult remove_credential(std::string_view target);

} // namespace sayquill::platform
