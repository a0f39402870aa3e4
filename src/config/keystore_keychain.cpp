// SPDX-License-Identifier: MIT
// The stored secrets in the Secret Service through QtKeychain, its jobs driven synchronously with a deadline.
#include "config/keystore.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <qt6keychain/keychain.h>

namespace sayquill {
namespace {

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

} // namespace

std::optional<QString> SystemKeyStore::read() {
    if (!available_) {
        return std::nullopt;
    }
    if (QCoreApplication::instance() == nullptr) {
        _give_up(QStringLiteral("KeyStoreError: no application object"));
        return std::nullopt;
    }
    auto* job = new QKeychain::ReadPasswordJob(service_);
    job->setKey(entry_.name);
    job->setInsecureFallback(false);
    const Outcome out = run(job, timeout_);
    if (!out.finished) {
        _give_up(QStringLiteral("TimeoutError: no answer within %1 ms").arg(timeout_.count()));
        return std::nullopt;
    }
    if (out.error == QKeychain::EntryNotFound) {
        known_ = QString();
        return QString();
    }
    if (out.error != QKeychain::NoError) {
        _give_up(QStringLiteral("KeyStoreError: %1").arg(out.message));
        return std::nullopt;
    }
    known_ = out.text;
    return out.text;
}

bool SystemKeyStore::_store(const QString& wanted) {
    if (QCoreApplication::instance() == nullptr) {
        _give_up(QStringLiteral("KeyStoreError: no application object"));
        return false;
    }
    QKeychain::Job* job = nullptr;
    if (wanted.isEmpty()) {
        auto* del = new QKeychain::DeletePasswordJob(service_);
        del->setKey(entry_.name);
        job = del;
    } else {
        auto* put = new QKeychain::WritePasswordJob(service_);
        put->setKey(entry_.name);
        put->setTextData(wanted);
        job = put;
    }
    job->setInsecureFallback(false);
    const Outcome out = run(job, timeout_);
    if (!out.finished) {
        _give_up(QStringLiteral("TimeoutError: no answer within %1 ms").arg(timeout_.count()));
        return false;
    }
    if (out.error != QKeychain::NoError && !(wanted.isEmpty() && out.error == QKeychain::EntryNotFound)) {
        _give_up(QStringLiteral("KeyStoreError: %1").arg(out.message));
        return false;
    }
    return true;
}

} // namespace sayquill
