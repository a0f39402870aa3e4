// SPDX-License-Identifier: MIT
// Model names and the models folder.
#include "speech/models.h"

#include "core/fs_path.h"
#include "platform/paths.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <ggml.h>
#include <utility>

namespace sayquill::models {
namespace {

// From whisper.cpp 1.9.1's models/download-ggml-model.sh: the sizes it publishes a q8_0 file for.
constexpr std::array<std::pair<const char*, const char*>, 7> Q8_FILES{{
    {"tiny", "tiny-q8_0"},
    {"base", "base-q8_0"},
    {"small", "small-q8_0"},
    {"medium", "medium-q8_0"},
    {"large-v2", "large-v2-q8_0"},
    {"large-v3-turbo", "large-v3-turbo-q8_0"},
    // whisper.cpp's scripts/upload-parakeet.py: the names of its published Parakeet conversions.
    {PARAKEET_V3, "parakeet-tdt-0.6b-v3-q8_0"},
}};

// No model name holds a path separator or a drive; such a name is a file the user meant, not one to download.
bool looks_like_path(const std::string& name) {
    return name.find_first_of("/\\:") != std::string::npos;
}

std::filesystem::path existing(const std::filesystem::path& p, const std::string& what) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) {
        throw ModelStoreError(what + " is not on this machine: " + p.string() + " is missing");
    }
    return p;
}

} // namespace

std::filesystem::path models_dir() {
    if (auto d = platform::environment("SAYQUILL_MODELS_DIR"); d && !d->empty()) {
        return from_utf8_path(*d);
    }
    return platform::cache_base_dir() / "Sayquill" / "models";
}

std::string file_name(const std::string& name) {
    for (const auto& [size, file] : Q8_FILES) {
        if (name == size) {
            return std::string("ggml-") + file + ".bin";
        }
    }
    return "ggml-" + name + ".bin";
}

std::filesystem::path resolve(const std::string& name) {
    if (is_given_by_path(name)) {
        return from_utf8_path(name);
    }
    if (looks_like_path(name)) {
        return existing(from_utf8_path(name), "the model file");
    }
    return existing(models_dir() / file_name(name), "model " + name);
}

namespace {

// The walk over a model file's records; every field read is checked against the file's size.
class ModelReader {
  public:
    explicit ModelReader(const std::filesystem::path& file) : file_(file), in_(file, std::ios::binary) {
        std::error_code ec;
        size_ = std::filesystem::file_size(file, ec);
        if (!in_ || ec) {
            throw ModelStoreError("cannot read the model file " + file.string());
        }
    }
    [[noreturn]] void damaged(const std::string& why) const {
        throw DamagedModelError("the model file " + file_.string() + " is damaged: " + why);
    }
    [[nodiscard]] std::uint64_t left() const { return size_ - at_; }
    std::int32_t i32(const char* what) {
        std::uint32_t v = 0;
        read(&v, 4, what);
        return static_cast<std::int32_t>(v);
    }
    void read(void* out, std::uint64_t n, const char* what) {
        if (n > left()) {
            damaged(std::string("it ends inside ") + what + " (it is " + std::to_string(size_) + " bytes)");
        }
        in_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
        at_ += n;
    }
    void skip(std::uint64_t n, const std::string& what) {
        if (n > left()) {
            damaged("it ends inside " + what + ": " + std::to_string(left()) + " of its " + std::to_string(n) +
                    " bytes are there");
        }
        at_ += n;
        in_.seekg(static_cast<std::streamoff>(at_));
    }

  private:
    std::filesystem::path file_;
    std::ifstream in_;
    std::uint64_t size_ = 0;
    std::uint64_t at_ = 0;
};

} // namespace

namespace {
void check_parakeet_file(const std::filesystem::path& file);
} // namespace

namespace {

// The vocabulary and the tensor records, as both families store them: every record's header must be possible
// and its data whole. Returns how many tensors the file holds.
int skip_vocabulary_and_tensors(ModelReader& r) {
    const std::int32_t n_vocab = r.i32("the vocabulary");
    for (std::int32_t i = 0; i < n_vocab; ++i) {
        r.skip(static_cast<std::uint32_t>(r.i32("the vocabulary")), "the vocabulary");
    }
    int tensors = 0;
    while (r.left() > 0) {
        const std::int32_t n_dims = r.i32("a tensor's header");
        const std::int32_t name_bytes = r.i32("a tensor's header");
        const std::int32_t type = r.i32("a tensor's header");
        if (n_dims < 1 || n_dims > 4 || name_bytes < 0 || name_bytes > 4096 || type < 0 || type >= GGML_TYPE_COUNT ||
            ggml_blck_size(static_cast<ggml_type>(type)) <= 0) {
            r.damaged("tensor record " + std::to_string(tensors + 1) + " has an impossible header");
        }
        std::uint64_t elements = 1;
        for (std::int32_t d = 0; d < n_dims; ++d) {
            const std::int32_t extent = r.i32("a tensor's header");
            if (extent < 0 || extent > (1 << 24)) {
                r.damaged("tensor record " + std::to_string(tensors + 1) + " has an impossible shape");
            }
            elements *= static_cast<std::uint64_t>(extent);
            if (elements > (std::uint64_t{1} << 40)) {
                r.damaged("tensor record " + std::to_string(tensors + 1) + " has an impossible shape");
            }
        }
        std::string name(static_cast<std::size_t>(name_bytes), '\0');
        r.read(name.data(), name.size(), "a tensor's name");
        const auto type_size = static_cast<std::uint64_t>(ggml_type_size(static_cast<ggml_type>(type)));
        const auto block = static_cast<std::uint64_t>(ggml_blck_size(static_cast<ggml_type>(type)));
        r.skip(elements * type_size / block, "tensor '" + name + "'");
        ++tensors;
    }
    return tensors;
}

} // namespace

void check_model_file(const std::filesystem::path& file) {
    if (family_of_file(file) == Family::Parakeet) {
        check_parakeet_file(file);
        return;
    }
    ModelReader r(file);
    constexpr std::uint32_t GGML_MAGIC = 0x67676d6c;
    if (static_cast<std::uint32_t>(r.i32("the header")) != GGML_MAGIC) {
        r.damaged("it is not a whisper.cpp model (no ggml signature at its start)");
    }
    for (int i = 0; i < 11; ++i) {
        (void)r.i32("the header");
    }
    const std::int32_t n_mel = r.i32("the header");
    const std::int32_t n_fft = r.i32("the header");
    if (n_mel < 0 || n_fft < 0) {
        r.damaged("its mel filter table has a negative size");
    }
    r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_fft) * 4, "the mel filter table");
    const int tensors = skip_vocabulary_and_tensors(r);
    if (tensors == 0) {
        r.damaged("it holds no weights (it ends after its vocabulary)");
    }
}

namespace {

// Header values of a Parakeet file, in the order the parakeet library reads them.
constexpr int PARAKEET_HEADER_VALUES = 15;
constexpr int P_AUDIO_LAYERS = 4;
constexpr int P_MELS = 5;
constexpr int P_FFT = 7;
constexpr int P_PRED_LAYERS = 12;
constexpr int P_TDT_DURATIONS = 13;

void check_parakeet_file(const std::filesystem::path& file) {
    ModelReader r(file);
    (void)r.i32("the header");
    std::array<std::int32_t, PARAKEET_HEADER_VALUES> h{};
    for (auto& v : h) {
        v = r.i32("the header");
    }
    if (h[P_AUDIO_LAYERS] < 1 || h[P_AUDIO_LAYERS] > 1000 || h[P_PRED_LAYERS] < 1 || h[P_PRED_LAYERS] > 1000 ||
        h[P_TDT_DURATIONS] < 0 || h[P_TDT_DURATIONS] > 1000) {
        r.damaged("its header has impossible layer counts");
    }
    const std::int32_t n_mel = r.i32("the header");
    const std::int32_t n_freqs = r.i32("the header");
    if (n_mel < 0 || n_freqs < 0) {
        r.damaged("its mel filter table has a negative size");
    }
    r.skip(static_cast<std::uint64_t>(n_mel) * static_cast<std::uint64_t>(n_freqs) * 4, "the mel filter table");
    const std::int32_t n_window = r.i32("the window");
    if (n_window < 0) {
        r.damaged("its window has a negative size");
    }
    r.skip(static_cast<std::uint64_t>(n_window) * 4, "the window");
    r.skip(static_cast<std::uint64_t>(h[P_TDT_DURATIONS]) * 4, "the durations");
    const int tensors = skip_vocabulary_and_tensors(r);
    // The library's own count: the subsampling (12), each conformer layer (29), the prediction network's
    // embedding and 3 per LSTM layer, and the joint network (6). It takes a file without tensors for an empty
    // test model and would decode nothing.
    const int expected = 12 + 29 * h[P_AUDIO_LAYERS] + 1 + 3 * h[P_PRED_LAYERS] + 6;
    if (tensors == 0) {
        r.damaged("it holds no weights (it ends after its vocabulary)");
    }
    if (tensors != expected) {
        r.damaged("it holds " + std::to_string(tensors) + " of the " + std::to_string(expected) +
                  " tensors its header implies");
    }
}

} // namespace

Family family_of_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw ModelStoreError("cannot read the model file " + file.string());
    }
    // magic, 15 header values, then the mel table's rows (= the header's mel count) and columns (n_fft / 2 + 1).
    std::array<std::int32_t, 1 + PARAKEET_HEADER_VALUES + 2> v{};
    if (!in.read(reinterpret_cast<char*>(v.data()), sizeof(v))) {
        return Family::Whisper;
    }
    const std::int32_t mels = v[1 + P_MELS];
    const std::int32_t fft = v[1 + P_FFT];
    return mels > 0 && fft > 0 && v[1 + PARAKEET_HEADER_VALUES] == mels && v[2 + PARAKEET_HEADER_VALUES] == fft / 2 + 1
               ? Family::Parakeet
               : Family::Whisper;
}

Family family_of(const std::string& name) {
    if (name == PARAKEET_V3) {
        return Family::Parakeet;
    }
    try {
        if (is_given_by_path(name)) {
            return family_of_file(from_utf8_path(name));
        }
    } catch (const std::exception&) {
        // unreadable: the load reports it
    }
    return Family::Whisper;
}

bool is_given_by_path(const std::string& name) {
    std::error_code ec;
    return !name.empty() && std::filesystem::is_regular_file(from_utf8_path(name), ec);
}

std::filesystem::path resolve_vad() {
    const auto file = platform::executable_path().parent_path() / VAD_FILE_NAME;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
        throw ModelStoreError("the voice-activity model " + file.string() +
                              " is missing; it is installed with the program (reinstall Sayquill)");
    }
    return file;
}

} // namespace sayquill::models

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
#include <mutex>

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

enum class Outcome { Done, RangeRefused };

// One transfer into `part`, appending when the server honours the range.
Outcome transfer(const QUrl& url, const std::filesystem::path& part, const Progress& progress,
                 std::chrono::milliseconds stall_timeout) {
    std::error_code ec;
    const auto have = std::filesystem::exists(part, ec) ? static_cast<qint64>(std::filesystem::file_size(part, ec)) : 0;
    QNetworkAccessManager nam;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (have > 0) {
        request.setRawHeader("Range", "bytes=" + QByteArray::number(have) + "-");
    }
    QFile out(q(part));
    QNetworkReply* reply = nam.get(request);
    QEventLoop loop;
    QTimer stall;
    stall.setSingleShot(true);
    stall.setInterval(stall_timeout);
    bool is_stalled = false;
    bool is_opened = false;
    std::string write_error;
    qint64 total = -1;
    qint64 done = 0;
    auto last_report = std::chrono::steady_clock::now() - PROGRESS_INTERVAL;

    QObject::connect(&stall, &QTimer::timeout, &loop, [&] {
        is_stalled = true;
        reply->abort();
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        stall.start();
        if (!is_opened) {
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            if (status != 200 && status != 206) {
                return; // reported when finished
            }
            const bool is_resumed = status == 206 && have > 0;
            if (!out.open(is_resumed ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate))) {
                write_error = "cannot write " + part.string() + ": " + out.errorString().toStdString();
                reply->abort();
                return;
            }
            is_opened = true;
            done = is_resumed ? have : 0;
            const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            total = length > 0 ? done + length : -1;
        }
        const QByteArray chunk = reply->readAll();
        if (out.write(chunk) != chunk.size()) {
            write_error = "cannot write " + part.string() + ": " + out.errorString().toStdString();
            reply->abort();
            return;
        }
        done += chunk.size();
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - last_report >= PROGRESS_INTERVAL) {
            last_report = now;
            progress(done, total);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    stall.start();
    loop.exec();
    stall.stop();
    out.close();

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString error = reply->errorString();
    const auto net_error = reply->error();
    reply->deleteLater();
    if (!write_error.empty()) {
        throw ModelStoreError(write_error);
    }
    if (is_stalled) {
        throw DownloadError("the transfer from " + url.toString().toStdString() + " stalled: no data for " +
                            std::to_string(stall_timeout.count()) + " ms");
    }
    if (status == 416 && have > 0) {
        return Outcome::RangeRefused;
    }
    if (status >= 400) {
        throw DownloadError("HTTP " + std::to_string(status) + " for " + url.toString().toStdString());
    }
    if (net_error != QNetworkReply::NoError) {
        throw DownloadError("cannot download " + url.toString().toStdString() + ": " + error.toStdString());
    }
    const auto size = static_cast<qint64>(std::filesystem::file_size(part, ec));
    if (ec || (total >= 0 && size != total)) {
        throw DownloadError("the transfer from " + url.toString().toStdString() +
                            " was cut short: " + std::to_string(size) + " of " + std::to_string(total) + " bytes");
    }
    if (progress) {
        progress(size, size);
    }
    return Outcome::Done;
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
    const auto target = dir / file;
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
    for (const auto& [known, sha1] : KNOWN_SHA1) {
        if (file == known) {
            const std::string got = file_sha1(part);
            if (got != sha1) {
                std::filesystem::remove(part, ec);
                throw ChecksumError("checksum mismatch for " + file + ": expected SHA-1 " + sha1 + ", got " + got);
            }
        }
    }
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
