// SPDX-License-Identifier: MIT
// The tray icon: the state as the colour of a dot over the logo, the tooltip, the menu and the balloons.
#include "app/tray.h"

#include "app/log.h"
#include "app/recent_texts.h"

#include <QAction>
#include <QFileInfo>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace sayquill {

namespace {

QString status_word(DictationState state, bool is_enabled) {
    if (!is_enabled) {
        return QStringLiteral("выключено");
    }
    switch (state) {
    case DictationState::Recording:
        return QStringLiteral("идёт запись");
    case DictationState::Working:
        return QStringLiteral("распознаю...");
    case DictationState::Idle:
        break;
    }
    return QStringLiteral("готов");
}

} // namespace

QString state_colour(DictationState state) {
    switch (state) {
    case DictationState::Recording:
        return QStringLiteral("#ff4d4d");
    case DictationState::Working:
        return QStringLiteral("#ffb020");
    case DictationState::Idle:
        break;
    }
    return QStringLiteral("#4c8dff");
}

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
    return {QPixmap::fromImage(make_icon_image(colour))};
}

TrayPresenter::TrayPresenter()
    : menu_(std::make_unique<QMenu>()),
      tray_(std::make_unique<QSystemTrayIcon>(make_icon(state_colour(DictationState::Idle)))) {
    settings_action_ = menu_->addAction(QStringLiteral("Настройки"));
    toggle_action_ = menu_->addAction(QStringLiteral("Выключить диктовку"));
    recent_menu_ = menu_->addMenu(QStringLiteral("Последние тексты"));
    show_recent({});
    menu_->addSeparator();
    QAction* quit_action = menu_->addAction(QStringLiteral("Выход"));
    connect(settings_action_, &QAction::triggered, this, &TrayPresenter::settings_requested);
    connect(toggle_action_, &QAction::triggered, this, &TrayPresenter::toggle_requested);
    connect(quit_action, &QAction::triggered, this, &TrayPresenter::quit_requested);
    tray_->setContextMenu(menu_.get());
    connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) {
            emit settings_requested();
        }
    });
    tray_->show();
}

TrayPresenter::~TrayPresenter() = default;

void TrayPresenter::show_status(DictationState state, bool is_enabled, const QString& detail) {
    tray_->setIcon(make_icon(is_enabled ? state_colour(state) : OFF_COLOUR));
    tray_->setToolTip(QStringLiteral("Sayquill - %1\n%2").arg(status_word(state, is_enabled), detail));
    toggle_action_->setText(is_enabled ? QStringLiteral("Выключить диктовку") : QStringLiteral("Включить диктовку"));
}

QAction& TrayPresenter::recent_action() {
    return *recent_menu_->menuAction();
}

void TrayPresenter::show_recent(const std::vector<QString>& texts) {
    recent_menu_->clear();
    for (const QString& text : texts) {
        // A single "&" would mark a shortcut letter instead of showing itself.
        QString label = recent_label(text);
        label.replace(QLatin1Char('&'), QStringLiteral("&&"));
        QAction* item = recent_menu_->addAction(label);
        connect(item, &QAction::triggered, this, [this, text] { emit recent_chosen(text); });
    }
    recent_menu_->menuAction()->setEnabled(!texts.empty());
}

void TrayPresenter::notify(const QString& message) {
    tray_->showMessage(APP_NAME, message, make_icon(OFF_COLOUR), 3000);
}

void TrayPresenter::announce_enabled(bool is_enabled) {
    tray_->showMessage(APP_NAME,
                       is_enabled ? QStringLiteral("Диктовка включена") : QStringLiteral("Диктовка выключена"),
                       make_icon(state_colour(DictationState::Idle)), 1500);
}

void TrayPresenter::hide() {
    tray_->hide();
}

} // namespace sayquill
