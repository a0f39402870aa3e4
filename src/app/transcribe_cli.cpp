// SPDX-License-Identifier: MIT
// Transcribing a file from the command line through the same engine a dictation uses.
#include "app/transcribe_cli.h"

#include "core/fs_path.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "speech/audio_file.h"
#include "speech/engine.h"
#include "ui/engine_text.h"

#include <QCoreApplication>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace sayquill::transcribe_cli {
namespace {

using namespace std::chrono_literals;

int usage() {
    platform::write_standard(stderr, "usage: sayquill --transcribe FILE [--model NAME|PATH] [--device auto|cpu|cuda] "
                                     "[--language CODE]\n");
    return 2;
}

// Counts the engine's changes; shared with the loading thread, which may call it after main has returned.
struct Changes {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
};

// The load's progress on standard error: one line rewritten in place on a terminal, a line per change otherwise.
class ProgressLine {
  public:
    ProgressLine() : is_terminal_(platform::stderr_is_terminal()) {}
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    ~ProgressLine() { finish(); }

    void show(const QString& text) {
        if (text == last_) {
            return;
        }
        last_ = text;
        const std::string line = text.toStdString();
        if (is_terminal_) {
            // Back to the line's start, the text, then the rest of the old line cleared.
            platform::write_standard(stderr, "\r" + line + "\x1b[K");
            is_open_ = true;
        } else {
            platform::write_standard(stderr, line + "\n");
        }
    }
    void finish() {
        if (is_open_) {
            platform::write_standard(stderr, "\n");
            is_open_ = false;
        }
    }

  private:
    bool is_terminal_;
    bool is_open_ = false;
    QString last_;
};

} // namespace

int main(const std::vector<std::string>& args, char* program) {
    platform::attach_parent_console();
    if (args.empty()) {
        return usage();
    }
    const std::filesystem::path file = from_utf8_path(args[0]);
    QString model = QStringLiteral("small"), device = QStringLiteral("auto"), language = QStringLiteral("auto");
    for (std::size_t i = 1; i < args.size(); i += 2) {
        const std::string_view opt = args[i];
        if (i + 1 >= args.size()) {
            return usage();
        }
        const QString value = QString::fromStdString(args[i + 1]);
        if (opt == "--model") {
            model = value;
        } else if (opt == "--device") {
            device = value;
        } else if (opt == "--language") {
            language = value;
        } else {
            return usage();
        }
    }
    // Model downloads run a Qt event loop on the loading thread.
    int qt_argc = 1;
    std::array<char*, 2> qt_argv{program, nullptr};
    QCoreApplication app(qt_argc, qt_argv.data());
    try {
        const auto samples = audio_file::read(file, engine::MAX_REQUEST_SAMPLES);
        engine::EngineOptions options;
        options.warm_up = false; // one transcription: the warm-up decode would only add its time
        engine::Engine engine(nullptr, options);
        auto changes = std::make_shared<Changes>();
        engine.ensure_loaded(model, device, [changes] {
            std::scoped_lock l(changes->m);
            ++changes->count;
            changes->cv.notify_all();
        });
        // No deadline of our own: the download fails when it stalls, and the start of the recognition process
        // has the engine's time-out. Returning before the load has ended would tear Qt down under it.
        engine::EngineStatus status;
        {
            ProgressLine progress;
            int seen = 0;
            while ((status = engine.status()).state == engine::EngineState::Loading) {
                if (status.bytes_total > 0) {
                    progress.show(engine_status_text(status, false));
                }
                std::unique_lock l(changes->m);
                changes->cv.wait_for(l, 1s, [&] { return changes->count != seen; });
                seen = changes->count;
            }
        }
        if (status.state != engine::EngineState::Ready) {
            platform::write_standard(stderr, "sayquill: " + engine_status_text(status, false).toStdString() + "\n");
            return 1;
        }
        const QString text = engine.transcribe(samples, language, 1.0, std::nullopt);
        platform::write_standard(stdout, text.toStdString() + "\n");
        (void)engine.unload();
        return 0;
    } catch (...) {
        platform::write_standard(stderr, "sayquill: " + platform::describe_current_exception() + "\n");
        return 1;
    }
}

} // namespace sayquill::transcribe_cli
