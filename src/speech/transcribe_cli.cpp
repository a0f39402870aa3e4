// SPDX-License-Identifier: MIT
// Transcribing a file from the command line through the same engine a dictation uses.
#include "speech/transcribe_cli.h"

#include "platform/crash.h"
#include "speech/engine.h"
#include "speech/wav.h"

#include <QCoreApplication>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace sayquill::transcribe_cli {
namespace {

int usage() {
    std::fprintf(stderr, "usage: sayquill --transcribe FILE [--model NAME|PATH] [--device auto|cpu|cuda] "
                         "[--language CODE]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return usage();
    }
    const std::string file = argv[2];
    QString model = QStringLiteral("small"), device = QStringLiteral("auto"), language = QStringLiteral("auto");
    for (int i = 3; i < argc; i += 2) {
        const std::string_view opt = argv[i];
        if (i + 1 >= argc) {
            return usage();
        }
        const QString value = QString::fromLocal8Bit(argv[i + 1]);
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
    QCoreApplication app(qt_argc, argv);
    QStringList log_lines;
    std::mutex m;
    std::condition_variable cv;
    try {
        const auto samples = wav::to_mono(wav::read(file), 16000);
        engine::Engine engine([&](const QString& line) {
            std::scoped_lock l(m);
            log_lines.append(line);
        });
        int changes = 0; // one when the load begins, one when it ends
        engine.ensure_loaded(model, device, [&] {
            std::scoped_lock l(m);
            ++changes;
            cv.notify_all();
        });
        {
            std::unique_lock l(m);
            cv.wait_for(l, engine::LOAD_TIMEOUT + std::chrono::seconds(5), [&] { return changes >= 2; });
        }
        if (const auto status = engine.status(); status.state != engine::EngineState::Ready) {
            std::fprintf(stderr, "sayquill: Не удалось загрузить модель: %s\n", status.message.toStdString().c_str());
            return 1;
        }
        const QString text = engine.transcribe(samples, language, 1.0, std::nullopt);
        std::fprintf(stdout, "%s\n", text.toStdString().c_str());
        std::fflush(stdout);
        (void)engine.unload();
        return 0;
    } catch (...) {
        std::fprintf(stderr, "sayquill: %s\n", platform::describe_current_exception().c_str());
        return 1;
    }
}

} // namespace sayquill::transcribe_cli
