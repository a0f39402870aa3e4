// SPDX-License-Identifier: MIT
// Generic credentials through CredReadW / CredWriteW / CredDeleteW.
#include "platform/credentials.h"
#include "platform/win32/text_win32.h"

#include <vector>

// clang-format off
#include <windows.h>
#include <wincred.h>
// clang-format on

namespace sayquill::platform {
namespace {

// CRED_MAX_GENERIC_TARGET_NAME_LENGTH, in UTF-16 units.
constexpr std::size_t MAX_TARGET_UNITS = 32767;

// Only a read or a removal can find no entry; a write that answers ERROR_NOT_FOUND (Wine does for target names
// over 255 characters) has failed.
CredentialResult failure(DWORD code, const std::string& what, bool can_be_missing) {
    CredentialResult r;
    r.status = can_be_missing && code == ERROR_NOT_FOUND ? CredentialStatus::NotFound : CredentialStatus::Failed;
    r.error_code = code;
    r.message = what + ": " + win32_error_text(code);
    return r;
}

CredentialResult success() {
    CredentialResult r;
    r.status = CredentialStatus::Ok;
    return r;
}

// Empty or over-long names are refused here: the system's answer to them differs between versions.
bool valid_target(const std::wstring& target) {
    return !target.empty() && target.size() <= MAX_TARGET_UNITS;
}

/// Frees what CredReadW returned, wiping the secret first.
class CredentialBuffer final {
  public:
    CredentialBuffer() = default;
    CredentialBuffer(const CredentialBuffer&) = delete;
    CredentialBuffer& operator=(const CredentialBuffer&) = delete;
    ~CredentialBuffer() {
        if (cred_ != nullptr) {
            if (cred_->CredentialBlob != nullptr) {
                SecureZeroMemory(cred_->CredentialBlob, cred_->CredentialBlobSize);
            }
            CredFree(cred_);
        }
    }
    PCREDENTIALW* out() noexcept { return &cred_; }
    [[nodiscard]] const CREDENTIALW* get() const noexcept { return cred_; }

  private:
    PCREDENTIALW cred_ = nullptr;
};

} // namespace

CredentialResult read_credential(std::string_view target) {
    const std::wstring name = to_utf16(target);
    const std::string what = "cannot read the credential \"" + std::string(target) + "\"";
    if (!valid_target(name)) {
        return failure(ERROR_INVALID_PARAMETER, what, false);
    }
    CredentialBuffer cred;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, cred.out())) {
        const DWORD code = GetLastError();
        return failure(code, what, true);
    }
    CredentialResult r = success();
    const CREDENTIALW* c = cred.get();
    if (c->CredentialBlobSize > 0 && c->CredentialBlob != nullptr) {
        r.secret.assign(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
    }
    return r;
}

CredentialResult write_credential(std::string_view target, std::string_view secret_utf8) {
    const std::wstring name = to_utf16(target);
    const std::string what = "cannot write the credential \"" + std::string(target) + "\"";
    if (!valid_target(name) || secret_utf8.size() > MAX_CREDENTIAL_BYTES) {
        return failure(ERROR_INVALID_PARAMETER, what, false);
    }
    // CredentialBlob is not const; the copy is wiped on every way out.
    std::vector<BYTE> blob(secret_utf8.begin(), secret_utf8.end());
    struct Wipe {
        std::vector<BYTE>& bytes;
        ~Wipe() {
            if (!bytes.empty()) {
                SecureZeroMemory(bytes.data(), bytes.size());
            }
        }
    } wipe{blob};

    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = const_cast<LPWSTR>(name.c_str());
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    if (!CredWriteW(&cred, 0)) {
        const DWORD code = GetLastError();
        return failure(code, what, false);
    }
    return success();
}

CredentialResult remove_credential(std::string_view target) {
    const std::wstring name = to_utf16(target);
    const std::string what = "cannot remove the credential \"" + std::string(target) + "\"";
    if (!valid_target(name)) {
        return failure(ERROR_INVALID_PARAMETER, what, false);
    }
    if (!CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
        const DWORD code = GetLastError();
        return failure(code, what, true);
    }
    return success();
}

} // namespace sayquill::platform
