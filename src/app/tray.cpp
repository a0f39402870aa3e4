// SPDX-License-Identifier: MIT
// The tray icon: the state as the colour of a dot over the logo, the tooltip, the menu and the balloons.
#include "app/controller.h"
#include "app/log.h"
#include "ui/engine_text.h"

#include <QAction>
#include <QFileInfo>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace sayquill {

namespace {

const QString OFF = QStringLiteral("off");

QString status_word(const QString& state, bool enabled) {
    if (!enabled) {
        return QStringLiteral("выключено");
    }
    if (state == RECORDING) {
        return QStringLiteral("идёт запись");
    }
    if (state == WORKING) {
        return QStringLiteral("распознаю...");
    }
    return QStringLiteral("готов");
}

} // namespace

QImage make_icon_image(const QString& colour) {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QString logo_path = asset(QStringLiteral("logo.png"));
    const QImage logo = QFileInfo::exists(logo_path) ? QImage(logo_path) : QImage();
    painter.setBrush(QColor(colour));
    if (!logo.isNull()) {
        painter.drawImage(QRect(0, 0, 64, 64), logo);
        painter.setPen(QPen(QColor(QStringLiteral("#1b1e21")), 1));
        painter.drawEllipse(38, 38, 24, 24);
    } else {
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(8, 8, 48, 48);
    }
    painter.end();
    return image;
}

QIcon make_icon(const QString& colour) {
    return QIcon(QPixmap::fromImage(make_icon_image(colour)));
}

void SayquillApp::_build_tray() {
    tray = new QSystemTrayIcon(make_icon(STATE_COLOURS.at(IDLE)));
    menu_ = std::make_unique<QMenu>();
    settings_action = menu_->addAction(QStringLiteral("Настройки"));
    toggle_action = menu_->addAction(QStringLiteral("Выключить диктовку"));
    menu_->addSeparator();
    QAction* quit_action = menu_->addAction(QStringLiteral("Выход"));
    connect(settings_action, &QAction::triggered, this, &SayquillApp::show_settings);
    connect(toggle_action, &QAction::triggered, this, &SayquillApp::toggle_enabled);
    connect(quit_action, &QAction::triggered, this, &SayquillApp::quit);
    tray->setContextMenu(menu_.get());
    connect(tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            show_settings();
        }
    });
    tray->show();
    _refresh_tray();
}

void SayquillApp::_refresh_tray() {
    const bool enabled = hotkeys->enabled();
    const QString colour = STATE_COLOURS.at(enabled ? state : OFF);
    if (tray != nullptr) {
        tray->setIcon(make_icon(colour));
        tray->setToolTip(
            QStringLiteral("Sayquill - %1\n%2")
                .arg(status_word(state, enabled), engine_status_text(engine->status(), config_.unload_when_idle)));
    }
    if (toggle_action != nullptr) {
        toggle_action->setText(enabled ? QStringLiteral("Выключить диктовку") : QStringLiteral("Включить диктовку"));
    }
    _refresh_window_status();
}

void SayquillApp::_notify(const QString& message) {
    if (tray != nullptr) {
        tray->showMessage(APP_NAME, message, make_icon(STATE_COLOURS.at(OFF)), 3000);
    }
}

} // namespace sayquill
