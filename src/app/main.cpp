// SPDX-License-Identifier: MIT
// The application's start-up: crash reports first, then the settings, then the event loop.
#include "app/main.h"

#include "app/application.h"
#include "app/log.h"
#include "config/config.h"
#include "config/keystore.h"
#include "platform/crash.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <memory>

namespace sayquill {
namespace {

QIcon placeholder_icon() {
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x3b, 0x82, 0xf6));
    p.setPen(Qt::NoPen);
    p.drawEllipse(8, 8, 48, 48);
    return QIcon(pm);
}

} // namespace

int main(int& argc, char** argv) {
    install_crash_logging();
    try {
        GuardedApplication app(argc, argv);
        QApplication::setApplicationName(APP_NAME);
        QApplication::setQuitOnLastWindowClosed(false);
        key_store().set_log(log);
        const Config config = Config::load();

        std::unique_ptr<QSystemTrayIcon> tray;
        QMenu menu;
        if (QSystemTrayIcon::isSystemTrayAvailable()) {
            tray = std::make_unique<QSystemTrayIcon>(placeholder_icon());
            tray->setToolTip(QStringLiteral("Sayquill"));
            QObject::connect(menu.addAction(QStringLiteral("Выход")), &QAction::triggered, &app,
                             &QApplication::quit);
            tray->setContextMenu(&menu);
            tray->show();
        }
        log(QStringLiteral("started"));
        return QApplication::exec();
    } catch (...) {
        platform::report_current_exception();
        return 1;
    }
}

} // namespace sayquill
