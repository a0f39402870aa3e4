// SPDX-License-Identifier: MIT
// The application's start-up: crash reports first, then the settings, SayquillApp and the event loop.
#include "app/main.h"

#include "app/application.h"
#include "app/log.h"
#include "app/sayquill_app.h"
#include "config/config.h"
#include "config/keystore.h"
#include "platform/crash.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace sayquill {

int main(int& argc, char** argv) {
    install_crash_logging();
    // Requests to end that arrive during start-up wait in the pipe until SayquillApp can act on them.
    const int termination_fd = platform::termination_request_fd();
    try {
        GuardedApplication app(argc, argv);
        QApplication::setApplicationName(APP_NAME);
        QApplication::setQuitOnLastWindowClosed(false);
        key_store().set_log(log);
        Config config = Config::load();
        const bool first_run = !config.path || !QFileInfo::exists(*config.path);
        auto sayquill = std::make_unique<SayquillApp>(std::move(config));
        // A session that ends the program (log-out, kill) gets the same orderly quit as the menu, which puts
        // back a lowered volume.
        std::unique_ptr<QSocketNotifier> termination;
        if (termination_fd >= 0) {
            termination = std::make_unique<QSocketNotifier>(termination_fd, QSocketNotifier::Read);
            QObject::connect(termination.get(), &QSocketNotifier::activated, sayquill.get(), [&sayquill] {
                platform::drain_termination_requests();
                log(QStringLiteral("quit on request of the system"));
                sayquill->quit();
            });
        }
        const bool has_tray = QSystemTrayIcon::isSystemTrayAvailable();
        if (!has_tray) {
            QMessageBox::warning(nullptr, APP_NAME,
                                 QStringLiteral("В системе нет области уведомлений - окно настроек откроется, но "
                                                "значка не будет."));
        }
        if (!has_tray || first_run) {
            sayquill->show_settings();
        }
        log(QStringLiteral("started"));
        const int code = sayquill->run();
        if (sayquill->running_transcriptions() > 0) {
            // A transcription thread still holds the engine and may log or reach Qt: end the process here rather
            // than unwind the application under it. The recognition process ends with its pipe.
            std::fflush(stdout);
            std::_Exit(code);
        }
        return code;
    } catch (...) {
        platform::report_current_exception();
        return 1;
    }
}

} // namespace sayquill
