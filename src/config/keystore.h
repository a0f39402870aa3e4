// SPDX-License-Identifier: MIT
// The API key's home on disk: the platform's per-user credential store, used synchronously.
#pragma once

#include "core/log_fn.h"

#include <QString>
#include <chrono>
#include <optional>

namespace sayquill {

/// The key's entry in the store, under the store's service name.
inline const QString KEY_ENTRY_NAME = QStringLiteral("llm_api_key");

/// One secret's entry in the store, and what it is in the log's words.
struct KeyEntry {
    QString name;
    QString what;
};
inline const KeyEntry API_KEY_ENTRY{KEY_ENTRY_NAME, QStringLiteral("the API key")};
/// The RemoteDesktop portal's restore token: whoever holds it types without the user's consent.
inline const KeyEntry REMOTE_DESKTOP_TOKEN_ENTRY{QStringLiteral("remote_desktop_token"),
                                                 QStringLiteral("the desktop's consent to typing")};

/// Holds one secret (the language-model API key, or the desktop's consent to typing) outside the settings file.
/// Thread: GUI (it runs a short local event loop while the store answers).
class KeyStore {
  public:
    KeyStore() = default;
    KeyStore(const KeyStore&) = delete;
    KeyStore& operator=(const KeyStore&) = delete;
    virtual ~KeyStore() = default;

    /// The stored key; "" when there is none; absent when the store cannot be used.
    virtual std::optional<QString> read() = 0;
    /// Stores `key`, or removes the entry when `key` is blank. False when the store cannot be used.
    virtual bool write(const QString& key) = 0;
};

/// The credential store of the platform, never with a plain-text fallback: on Windows the Credential Manager
/// (generic credential "<service>/<entry>", the secret as UTF-8 bytes), elsewhere the Secret Service through
/// QtKeychain. QtKeychain calls have a time-out, since a store that wants to show a prompt never answers (the
/// Credential Manager answers at once and ignores it); after a time-out or an error other than "no such entry"
/// the store counts as unavailable for the rest of the session and one log line says so (never the key).
class SystemKeyStore final : public KeyStore {
  public:
    explicit SystemKeyStore(QString service, std::chrono::milliseconds timeout = std::chrono::seconds(4),
                            KeyEntry entry = API_KEY_ENTRY);

    /// Where the "store unavailable" line goes.
    void set_log(LogFn log) { log_ = std::move(log); }
    [[nodiscard]] bool available() const { return available_; }

    std::optional<QString> read() override;
    bool write(const QString& key) override;

  private:
    void _give_up(const QString& why);
    /// The backend's part of write(): puts `wanted` in the store, or removes the entry when it is empty (an entry
    /// already missing is fine). False, after _give_up(), when the store fails.
    bool _store(const QString& wanted);

    QString service_;
    KeyEntry entry_;
    [[maybe_unused]] std::chrono::milliseconds timeout_; // unused where the store never prompts (Windows)
    LogFn log_;
    bool available_ = true;
    // What the store is known to hold, so that saving unchanged settings does not touch it.
    std::optional<QString> known_;
};

/// The application's store (service "Sayquill", entry "llm_api_key").
SystemKeyStore& key_store();
/// The same store's entry of the RemoteDesktop portal's restore token (service "Sayquill").
SystemKeyStore& remote_desktop_token_store();

} // namespace sayquill
