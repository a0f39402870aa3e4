// SPDX-License-Identifier: MIT
// The application's start-up: crash reports first, then the settings, SayquillApp and the event loop.
#include "app/main.h"

#include "app/application.h"
#include "app/log.h"
#include "app/sayquill_app.h"
#include "app/single_instance.h"
#include "config/config.h"
#include "config/keystore.h"
#include "inserter/inserter.h"
#include "platform/crash.h"
#include "platform/desktop_session.h"
#include "platform/files.h"
#include "platform/instance_channel.h"

#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace sayquill {
namespace {

// A copy that is quitting takes the request but may not answer; after it has gone, the place is ours.
constexpr int CLAIM_ATTEMPTS = 3;

/// Becomes the session's running copy (its listener), or hands the start to the one that runs (absent: this
/// process ends with `exit_code`). A place the system refuses leaves the copy without the guard, with its reason.
std::optional<std::unique_ptr<platform::InstanceListener>> claim_session(std::string& refusal, int& exit_code) {
    try {
        for (int attempt = 0; attempt < CLAIM_ATTEMPTS; ++attempt) {
            auto claim = platform::claim_instance(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            if (claim.listener) {
                return std::move(claim.listener);
            }
            if (ask_running_copy(*claim.running, instance::SECOND_START)) {
                return std::nullopt;
            }
        }
        // A second tray icon is worse than no start: the user ends the stuck copy first.
        platform::write_standard(stderr, "another copy of Sayquill is running but does not answer\n");
        exit_code = 1;
        return std::nullopt;
    } catch (const std::system_error&) {
        refusal = platform::describe_current_exception();
    }
    return std::unique_ptr<platform::InstanceListener>();
}

} // namespace

int main(int& argc, char** argv) {
    // Before anything of the settings, the log, the hooks or the tray: a second start only wakes the first.
    std::string refusal;
    int exit_code = 0;
    auto listener = claim_session(refusal, exit_code);
    if (!listener) {
        return exit_code;
    }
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
        if (!refusal.empty()) {
            log(QStringLiteral("no guard against a second copy: %1").arg(QString::fromStdString(refusal)));
        }
        std::unique_ptr<InstanceServer> server;
        if (*listener) {
            server = std::make_unique<InstanceServer>(std::move(*listener), [](const QString& line) { log(line); });
            // The same road as a shortcut's: the bridge's action, in the order the requests came.
            QObject::connect(server.get(), &InstanceServer::action, &sayquill->bridge(), &Bridge::action,
                             Qt::QueuedConnection);
            QObject::connect(
                server.get(), &InstanceServer::settings_requested, sayquill.get(),
                [&sayquill](bool is_second_start) {
                    sayquill->show_settings();
                    if (is_second_start) {
                        log(QStringLiteral("another copy is running: settings window shown"));
                    }
                },
                Qt::QueuedConnection);
        }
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
        remote_desktop_token_store().set_log(log);
        // The desktop's dialog, where it shows one, is answered while the program runs; the first start asks.
        platform::request_desktop_permissions(
            {[]() -> std::optional<std::string> {
                 const std::optional<QString> token = remote_desktop_token_store().read();
                 return token ? std::optional(token->toStdString()) : std::nullopt;
             },
             [](const std::string& token) { remote_desktop_token_store().write(QString::fromStdString(token)); }},
            [](const std::string& line) { log(QString::fromStdString(line)); });
        log(QStringLiteral("desktop: %1").arg(QString::fromStdString(platform::session_paths())));
        // Made now rather than at the first text: on Wayland its keyboard joins the seat, and every window has
        // seen it long before the first key comes.
        (void)inserter::system_injector();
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
