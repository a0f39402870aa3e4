// SPDX-License-Identifier: MIT
// The installed program's choice of ggml's CPU variant, through the real engine and worker: the best one for this
// processor, the next one when it is missing or damaged, and an older processor emulated by qemu.
#include "speech/engine.h"
#include "support/process.h"
#include "support/recording_log.h"
#include "support/speech_sample.h"

#include <QTemporaryDir>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>

namespace sayquill::engine {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ggml's variants from the best to the plainest, each with the /proc/cpuinfo flags it needs.
struct VariantNeeds {
    const char* name;
    std::vector<std::string> flags;
};

const std::vector<std::string> SKYLAKEX{"sse4_2",  "avx",      "f16c",     "fma",      "bmi2",    "avx2",
                                        "avx512f", "avx512cd", "avx512vl", "avx512dq", "avx512bw"};

std::vector<std::string> with(std::vector<std::string> base, const std::vector<std::string>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

const std::vector<VariantNeeds>& variants_best_first() {
    static const std::vector<VariantNeeds> all{
        {"sapphirerapids", with(SKYLAKEX, {"avx512vbmi", "avx512_vnni", "avx512_bf16", "amx_tile", "amx_int8"})},
        {"zen4", with(SKYLAKEX, {"avx512vbmi", "avx512_vnni", "avx512_bf16"})},
        {"cooperlake", with(SKYLAKEX, {"avx512_vnni", "avx512_bf16"})},
        {"icelake", with(SKYLAKEX, {"avx512vbmi", "avx512_vnni"})},
        {"cascadelake", with(SKYLAKEX, {"avx512_vnni"})},
        {"cannonlake", with(SKYLAKEX, {"avx512vbmi"})},
        {"skylakex", SKYLAKEX},
        {"alderlake", {"sse4_2", "avx", "f16c", "fma", "bmi2", "avx2", "avx_vnni"}},
        {"haswell", {"sse4_2", "avx", "f16c", "fma", "bmi2", "avx2"}},
        {"piledriver", {"sse4_2", "avx", "f16c", "fma"}},
        {"ivybridge", {"sse4_2", "avx", "f16c"}},
        {"sandybridge", {"sse4_2", "avx"}},
        {"sse42", {"sse4_2"}},
        {"x64", {}},
    };
    return all;
}

// The variants this processor runs, best first, as the system reports its flags.
std::vector<std::string> runnable_here() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    std::set<std::string> flags;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) == 0) {
            std::istringstream words(line.substr(line.find(':') + 1));
            for (std::string w; words >> w;) {
                flags.insert(w);
            }
            break;
        }
    }
    std::vector<std::string> out;
    for (const auto& v : variants_best_first()) {
        if (std::all_of(v.flags.begin(), v.flags.end(), [&](const std::string& f) { return flags.contains(f); })) {
            out.emplace_back(v.name);
        }
    }
    return out;
}

fs::path variant_file(const fs::path& folder, const std::string& name) {
    return folder / ("libggml-cpu-" + name + ".so");
}

void remove_variants_except(const fs::path& folder, const std::string& kept) {
    for (const auto& v : variants_best_first()) {
        if (v.name != kept) {
            fs::remove(variant_file(folder, v.name));
        }
    }
}

void cut_in_half(const fs::path& file) {
    fs::resize_file(file, fs::file_size(file) / 2);
}

class CpuVariants : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        installed = new QTemporaryDir();
        test::run({SAYQUILL_CMAKE, "--install", SAYQUILL_BUILD_DIR, "--prefix", installed->path().toStdString(),
                   "--component", "Application"},
                  120s);
    }
    static void TearDownTestSuite() {
        delete installed;
        installed = nullptr;
    }

    // A fresh copy of the installed folder, changed by `prepare`.
    fs::path folder(const std::function<void(const fs::path&)>& prepare) {
        fs::path copy = fs::path(copies.path().toStdString()) / ("Sayquill-" + std::to_string(++copied));
        fs::copy(installed->path().toStdString(), copy, fs::copy_options::recursive);
        prepare(copy);
        return copy;
    }

    // The worker started as the engine starts it, or under qemu's emulation of a Nehalem processor (SSE4.2,
    // no AVX): qemu-user would not follow a process that the program starts by its own path, so the wrapper
    // is the executable the engine starts.
    static fs::path under_nehalem(const fs::path& folder) {
        fs::path wrapper = folder / "sayquill-nehalem";
        std::ofstream(wrapper) << "#!/bin/sh\nexec qemu-x86_64 -cpu Nehalem '" << (folder / "sayquill").string()
                               << "' \"$@\"\n";
        fs::permissions(wrapper, fs::perms::owner_all);
        return wrapper;
    }

    struct Outcome {
        EngineStatus status;
        QString cpu_line;
        QString text;
    };

    static Outcome recognise(const fs::path& executable) {
        test::RecordingLog log;
        EngineOptions options;
        options.executable = executable;
        options.warm_up = false;
        Outcome out;
        {
            Engine engine(log.fn(), options);
            engine.ensure_loaded(QStringLiteral(SAYQUILL_TINY_MODEL), QStringLiteral("cpu"), nullptr);
            out.status = engine.wait_settled(std::chrono::steady_clock::now() + 300s);
            if (out.status.state == EngineState::Ready) {
                out.text = engine.transcribe(test::speech_samples(), QStringLiteral("ru"), 1.0, std::nullopt);
            }
        }
        for (const auto& line : log.all()) {
            if (line.startsWith(QStringLiteral("CPU: "))) {
                out.cpu_line = line;
            }
        }
        return out;
    }

    static void expect_runs(const Outcome& out, const std::string& variant) {
        ASSERT_EQ(out.status.state, EngineState::Ready) << out.status.message.toStdString();
        EXPECT_TRUE(out.cpu_line.startsWith(QString::fromStdString("CPU: " + variant + " (")))
            << out.cpu_line.toStdString();
        EXPECT_FALSE(out.text.isEmpty());
    }

    static inline QTemporaryDir* installed = nullptr;
    QTemporaryDir copies;
    int copied = 0;
};

TEST_F(CpuVariants, TheBestVariantForTheProcessorRunsAndAMissingOrDamagedOneGivesWayToTheNext) {
    const auto ranked = runnable_here();
    ASSERT_GE(ranked.size(), 2U);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"every variant", [](const fs::path&) {}, ranked[0]},
        {"the best one removed", [&](const fs::path& f) { fs::remove(variant_file(f, ranked[0])); }, ranked[1]},
        // glibc would map a library cut short and die of SIGBUS at the first page past its end.
        {"the best one cut in half", [&](const fs::path& f) { cut_in_half(variant_file(f, ranked[0])); }, ranked[1]},
        {"only x64 left", [](const fs::path& f) { remove_variants_except(f, "x64"); }, "x64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expect_runs(recognise(folder(c.prepare) / "sayquill"), c.expected);
    }
}

// The build of the AVX2 kernels alone dies here of an illegal instruction.
TEST_F(CpuVariants, AProcessorWithoutAvxRunsTheSse42Variant) {
    const fs::path f = folder([](const fs::path&) {});
    expect_runs(recognise(under_nehalem(f)), "sse42");
}

TEST_F(CpuVariants, NoVariantForTheProcessorIsAClearFailure) {
    const fs::path f = folder([](const fs::path& copy) { remove_variants_except(copy, "haswell"); });
    const Outcome out = recognise(under_nehalem(f));
    ASSERT_EQ(out.status.state, EngineState::Failed);
    const std::string message = out.status.message.toStdString();
    EXPECT_EQ(message.rfind("BackendError: no variant of ggml's CPU backend", 0), 0U) << message;
    EXPECT_NE(message.find("haswell: the processor lacks its instructions"), std::string::npos) << message;
    EXPECT_NE(message.find("sse42: missing"), std::string::npos) << message;
}

} // namespace
} // namespace sayquill::engine
