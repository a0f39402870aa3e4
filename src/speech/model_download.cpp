// SPDX-License-Identifier: MIT
// The download of a model into the models folder: resumable, checked, one process at a time.
#include "core/fs_path.h"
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
#include <exception>
#include <mutex>
#include <system_error>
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
// A folder with less free space than this holds no model (the smallest published file is tens of megabytes), so
// a failure to create a small file there is a full disk whatever else the OS would call it.
constexpr std::int64_t NO_ROOM_BYTES = std::int64_t{1} << 20;

QString q(const std::filesystem::path& p) {
    return QString::fromStdWString(p.wstring());
}

// The bytes this process may still write in `dir`; -1 when the system does not say.
std::int64_t free_bytes(const std::filesystem::path& dir) {
    std::error_code ec;
    const auto info = std::filesystem::space(dir, ec);
    return ec ? -1 : static_cast<std::int64_t>(info.available);
}

NoSpaceError no_space(const std::filesystem::path& dir, const std::string& file, std::int64_t needed, bool is_exact,
                      const std::string& cause) {
    std::string message = "not enough space for " + file + " in " + to_utf8_text(dir);
    if (needed > 0) {
        message += std::string(is_exact ? ": it takes " : ": it takes more than ") + std::to_string(needed) + " bytes";
    }
    message += ", " + std::to_string(std::max<std::int64_t>(free_bytes(dir), 0)) + " are free";
    if (!cause.empty()) {
        message += " (" + cause + ")";
    }
    return {message, needed, is_exact};
}

// A failure to create something in the models folder, by its OS cause: a read-only file system or a permission
// is the folder's own failure, no space is a full disk.
std::exception_ptr folder_error(const std::filesystem::path& dir, const std::string& file, const std::string& what,
                                const std::error_code& ec) {
    if (ec == std::errc::read_only_file_system || ec == std::errc::permission_denied ||
        ec == std::errc::operation_not_permitted) {
        return std::make_exception_ptr(FolderNotWritableError(
            "the models folder " + to_utf8_text(dir) + " cannot be written: " + ec.message(), dir));
    }
    const std::string told = what + (ec ? ": " + ec.message() : std::string());
    const std::int64_t free = free_bytes(dir);
    if (ec == std::errc::no_space_on_device || (free >= 0 && free < NO_ROOM_BYTES)) {
        return std::make_exception_ptr(no_space(dir, file, 0, false, told));
    }
    return std::make_exception_ptr(ModelStoreError(told));
}

// QLockFile reports only that it could not create its file. Creating a folder beside it gives the OS's reason.
std::error_code why_not_writable(const std::filesystem::path& dir, const std::string& file) {
    const auto probe = dir / (file + ".write-test");
    std::error_code ec;
    if (std::filesystem::create_directory(probe, ec)) {
        std::filesystem::remove(probe, ec);
        return {};
    }
    return ec;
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

    [[nodiscard]] std::filesystem::path dir() const { return part.parent_path(); }
    [[nodiscard]] std::string file() const { return part.stem().string(); }

    std::filesystem::path part;
    qint64 have = 0; // asked for as a range when not 0
    QFile out;
    bool is_opened = false;
    bool is_stalled = false;
    std::exception_ptr failure; // of the folder, found by a handler; it aborted the transfer
    qint64 total = -1;
    qint64 done = 0;
    std::chrono::steady_clock::time_point last_report = std::chrono::steady_clock::now() - PROGRESS_INTERVAL;
    // The answer, read once the transfer has finished.
    int status = 0;
    QNetworkReply::NetworkError net_error = QNetworkReply::NoError;
    QString error_text;
};

// Ends the transfer for a failure of the folder: the part goes, since resuming it would only fill the disk again.
void give_up(PartTransfer& t, QNetworkReply& reply, std::exception_ptr failure) {
    t.failure = std::move(failure);
    t.out.close();
    std::error_code ec;
    std::filesystem::remove(t.part, ec);
    reply.abort();
}

// Opens the part for the first data of a 200 or 206 answer: appended to when the server resumes at `have`, else
// written afresh. Where the length is announced, a file that would not fit is refused before a byte is written.
// False when the data is not for the part (another status, judged when finished) or the part cannot be taken
// (then the transfer is aborted).
bool open_part(PartTransfer& t, QNetworkReply& reply) {
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 && status != 206) {
        return false;
    }
    const bool is_resumed = status == 206 && t.have > 0;
    t.done = is_resumed ? t.have : 0;
    const qint64 length = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong();
    t.total = length > 0 ? t.done + length : -1;
    // A fresh start truncates the part, which frees what it held.
    const std::int64_t free = free_bytes(t.dir());
    if (length > 0 && free >= 0 && length > free + (is_resumed ? 0 : t.have)) {
        give_up(t, reply, std::make_exception_ptr(no_space(t.dir(), t.file(), t.total, true, {})));
        return false;
    }
    // Unbuffered: a write that fails says so at once, with the OS's reason, not later from a flush nobody checks.
    const auto mode =
        QIODevice::Unbuffered | (is_resumed ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate));
    if (!t.out.open(mode)) {
        const std::string what = "cannot write " + t.part.string() + ": " + t.out.errorString().toStdString();
        give_up(t, reply, folder_error(t.dir(), t.file(), what, why_not_writable(t.dir(), t.file())));
        return false;
    }
    t.is_opened = true;
    return true;
}

// Writes all of `chunk` to the part; on failure gives up with NoSpaceError when the disk is full (Qt's
// ResourceError is ENOSPC on POSIX; on Windows, ERROR_DISK_FULL is a plain write error, so the free space
// decides), else with ModelStoreError.
bool write_chunk(PartTransfer& t, QNetworkReply& reply, const QByteArray& chunk) {
    qint64 written = 0;
    while (written < chunk.size()) {
        // A partial write reports no error; the next one does.
        const qint64 n = t.out.write(chunk.constData() + written, chunk.size() - written);
        if (n <= 0) {
            break;
        }
        written += n;
    }
    if (written == chunk.size()) {
        return true;
    }
    const std::string cause = t.out.errorString().toStdString();
    const std::int64_t free = free_bytes(t.dir());
    if (t.out.error() == QFileDevice::ResourceError || (free >= 0 && free < chunk.size() - written)) {
        const bool is_exact = t.total >= 0;
        give_up(t, reply,
                std::make_exception_ptr(
                    no_space(t.dir(), t.file(), is_exact ? t.total : t.done + chunk.size(), is_exact, cause)));
    } else {
        give_up(t, reply, std::make_exception_ptr(ModelStoreError("cannot write " + t.part.string() + ": " + cause)));
    }
    return false;
}

// Appends what has arrived to the part and reports progress a few times a second.
void take_data(PartTransfer& t, QNetworkReply& reply, const Progress& progress) {
    if (t.failure || (!t.is_opened && !open_part(t, reply))) {
        return;
    }
    const QByteArray chunk = reply.readAll();
    if (!write_chunk(t, reply, chunk)) {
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
    if (t.failure) {
        std::rethrow_exception(t.failure);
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
        std::rethrow_exception(folder_error(dir, file, "cannot create the models folder " + to_utf8_text(dir), ec));
    }
    const auto lock_path = dir / (file + ".lock");
    QLockFile lock(q(lock_path));
    // Only a dead owner makes the lock stale: Qt's default of 30 s would let a second process break in while the
    // first is still fetching a large model.
    lock.setStaleLockTime(0);
    if (!lock.tryLock(std::chrono::duration_cast<std::chrono::milliseconds>(LOCK_WAIT))) {
        if (lock.error() == QLockFile::LockFailedError) {
            throw ModelStoreError("another process has been fetching " + file + " for too long");
        }
        // No file could be made: Qt gives up at once and says only "permission" or "unknown".
        std::rethrow_exception(folder_error(dir, file, "cannot create the lock file " + to_utf8_text(lock_path),
                                            why_not_writable(dir, file)));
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
