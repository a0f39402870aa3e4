// SPDX-License-Identifier: MIT
// Log entries, crash reports and asset paths.
#include "app/log.h"

#include "config/config.h"
#include "core/fs_path.h"
#include "platform/crash.h"
#include "platform/files.h"
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QTime>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace sayquill {
QString log_path() {
    return QDir(config_dir()).filePath(QStringLiteral("sayquill.log"));
}

void log(const QString& line) {
    try {
        const QString stamp = QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
        std::string entry = (stamp + QStringLiteral("  ") + line + QLatin1Char('\n')).toStdString();
        const std::string_view eol = platform::text_line_break();
        if (eol != "\n") {
            std::string converted;
            for (char c : entry) {
                c == '\n' ? converted.append(eol) : converted.append(1, c);
            }
            entry = std::move(converted);
        }
        std::error_code ec;
        std::filesystem::create_directories(to_fs(config_dir()), ec);
        if (!ec) {
            // One write of the whole entry; the result is ignored on purpose: a lost entry is no error.
            (void)platform::append_to_file(to_fs(log_path()), entry);
        }
    } catch (...) {
        // Logging must never fail its caller (out of memory while formatting, for one).
    }
    const QByteArray echo = (QStringLiteral("[sayquill] ") + line + QLatin1Char('\n')).toUtf8();
    std::fwrite(echo.constData(), 1, static_cast<std::size_t>(echo.size()), stdout);
    std::fflush(stdout);
}

QString asset(const QString& name) {
    QString folder;
    if (QCoreApplication::instance() != nullptr) {
        folder = QCoreApplication::applicationDirPath();
    } else {
        folder = from_fs(platform::executable_path().parent_path());
    }
    return QDir(folder).filePath(QStringLiteral("assets/") + name);
}

void install_crash_logging() {
    platform::set_crash_sink(
        [](const std::string& report) { log(QStringLiteral("CRASHED: ") + QString::fromStdString(report).trimmed()); });
    platform::install_fatal_handlers();
}

} // namespace sayquill
