// SPDX-License-Identifier: MIT
// The download of a model into the models folder: resumable, checked, one process at a time.
#include "platform/paths.h"
#include "speech/models.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <array>
#include <mutex>
#include <utility>

namespace sayquill::models {
namespace {

constexpr const char* MODEL_BASE_URL = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";
// whisper.cpp's scripts/upload-parakeet.py publishes its Parakeet conversions in a folder of their own.
constexpr const char* PARAKEET_BASE_URL = "https://huggingface.co/ggml-org/parakeet-GGUF/resolve/main";

// SHA-1 of the files whisper.cpp 1.9.1's models/README.md lists; it gives none for the q8_0 files.
constexpr std::array<std::pair<const char*, const char*>, 7> KNOWN_SHA1{{
    {"ggml-tiny.bin", "bd577a113a864445d4c299885e0cb97d4ba92b5f"},
    {"ggml-base.bin", "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
    {"ggml-medium.bin", "fd9727b6e1217c2f614f9b698455c4ffd82463b4"},
    {"ggml-large-v2.bin", "0f4c8e34f21cf1a914c59d8b3ce882345ad349d6"},
    {"ggml-large-v3.bin", "ad82bf6a9043ceed055076d0fd39f5f186ff8062"},
    {"ggml-large-v3-turbo.bin", "4af2b29d7ec73d781377bfd1758ca957a807e941"},
}};

constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};
// Another process may be fetching the same multi-gigabyte file; waiting longer than this means it is stuck.
constexpr std::chrono::hours LOCK_WAIT{2};

QString q(const std::filesystem::path& p) {
    return QString::fromStdWString(p.wstring());
}

std::string file_sha1(const std::filesystem::path& p) {
    QFile f(q(p));
    if (!f.open(QIODevice::ReadOnly)) {
        throw ModelStoreError("cannot read " + p.string() + ": " + f.errorString().toStdString());
    }
    QCryptographicHash h(QCryptographicHash::Sha1);
    h.addData(&f);
    return h.result().toHex().toStdString();
}

// Where whisper.cpp's table gives the SHA-1 of `file`, a part that does not have it is deleted (ChecksumError).
void check_known_sha1(const std::filesystem::path& part, const std::string& file) {
    const auto known =
        std::find_if(KNOWN_SHA1.begin(), KNOWN_SHA1.end(), [&](const auto& k) { return file == k.first; });
    if (known == KNOWN_SHA1.end()) {
        return;
    }
    const std::string got = file_sha1(part);
    if (got != known->second) {
        std::error_code ec;
        std::filesystem::remove(part, ec);
        throw ChecksumError("checksum mismatch for " + file + ": expected SHA-1 " + known->second + ", got " + got);
    }
}

enum class Outcome { Done, RangeRefused };

// The bytes an earlier transfer left in the part, to be resumed from; 0 when there is none.
qint64 bytes_in_part(const std::filesystem::path& part) {
    std::error_code ec;
    return std::filesystem::exists(part, ec) ? static_cast<qint64>(std::filesystem::file_size(part, ec)) : 0;
}

// One transfer into a ".part" file: what its handlers see, on the calling thread.
struct PartTransfer {
    explicit PartTransfer(const std::filesystem::path& file) : part(file), have(bytes_in_part(file)), out(q(file)) {}

    std::filesystem::path part;
    qint64 have = 0; // asked for as a range when not 0
    QFile out;
    bool is_opened = false;
    bool is_stalled = false;
    std::string write_error;
    qint64 total = -1;
    qint64 done = 0;
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now() - PROGRESS_INTERVAL;
    // The answer, read once the transfer has finished.
    int status = 0;
    QNetworkReply::NetworkError net_error = QNetworkReply::NoError;
    QString error_text;
};

// Opens the part for the first data of a 200 or 206 answer: appended to when the server resumes at `have`, else
// written afresh. False when the data is not for the part (another status, judged when finished) or the part
// cannot be opened (then the transfer is aborted).
bool open_part(PartTransfer& t, QNetworkReply& reply) {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 && status != 206) {
        return false;
    }
    const bool is_resumed = status == 206 && t.have > 0;
    if (!t.out.open(is_resumed ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate))) {
        t.write_error = "cannot write " + t.part.string() + ": " + t.out.errorString().toStdString();
        reply.abort();
        return false;
    }
    t.is_opened = true;
    t.done = is_resumed ? t.have : 0;
    const qint64 length = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong();
    t.total = length > 0 ? t.done + length : -1;
    return true;
}

// Appends what has arrived to the part and reports progress a few times a second.
void take_data(PartTransfer& t, QNetworkReply& reply, const Progress& progress) {
    if (!t.is_opened && !open_part(t, reply)) {
        return;
    }
    const QByteArray chunk = reply.readAll();
    if (t.out.write(chunk) != chunk.size()) {
        t.write_error = "cannot write " + t.part.string() + ": " + t.out.errorString().toStdString();
        reply.abort();
        return;
    }
    t.done += chunk.size();
    const auto now = std::chrono::steady_clock::now();
    if (progress && now - t.last_report >= PROGRESS_INTERVAL) {
        t.last_report = now;
        progress(t.done, t.total);
    }
}

// What a finished transfer came to; a refused range is for the caller to start again, every other failure throws.
Outcome judge(const PartTransfer& t, const QUrl& url, const Progress& progress,
              std::chrono::milliseconds stall_timeout) {
    if (!t.write_error.empty()) {
        throw ModelStoreError(t.write_error);
    }
    const std::string from = url.toString().toStdString();
    if (t.is_stalled) {
        throw DownloadError("the transfer from " + from + " stalled: no data for " +
                            std::to_string(stall_timeout.count()) + " ms");
    }
    if (t.status == 416 && t.have > 0) {
        return Outcome::RangeRefused;
    }
    if (t.status >= 400) {
        throw DownloadError("HTTP " + std::to_string(t.status) + " for " + from);
    }
    if (t.net_error != QNetworkReply::NoError) {
        throw DownloadError("cannot download " + from + ": " + t.error_text.toStdString());
    }
    std::error_code ec;
    const auto size = static_cast<qint64>(std::filesystem::file_size(t.part, ec));
    if (ec || (t.total >= 0 && size != t.total)) {
        throw DownloadError("the transfer from " + from + " was cut short: " + std::to_string(size) + " of " +
                            std::to_string(t.total) + " bytes");
    }
    if (progress) {
        progress(size, size);
    }
    return Outcome::Done;
}

// One transfer into `part`, appending when the server honours the range.
Outcome transfer(const QUrl& url, const std::filesystem::path& part, const Progress& progress,
                 std::chrono::milliseconds stall_timeout) {
    PartTransfer t(part);
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (t.have > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(t.have) + "-");
    }
    QNetworkReply* reply = nam.get(request);
    QEventLoop loop;
    QTimer stall;
    stall.setSingleShot(true);
    stall.setInterval(stall_timeout);
    QObject::connect(&stall, &QTimer::timeout, &loop, [&] {
        t.is_stalled = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        stall.start();
        take_data(t, *reply, progress);
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    stall.start();
    loop.exec();
    stall.stop();
    t.out.close();

    t.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    t.net_error = reply->error();
    t.error_text = reply->errorString();
    reply->deleteLater();
    return judge(t, url, progress, stall_timeout);
}

} // namespace

bool is_present(const std::string& name) {
    std::error_code ec;
    return is_given_by_path(name) || std::filesystem::is_regular_file(models_dir() / file_name(name), ec);
}

std::filesystem::path fetch(const std::string& name, const Progress& progress,
                            std::chrono::milliseconds stall_timeout) {
    // A store file already in place is found just below.
    if (is_given_by_path(name) || looks_like_path(name)) {
        return resolve(name);
    }
    const std::string file = file_name(name);
    const auto dir = models_dir();
    auto target = dir / file;
    std::error_code ec;
    if (std::filesystem::is_regular_file(target, ec)) {
        return target;
    }
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        throw ModelStoreError("cannot create the models folder " + dir.string() + ": " + ec.message());
    }
    QLockFile lock(q(dir / (file + ".lock")));
    // Only a dead owner makes the lock stale: Qt's default of 30 s would let a second process break in while the
    // first is still fetching a large model.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_WAIT))) {
        throw ModelStoreError("another process has been fetching " + file + " for too long");
    }
    if (std::filesystem::is_regular_file(target, ec)) {
        return target; // the other process finished it
    }
    static std::once_flag proxy_once;
    std::call_once(proxy_once, [] { QNetworkProxyFactory::setUseSystemConfiguration(true); });

    const auto base = platform::environment("SAYQUILL_MODEL_URL");
    const QString root = QString::fromStdString(
        base && !base->empty() ? *base : (family_of(name) == Family::Parakeet ? PARAKEET_BASE_URL : MODEL_BASE_URL));
    const QUrl url(root + (root.endsWith(u'/') ? QString() : QStringLiteral("/")) + QString::fromStdString(file));
    const auto part = dir / (file + ".part");
    if (transfer(url, part, progress, stall_timeout) == Outcome::RangeRefused) {
        // The part is not a prefix the server knows (a newer file upstream, or already whole): start again.
        std::filesystem::remove(part, ec);
        (void)transfer(url, part, progress, stall_timeout);
    }
    check_known_sha1(part, file);
    try {
        check_model_file(part);
    } catch (const DamagedModelError&) {
        std::filesystem::remove(part, ec);
        throw;
    }
    std::filesystem::rename(part, target, ec);
    if (ec) {
        throw ModelStoreError("cannot move " + part.string() + " into place: " + ec.message());
    }
    return target;
}

} // namespace sayquill::models
