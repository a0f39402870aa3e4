// SPDX-License-Identifier: MIT
// Where model files live and which file a model name means.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace sayquill::models {

/// A model file is missing or cannot be written (disk full, no permission).
class ModelStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The models folder has no room for a model: refused before the transfer where the server announced the file's
/// length, else when a write failed for lack of space. Nothing of the download is left behind.
class NoSpaceError : public ModelStoreError {
  public:
    /// `bytes_needed`: the whole model file (a ".part" already there included, since it is deleted), or, with
    /// `is_exact` false (no length announced, or none asked for yet), the bytes known to be needed at least (0 when
    /// nothing is known).
    NoSpaceError(const std::string& message, std::int64_t needed, bool exact)
        : ModelStoreError(message), bytes_needed(needed), is_exact(exact) {}
    std::int64_t bytes_needed;
    bool is_exact;
};

/// The models folder cannot be written: a read-only file system or no permission. `folder` is that folder.
class FolderNotWritableError : public ModelStoreError {
  public:
    FolderNotWritableError(const std::string& message, std::filesystem::path where)
        : ModelStoreError(message), folder(std::move(where)) {}
    std::filesystem::path folder;
};

/// A download failed: no network, an HTTP error status, a transfer cut short or stalled.
class DownloadError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A downloaded file does not have the checksum the table gives for it.
class ChecksumError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// A model file that whisper.cpp would load wrongly or not at all: cut short, without weights, or not a model.
class DamagedModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Bytes done and the total (-1 while unknown), called a few times a second at most.
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

/// A transfer that delivers nothing for this long fails.
inline constexpr std::chrono::seconds STALL_TIMEOUT{30};

/// The models folder: `SAYQUILL_MODELS_DIR` when set and not empty, else the per-user cache folder joined with
/// "Sayquill/models". Not created. Thread: any.
[[nodiscard]] std::filesystem::path models_dir();

/// The ggml file name of a model name: the `q8_0` file where whisper.cpp publishes one for that size (base,
/// small, medium, tiny, large-v2, large-v3-turbo, and PARAKEET_V3), else "ggml-{name}.bin".
[[nodiscard]] std::string file_name(const std::string& name);

/// Whether `name` holds a path separator or a drive. No model name does: such a name is a file the user meant,
/// never one to download. Thread: any.
[[nodiscard]] bool looks_like_path(const std::string& name);

/// The Parakeet TDT 0.6B v3 model the settings offer; its file is the q8_0 conversion whisper.cpp publishes.
inline constexpr const char* PARAKEET_V3 = "parakeet-v3";

/// What a Parakeet model does not take, for the log (once per load).
inline constexpr const char* PARAKEET_NOTE = "the language setting is ignored (the model detects the language "
                                             "itself) and the vocabulary is not passed (the model takes no prompt)";

/// The two model families the recognition process can load.
enum class Family { Whisper, Parakeet };

/// The family of a model file, from its header: a Parakeet file has its mel filter table's size after 15
/// header values (a Whisper file after 11). A file too short to tell counts as Whisper. Throws ModelStoreError
/// when it cannot be read.
[[nodiscard]] Family family_of_file(const std::filesystem::path& file);

/// The family of a model name: PARAKEET_V3 is Parakeet; a path to an existing file is what its header says;
/// anything else is Whisper. Never throws.
[[nodiscard]] Family family_of(const std::string& name);

/// The file of the Silero voice-activity model whisper.cpp uses; it is installed beside the executable.
inline constexpr const char* VAD_FILE_NAME = "ggml-silero-vad.bin";

/// The path of a model: `name` itself when it names an existing file or holds a path separator or a drive (a
/// path, never downloaded), else its file in the models folder. Throws ModelStoreError when that file is not on
/// this machine.
[[nodiscard]] std::filesystem::path resolve(const std::string& name);

/// The voice-activity model installed with the program: VAD_FILE_NAME in the folder of the running executable
/// (the recognition process is the same executable). Never downloaded. Throws ModelStoreError when it is missing.
[[nodiscard]] std::filesystem::path resolve_vad();

/// Reads the ggml header and every tensor record of a whisper.cpp model file (seeking over the weights) and
/// throws DamagedModelError, naming the file, unless it has at least one tensor and ends exactly after the last
/// one's data (a Parakeet file, by family_of_file, is walked in its own layout and must also hold every tensor
/// its header implies): whisper.cpp itself takes a file cut before its first tensor for an "empty model for testing"
/// and one cut inside its last tensor for whole. Other failures to read throw ModelStoreError. Thread: any.
void check_model_file(const std::filesystem::path& file);

/// Whether `name` is a path the user gave (an existing file), as against a model name the store resolves in its
/// folder. Only the store's own files are ever deleted.
[[nodiscard]] bool is_given_by_path(const std::string& name);

/// Whether `name` needs no download: a path to an existing file, or a file already in the models folder.
[[nodiscard]] bool is_present(const std::string& name);

/// Makes the model present, downloading it once over HTTPS with the system proxy from `SAYQUILL_MODEL_URL` or
/// whisper.cpp's published folder (the Whisper or the Parakeet one): into a
/// ".part" file, resumed when one is left from a cut transfer, verified (size; SHA-1 where whisper.cpp's model
/// table gives one) and checked as a model (check_model_file), then renamed into place; a download that fails a
/// check is deleted. Where the server announces the length, the folder's free space is checked before the first
/// byte is written; a download refused for space or whose write fails deletes its ".part" (NoSpaceError when the
/// disk is full). A folder that cannot be written is FolderNotWritableError, at once. A lock file keeps two
/// processes from fetching the same file at once: the second waits and then finds the file. Needs a Qt
/// application object; runs its own event loop on the calling thread. Throws DownloadError, ChecksumError,
/// DamagedModelError, NoSpaceError, FolderNotWritableError, ModelStoreError.
std::filesystem::path fetch(const std::string& name, const Progress& progress,
                            std::chrono::milliseconds stall_timeout = STALL_TIMEOUT);

} // namespace sayquill::models
