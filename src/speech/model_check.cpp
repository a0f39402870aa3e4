// SPDX-License-Identifier: MIT
// The check of a model file's layout (whisper.cpp's ggml and the Parakeet conversions) before it is used.
#include "speech/models.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <ggml.h>
#include <string>

namespace sayquill::models {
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

// Header values of a Parakeet file, in the order the parakeet library reads them.
constexpr int PARAKEET_HEADER_VALUES = 15;
constexpr int P_AUDIO_LAYERS = 4;
constexpr int P_MELS = 5;
constexpr int P_FFT = 7;
constexpr int P_PRED_LAYERS = 12;
constexpr int P_TDT_DURATIONS = 13;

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

} // namespace sayquill::models
