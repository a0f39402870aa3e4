// SPDX-License-Identifier: MIT
// Building blocks of the settings pages: cards of rows, section titles and an animated switch.
#include "ui/widgets.h"

#include "platform/input_hooks.h"
#include "shortcuts/hotkeys.h"

#include <QColor>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>
#include <array>

namespace sayquill {

namespace {

constexpr int ROW_MARGIN_X = 18;
constexpr int ROW_MARGIN_Y = 14;
constexpr int ROW_SPACING = 12;
constexpr int TEXT_SPACING = 2;
constexpr int SWITCH_WIDTH = 44;
constexpr int SWITCH_HEIGHT = 24;
// Half of SWITCH_HEIGHT, which makes the ends of the track full semicircles. Change the two
// together.
constexpr qreal TRACK_RADIUS = 12.0;
constexpr qreal KNOB_INSET = 2.0;
constexpr int CLEAR_BUTTON_SIZE = 24;
constexpr int SHORTCUT_SPACING = 6;

} // namespace

Card::Card(QWidget* parent) : QFrame(parent), box(new QVBoxLayout(this)) {
    setObjectName(QStringLiteral("card"));
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
}

// Puts the divider before the new row rather than after it, so the card never ends in a divider:
// three rows give five layout items, with the rows at indexes 0, 2 and 4. The count covers
// whatever is in `box`, so an item added to it directly also gets a divider after it once a row
// follows.
void Card::_append(QWidget* row) {
    if (box->count() > 0) {
        auto* divider = new QFrame(this);
        divider->setObjectName(QStringLiteral("divider"));
        divider->setFixedHeight(1);
        box->addWidget(divider);
    }
    box->addWidget(row);
}

Row::Row(const QString& title, const QString& subtitle, QWidget* control) {
    setObjectName(QStringLiteral("row"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(ROW_MARGIN_X, ROW_MARGIN_Y, ROW_MARGIN_X, ROW_MARGIN_Y);
    layout->setSpacing(ROW_SPACING);

    // Created without a parent: `addLayout` below hands it to the row's layout. The stretch of 1
    // given there lets the text take the spare width, which pushes the control to the right edge.
    auto* text = new QVBoxLayout();
    text->setSpacing(TEXT_SPACING);
    auto* title_label = new QLabel(title, this);
    title_label->setObjectName(QStringLiteral("rowTitle"));
    text->addWidget(title_label);
    if (!subtitle.isEmpty()) {
        auto* subtitle_label = new QLabel(subtitle, this);
        subtitle_label->setObjectName(QStringLiteral("rowSubtitle"));
        subtitle_label->setWordWrap(true);
        text->addWidget(subtitle_label);
    }
    layout->addLayout(text, 1);

    // Adding the control to the layout also makes the row its parent, which is how the row comes
    // to own it.
    if (control != nullptr) {
        layout->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
    }
}

SectionTitle::SectionTitle(const QString& text) : QLabel(text) {
    setObjectName(QStringLiteral("sectionTitle"));
}

// The animation finds its target by the property name "offset", so each step goes through
// `set_offset` and repaints. The string must match the Q_PROPERTY in the header.
Switch::Switch(bool on, QWidget* parent)
    : QAbstractButton(parent), offset_(on ? 1.0 : 0.0), animation_(new QPropertyAnimation(this, "offset", this)) {
    // Must come before `setChecked`, which has no effect on a button that is not checkable.
    setCheckable(true);
    setChecked(on);
    setFixedSize(SWITCH_WIDTH, SWITCH_HEIGHT);
    setCursor(Qt::PointingHandCursor);
    animation_->setDuration(ANIMATION_MS);
    // Connected last: building the switch in its state must not animate.
    connect(this, &QAbstractButton::toggled, this, &Switch::_animate);
}

void Switch::set_offset(qreal value) {
    offset_ = value;
    update();
}

// The knob travels width minus height, which keeps the same inset at both ends. With a 44 by 24
// switch the diameter is 20 and the left edge runs from 2 at offset 0.0 through 12 at 0.5 to 22 at
// 1.0, where the right edge is at 42.
QRectF Switch::knob_rect() const {
    const qreal diameter = height() - 2 * KNOB_INSET;
    return {KNOB_INSET + offset_ * (width() - height()), KNOB_INSET, diameter, diameter};
}

// Runs on `toggled`, so a click and a `setChecked` from code both slide the knob, while setting
// the state it already has does nothing.
void Switch::_animate(bool on) {
    // No start value: each run begins where the knob is, and still lasts the full duration.
    animation_->stop();
    animation_->setEndValue(on ? 1.0 : 0.0);
    animation_->start();
}

void Switch::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The track follows the state at once; only the knob moves with the animation.
    painter.setBrush(isChecked() ? QColor(0x2f, 0x7c, 0xf6) : QColor(0x5b, 0x61, 0x67));
    painter.drawRoundedRect(QRectF(0, 0, width(), height()), TRACK_RADIUS, TRACK_RADIUS);
    painter.setBrush(QColor(0xff, 0xff, 0xff));
    painter.drawEllipse(knob_rect());
}

std::optional<Shortcut> shortcut_of_key(const QKeyEvent& event) {
    // X11 and Wayland hand Qt the evdev code plus 8, as the hooks see it.
    const int code = static_cast<int>(event.nativeScanCode());
    int virtual_key = code > 8 ? platform::virtual_key_of_evdev(code - 8) : 0;
    if (virtual_key == 0) {
        // Without a scan code (synthetic events) the layout's key names the few keys whose code Qt shares.
        const int key = event.key();
        if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
            virtual_key = 0x70 + (key - Qt::Key_F1);
        } else if ((key >= Qt::Key_A && key <= Qt::Key_Z) || (key >= Qt::Key_0 && key <= Qt::Key_9)) {
            virtual_key = key;
        } else if (key == Qt::Key_Escape) {
            virtual_key = 0x1B;
        }
    }
    if (virtual_key == 0 || modifier_name(virtual_key)) {
        return std::nullopt;
    }
    const std::optional<QString> name = key_name(virtual_key);
    if (!name) {
        return std::nullopt;
    }
    constexpr std::array<std::pair<Qt::KeyboardModifier, const char*>, 4> MODIFIERS{{{Qt::ControlModifier, "ctrl"},
                                                                                     {Qt::AltModifier, "alt"},
                                                                                     {Qt::ShiftModifier, "shift"},
                                                                                     {Qt::MetaModifier, "win"}}};
    QStringList held;
    for (const auto& [flag, modifier] : MODIFIERS) {
        if (event.modifiers().testFlag(flag)) {
            held.append(QString::fromLatin1(modifier));
        }
    }
    return Shortcut::keys(*name, held);
}

ShortcutButton::ShortcutButton(Shortcut shortcut_shown, ShortcutCapture& hotkeys, QWidget* parent)
    : QWidget(parent), shortcut(std::move(shortcut_shown)),
      clear_button(new QPushButton(QStringLiteral("\u00d7"), this)), button(new QPushButton(this)), hotkeys_(hotkeys) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(SHORTCUT_SPACING);
    clear_button->setObjectName(QStringLiteral("clearShortcut"));
    clear_button->setFixedSize(CLEAR_BUTTON_SIZE, CLEAR_BUTTON_SIZE);
    clear_button->setCursor(Qt::PointingHandCursor);
    connect(clear_button, &QPushButton::clicked, this, &ShortcutButton::_clear);
    button->setObjectName(QStringLiteral("shortcut"));
    button->setCursor(Qt::PointingHandCursor);
    connect(button, &QPushButton::clicked, this, &ShortcutButton::_record);
    button->installEventFilter(this);
    layout->addWidget(clear_button);
    layout->addWidget(button);
    _refresh();
}

void ShortcutButton::_refresh() {
    button->setText(describe(shortcut));
    clear_button->setVisible(shortcut.assigned());
}

void ShortcutButton::_record() {
    if (hotkeys_.window_keys()) {
        button->setText(QStringLiteral("Нажмите клавиши..."));
        reading_keys_ = true;
        button->setFocus(Qt::OtherFocusReason);
        return;
    }
    button->setText(QStringLiteral("Нажмите кнопку..."));
    hotkeys_.capture(
        [guard = QPointer<ShortcutButton>(this)](const Shortcut& captured) { _captured(guard, captured); });
}

void ShortcutButton::_captured(const QPointer<ShortcutButton>& button, const Shortcut& shortcut) {
    // On a hook thread the button may be destroyed at any moment, so it cannot be the context of the posted task:
    // the application object carries the task, and the guard is read on the UI thread.
    QCoreApplication* application = QCoreApplication::instance();
    // Without an application object nothing can carry the task to the UI thread, so the press is
    // dropped.
    if (application == nullptr) {
        return;
    }
    // The lambda copies both arguments, since the references may be dead by the time the queued
    // task runs.
    QMetaObject::invokeMethod(
        application,
        [button, shortcut] {
            if (button) {
                button->_apply(shortcut);
            }
        },
        Qt::QueuedConnection);
}

// Stores and shows the value before emitting, so a slot that reads `shortcut` sees the new one.
// The signal is sent even when the captured shortcut equals the old one.
void ShortcutButton::_apply(const Shortcut& captured) {
    shortcut = captured;
    _refresh();
    emit changed(shortcut);
}

bool ShortcutButton::eventFilter(QObject* watched, QEvent* event) {
    if (watched != button || !reading_keys_) {
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::FocusOut) {
        reading_keys_ = false;
        _refresh();
    } else if (event->type() == QEvent::KeyPress) {
        // Modifiers alone wait for their key; the key, Space and Enter included, never reaches the button.
        if (const std::optional<Shortcut> pressed = shortcut_of_key(*static_cast<QKeyEvent*>(event))) {
            reading_keys_ = false;
            _apply(*pressed);
        }
        return true;
    } else if (event->type() == QEvent::KeyRelease) {
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// When a capture is armed, this replaces the waiting text, and a press that arrives later still
// goes through `_apply` and sets the shortcut.
void ShortcutButton::_clear() {
    shortcut = Shortcut();
    _refresh();
    emit changed(shortcut);
}

} // namespace sayquill
