// SPDX-License-Identifier: MIT
// Building blocks of the settings pages: cards of rows, section titles and an animated switch.
#pragma once

#include "shortcuts/shortcuts.h"

#include <QAbstractButton>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

class QPropertyAnimation;
class QPushButton;
class QVBoxLayout;

namespace sayquill {

/// The dynamic property that names a widget whose object name is its style class ("statusOk", "rowSubtitle"), so
/// that tools and tests can still find it by a name that does not change.
inline constexpr const char* ROLE_PROPERTY = "role";
/// Gives `widget` its role (see ROLE_PROPERTY).
inline void set_role(QWidget* widget, const QString& role) {
    widget->setProperty(ROLE_PROPERTY, role);
}

/// A panel of setting rows separated by one-pixel dividers; styled through the object names "card" and
/// "divider". Thread: GUI.
class Card final : public QFrame {
    Q_OBJECT
  public:
    explicit Card(QWidget* parent = nullptr);

    /// Appends `row` below the last one, with a divider in between when the card already holds something; the
    /// card takes ownership. Returns `row`.
    template <class W> W* add_row(W* row) {
        _append(row);
        return row;
    }

    /// The card's vertical layout (margins 0, spacing 0).
    QVBoxLayout* box;

  private:
    void _append(QWidget* row);
};

/// One setting row: a title ("rowTitle"), an explanation below it ("rowSubtitle") only when one is given, and an
/// optional control at the right edge, vertically centred. The row takes ownership of the control. Thread: GUI.
class Row final : public QWidget {
    Q_OBJECT
  public:
    explicit Row(const QString& title, const QString& subtitle = {}, QWidget* control = nullptr);
};

/// A section heading, styled through the object name "sectionTitle". Thread: GUI.
class SectionTitle final : public QLabel {
    Q_OBJECT
  public:
    explicit SectionTitle(const QString& text);
};

/// An on/off toggle that paints itself: the track takes the colour of the new state at once and the knob slides
/// over 120 ms, always from where it is. Checkable: use `isChecked`, `setChecked` and `toggled`. Thread: GUI.
class Switch final : public QAbstractButton {
    Q_OBJECT
    Q_PROPERTY(qreal offset READ get_offset WRITE set_offset)
  public:
    static constexpr int ANIMATION_MS = 120;

    /// A switch in state `on`, knob already at its end (no animation).
    explicit Switch(bool on = false, QWidget* parent = nullptr);

    /// The knob position: 0.0 (off, left) to 1.0 (on, right).
    [[nodiscard]] qreal get_offset() const { return offset_; }
    /// Moves the knob and schedules a repaint.
    void set_offset(qreal value);

    /// The knob's circle in widget coordinates for the present offset.
    [[nodiscard]] QRectF knob_rect() const;
    /// The animation of `offset`, owned by the switch.
    [[nodiscard]] QPropertyAnimation* animation() const { return animation_; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void _animate(bool on);

    qreal offset_;
    QPropertyAnimation* animation_;
};

/// Arms a one-shot capture of the next global press (the hotkey manager's `capture`). Thread: GUI for `capture`.
class ShortcutCapture {
  public:
    /// Called once, on a hook thread, with the captured press; it must return at once.
    using Callback = std::function<void(const Shortcut&)>;

    ShortcutCapture() = default;
    ShortcutCapture(const ShortcutCapture&) = delete;
    ShortcutCapture& operator=(const ShortcutCapture&) = delete;
    virtual ~ShortcutCapture() = default;

    /// Arms capture with `callback`, replacing a callback that is still armed.
    virtual void capture(Callback callback) = 0;
    /// True where the hooks see no key pressed anywhere (a Wayland desktop holds the shortcuts): the button then
    /// reads the key pressed in its own window instead, and cannot record mouse buttons.
    [[nodiscard]] virtual bool window_keys() const { return false; }
};

/// The shortcut of a key press that a window received ("ctrl"+"alt"+"f9"), named by its physical key as the hooks
/// name it; none for a modifier alone or a key without a name.
[[nodiscard]] std::optional<Shortcut> shortcut_of_key(const QKeyEvent& event);

/// Shows a shortcut ("shortcut"), records a new one through the global hooks on a click (or from the key pressed
/// in its window, see `ShortcutCapture::window_keys`), and clears it with the "×" button ("clearShortcut") at its
/// left. Thread: GUI, except `_captured`.
class ShortcutButton final : public QWidget {
    Q_OBJECT
  public:
    /// `hotkeys` must outlive every capture this button arms (the hotkey manager lives as long as the program).
    ShortcutButton(Shortcut shortcut, ShortcutCapture& hotkeys, QWidget* parent = nullptr);

    /// The shortcut now shown.
    Shortcut shortcut;
    QPushButton* clear_button;
    QPushButton* button;

  signals:
    /// After every recorded or cleared shortcut, on the UI thread.
    void changed(const sayquill::Shortcut& shortcut);

  private:
    /// Shows `shortcut`; the clear button is visible exactly when it is assigned.
    void _refresh();
    /// Shows the waiting text and arms the capture for this button.
    void _record();
    /// Hook thread: posts the captured shortcut to the UI thread, where it is applied if `button` still exists.
    static void _captured(const QPointer<ShortcutButton>& button, const Shortcut& shortcut);
    /// Unassigns the shortcut and announces it; an armed capture stays armed.
    void _clear();
    void _apply(const Shortcut& captured);
    bool eventFilter(QObject* watched, QEvent* event) override;

    ShortcutCapture& hotkeys_;
    /// Waiting for a key pressed in the window.
    bool reading_keys_ = false;
};

} // namespace sayquill
