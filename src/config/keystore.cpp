// SPDX-License-Identifier: MIT
// Windows: the Credential Manager through the platform layer. Elsewhere: QtKeychain jobs driven synchronously
// with a deadline.
#include "config/keystore.h"

#ifdef _WIN32
#include "platform/credentials.h"

#include <string>
#include <string_view>
#else
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <qt6keychain/keychain.h>
#endif

namespace sayquill {
namespace {

const QString ENTRY_NAME = QStringLiteral("llm_api_key");

#ifndef _WIN32

struct Outcome {
    bool finished = false;
    QKeychain::Error error = QKeychain::NoError;
    QString message;
    QString text;
};

// Starts the job and waits for it; a job that never answers is left to delete itself if it ever finishes.
Outcome run(QKeychain::Job* job, std::chrono::milliseconds timeout) {
    Outcome out;
    QEventLoop loop;
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&out, &loop](QKeychain::Job* j) {
        out.finished = true;
        out.error = j->error();
        out.message = j->errorString();
        if (auto* r = qobject_cast<QKeychain::ReadPasswordJob*>(j)) {
            out.text = r->textData();
        }
        loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    job->setAutoDelete(true);
    job->start();
    if (!out.finished) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    return out;
}
#endif

} // namespace

SystemKeyStore::SystemKeyStore(QString service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

void SystemKeyStore::give_up(const QString& why) {
    if (!available_) {
        return;
    }
    available_ = false;
    if (log_) {
        log_(QStringLiteral("key store unavailable, the API key is kept for this session only: %1").arg(why));
    }
}

#ifdef _WIN32

// The Credential Manager answers at once and never prompts, so no time-out is needed.
namespace {

std::string target_name(const QString& service) { return (service + QStringLiteral("/") + ENTRY_NAME).toStdString(); }

} // namespace

std::optional<QString> SystemKeyStore::read() {
    if (!available_) {
        return std::nullopt;
    }
    const platform::CredentialResult got = platform::read_credential(target_name(service_));
    if (got.status == platform::CredentialStatus::NotFound) {
        known_ = QString();
        return QString();
    }
    if (!got.ok()) {
        give_up(QStringLiteral("KeyStoreError: %1").arg(QString::fromStdString(got.message)));
        return std::nullopt;
    }
    known_ = QString::fromUtf8(got.secret.data(), static_cast<qsizetype>(got.secret.size()));
    return known_;
}

bool SystemKeyStore::write(const QString& key) {
    const QString wanted = key.trimmed().isEmpty() ? QString() : key;
    if (known_ && *known_ == wanted) {
        return true;
    }
    if (!available_) {
        return false;
    }
    const std::string target = target_name(service_);
    platform::CredentialResult done;
    if (wanted.isEmpty()) {
        done = platform::remove_credential(target);
    } else {
        const QByteArray bytes = wanted.toUtf8();
        done = platform::write_credential(target,
                                          std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    }
    if (!done.ok() && !(wanted.isEmpty() && done.status == platform::CredentialStatus::NotFound)) {
        give_up(QStringLiteral("KeyStoreError: %1").arg(QString::fromStdString(done.message)));
        return false;
    }
    known_ = wanted;
    return true;
}

#else

std::optional<QString> SystemKeyStore::read() {
    if (!available_) {
        return std::nullopt;
    }
    if (QCoreApplication::instance() == nullptr) {
        give_up(QStringLiteral("KeyStoreError: no application object"));
        return std::nullopt;
    }
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(ENTRY_NAME);
    job->setInsecureFallback(false);
    const Outcome out = run(job, timeout_);
    if (!out.finished) {
        give_up(QStringLiteral("TimeoutError: no answer within %1 ms").arg(timeout_.count()));
        return std::nullopt;
    }
    if (out.error == QKeychain::EntryNotFound) {
        known_ = QString();
        return QString();
    }
    if (out.error != QKeychain::NoError) {
        give_up(QStringLiteral("KeyStoreError: %1").arg(out.message));
        return std::nullopt;
    }
    known_ = out.text;
    return out.text;
}

bool SystemKeyStore::write(const QString& key) {
    const QString wanted = key.trimmed().isEmpty() ? QString() : key;
    if (known_ && *known_ == wanted) {
        return true;
    }
    if (!available_) {
        return false;
    }
    if (QCoreApplication::instance() == nullptr) {
        give_up(QStringLiteral("KeyStoreError: no application object"));
        return false;
    }
    QKeychain::Job* job = nullptr;
    if (wanted.isEmpty()) {
        auto* del = new QKeychain::DeletePasswordJob(service_);
        del->setKey(ENTRY_NAME);
        job = del;
    } else {
        auto* put = new QKeychain::WritePasswordJob(service_);
        put->setKey(ENTRY_NAME);
        put->setTextData(wanted);
        job = put;
    }
    job->setInsecureFallback(false);
    const Outcome out = run(job, timeout_);
    if (!out.finished) {
        give_up(QStringLiteral("TimeoutError: no answer within %1 ms").arg(timeout_.count()));
        return false;
    }
    if (out.error != QKeychain::NoError && !(wanted.isEmpty() && out.error == QKeychain::EntryNotFound)) {
        give_up(QStringLiteral("KeyStoreError: %1").arg(out.message));
        return false;
    }
    known_ = wanted;
    return true;
}

#endif

SystemKeyStore& key_store() {
    static SystemKeyStore store(QStringLiteral("Sayquill"));
    return store;
}

} // namespace sayquill
