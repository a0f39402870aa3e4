// SPDX-License-Identifier: MIT
// The stored secrets in the Windows Credential Manager, through the platform layer.
#include "config/keystore.h"
#include "platform/credentials.h"

#include <string>
#include <string_view>

namespace sayquill {

// The Credential Manager answers at once and never prompts, so no time-out is needed.
namespace {

std::string target_name(const QString& service, const QString& entry) {
    return (service + QStringLiteral("/") + entry).toStdString();
}

} // namespace

std::optional<QString> SystemKeyStore::read() {
    if (!available_) {
        return std::nullopt;
    }
    const platform::CredentialResult got = platform::read_credential(target_name(service_, entry_.name));
    if (got.status == platform::CredentialStatus::NotFound) {
        known_ = QString();
        return QString();
    }
    if (!got.ok()) {
        _give_up(QStringLiteral("KeyStoreError: %1").arg(QString::fromStdString(got.message)));
        return std::nullopt;
    }
    known_ = QString::fromUtf8(got.secret.data(), static_cast<qsizetype>(got.secret.size()));
    return known_;
}

bool SystemKeyStore::_store(const QString& wanted) {
    const std::string target = target_name(service_, entry_.name);
    platform::CredentialResult done;
    if (wanted.isEmpty()) {
        done = platform::remove_credential(target);
    } else {
        const QByteArray bytes = wanted.toUtf8();
        done = platform::write_credential(target,
                                          std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    if (!done.ok() && !(wanted.isEmpty() && done.status == platform::CredentialStatus::NotFound)) {
        _give_up(QStringLiteral("KeyStoreError: %1").arg(QString::fromStdString(done.message)));
        return false;
    }
    return true;
}

} // namespace sayquill
