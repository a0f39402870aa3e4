// SPDX-License-Identifier: MIT
// The tray icon: the state as the colour of a dot over the logo, the tooltip, the menu and the balloons.
#pragma once

#include "app/dictation_controller.h"

#include <QIcon>
#include <QImage>
#include <QObject>
#include <QString>
#include <memory>
#include <vector>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace sayquill {

/// The dot's colour of a state ("#4c8dff", "#ff4d4d", "#ffb020").
[[nodiscard]] QString state_colour(DictationState state);
/// The dot's colour whenever dictation is switched off, whatever the state.
inline const QString OFF_COLOUR = QStringLiteral("#6b7280");

/// The 64×64 tray image: the logo with the dot in its lower right corner, or the dot alone without a logo.
/// The logo is looked up at every call. Thread: GUI.
[[nodiscard]] QImage make_icon_image(const QString& colour);
[[nodiscard]] QIcon make_icon(const QString& colour);

/// The tray icon and its menu ("Настройки", "Выключить диктовку"/"Включить диктовку", the submenu
/// "Последние тексты", "Выход"); shows what it is told and reports the menu's choices as signals. Without a
/// notification area it shows nothing and works on. Thread: GUI.
class TrayPresenter final : public QObject {
    Q_OBJECT
  public:
    /// Builds the icon (the idle colour) and the menu and shows the icon.
    TrayPresenter();
    ~TrayPresenter() override;

    /// Colour, tooltip "Sayquill - {status word}\n{detail}" and the toggle item's text.
    void show_status(DictationState state, bool is_enabled, const QString& detail);
    /// Fills the recent texts' submenu: one entry per text in the given order, shown by `recent_label`; the
    /// submenu is disabled while there is none.
    void show_recent(const std::vector<QString>& texts);
    /// A balloon with the grey dot for 3 s.
    void notify(const QString& message);
    /// "Диктовка включена"/"Диктовка выключена" with the blue dot for 1.5 s.
    void announce_enabled(bool is_enabled);
    void hide();

    [[nodiscard]] QSystemTrayIcon& icon() { return *tray_; }
    [[nodiscard]] QAction& settings_action() { return *settings_action_; }
    [[nodiscard]] QAction& toggle_action() { return *toggle_action_; }
    /// The menu item that opens the recent texts' submenu.
    [[nodiscard]] QAction& recent_action();

  signals:
    /// A click on the icon or the settings item.
    void settings_requested();
    void toggle_requested();
    /// A recent text was chosen; the menu is closed by then.
    void recent_chosen(const QString& text);
    void quit_requested();

  private:
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QAction* settings_action_ = nullptr;
    QAction* toggle_action_ = nullptr;
    QMenu* recent_menu_ = nullptr;
};

} // namespace sayquill
