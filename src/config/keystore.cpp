// SPDX-License-Identifier: MIT
// What the credential stores share: the one "unavailable" line, the skipping of unchanged keys and the
// application's store. The store itself is
// keystore_win32.cpp (Windows) or keystore_keychain.cpp (elsewhere), picked by CMake.
#include "config/keystore.h"

namespace sayquill {
SystemKeyStore::SystemKeyStore(QString service, std::chrono::milliseconds timeout, KeyEntry entry)
    : service_(std::move(service)), entry_(std::move(entry)), timeout_(timeout) {}

void SystemKeyStore::_give_up(const QString& why) {
    if (!available_) {
        return;
    }
    available_ = false;
    if (log_) {
        log_(QStringLiteral("key store unavailable, %1 is kept for this session only: %2").arg(entry_.what, why));
    }
}

bool SystemKeyStore::write(const QString& key) {
    const QString wanted = key.trimmed().isEmpty() ? QString() : key;
    if (known_ && *known_ == wanted) {
        return true;
    }
    if (!available_ || !_store(wanted)) {
        return false;
    }
    known_ = wanted;
    return true;
}

SystemKeyStore& key_store() {
    static SystemKeyStore store(QStringLiteral("Sayquill"));
    return store;
}

SystemKeyStore& remote_desktop_token_store() {
    static SystemKeyStore store(QStringLiteral("Sayquill"), std::chrono::seconds(4), REMOTE_DESKTOP_TOKEN_ENTRY);
    return store;
}

} // namespace sayquill
