// SPDX-License-Identifier: MIT
// Global hotkeys: the per-event decisions of the mouse filter and the keyboard handlers.
#include "shortcuts/hotkeys.h"

#include "platform/crash.h"

#include <algorithm>
#include <utility>

namespace sayquill {
namespace {

using platform::HookButton;
using platform::HookVerdict;

const QString& button_name(HookButton button) {
    static const QString middle = QStringLiteral("middle");
    static const QString x1 = QStringLiteral("x1");
    static const QString x2 = QStringLiteral("x2");
    return button == HookButton::Middle ? middle : button == HookButton::X1 ? x1 : x2;
}

const QString& enabled_action() {
    static const QString name = QStringLiteral("enabled");
    return name;
}

} // namespace

std::optional<QString> modifier_name(int virtual_key) {
    switch (virtual_key) {
    case 0x11:
    case 0xA2:
    case 0xA3: // VK_CONTROL, VK_LCONTROL, VK_RCONTROL
        return QStringLiteral("ctrl");
    case 0x12:
    case 0xA4:
    case 0xA5: // VK_MENU, VK_LMENU, VK_RMENU (AltGr)
        return QStringLiteral("alt");
    case 0x10:
    case 0xA0:
    case 0xA1: // VK_SHIFT, VK_LSHIFT, VK_RSHIFT
        return QStringLiteral("shift");
    case 0x5B:
    case 0x5C: // VK_LWIN, VK_RWIN
        return QStringLiteral("win");
    default:
        return std::nullopt;
    }
}

std::optional<QString> key_name(int virtual_key) {
    switch (virtual_key) {
    case 0x1B:
        return QStringLiteral("esc");
    case 0x0D:
        return QStringLiteral("enter");
    case 0x20:
        return QStringLiteral("space");
    case 0x09:
        return QStringLiteral("tab");
    case 0x08:
        return QStringLiteral("backspace");
    default:
        break;
    }
    if (virtual_key >= 0x70 && virtual_key <= 0x7B) { // VK_F1 to VK_F12
        return QStringLiteral("f%1").arg(virtual_key - 0x70 + 1);
    }
    if (virtual_key <= 0) {
        return std::nullopt;
    }
    if ((virtual_key >= '0' && virtual_key <= '9')) {
        return QString(QChar(virtual_key));
    }
    if (virtual_key >= 'A' && virtual_key <= 'Z') {
        return QString(QChar(virtual_key - 'A' + 'a'));
    }
    return QStringLiteral("vk%1").arg(virtual_key);
}

HotkeyManager::HotkeyManager(Bindings bindings, ActionFn on_action, LogFn log, DescribeFn describe, NoticeFn notice)
    : on_action_(std::move(on_action)), log_(std::move(log)), describe_(std::move(describe)),
      notice_(std::move(notice)), bindings_(std::move(bindings)) {}

HotkeyManager::~HotkeyManager() {
    stop();
    delete capturing_.exchange(nullptr);
}

void HotkeyManager::start() {
    if (hooks_) {
        return;
    }
    try {
        hooks_ = platform::create_input_hooks(*this);
    } catch (const platform::HookError& e) {
        if (log_) {
            log_(QStringLiteral("HookError: %1").arg(QString::fromUtf8(e.what())));
        }
        throw;
    }
    _register_shortcuts();
}

void HotkeyManager::stop() {
    device_hooks_.reset();
    hooks_.reset();
}

QString HotkeyManager::hear_device_buttons(bool on) {
    if (!on) {
        device_hooks_.reset();
        return {};
    }
    if (device_hooks_) {
        return {};
    }
    try {
        device_hooks_ = platform::create_device_button_hooks(*this);
    } catch (const platform::HookError& e) {
        QString message = QString::fromUtf8(e.what());
        if (log_) {
            log_(QStringLiteral("HookError: %1").arg(message));
        }
        return message;
    }
    return {};
}

void HotkeyManager::update(const Bindings& bindings) {
    {
        const std::scoped_lock guard(lock_);
        bindings_ = bindings;
    }
    _refresh_hooks();
    _register_shortcuts();
}

void HotkeyManager::capture(CaptureFn callback) {
    delete capturing_.exchange(new CaptureFn(std::move(callback)));
    _refresh_hooks();
}

void HotkeyManager::set_enabled(bool is_enabled) {
    enabled_.store(is_enabled);
    _refresh_hooks();
}

Bindings HotkeyManager::bindings() const {
    const std::scoped_lock guard(lock_);
    return bindings_;
}

void HotkeyManager::_refresh_hooks() {
    if (!hooks_) {
        return;
    }
    const std::string problem = hooks_->refresh();
    if (!problem.empty() && log_) {
        log_(QStringLiteral("HookError: %1").arg(QString::fromStdString(problem)));
    }
}

void HotkeyManager::_register_shortcuts() {
    if (!hooks_) {
        return;
    }
    std::vector<platform::NamedShortcut> named;
    for (const auto& [action, shortcut] : bindings()) {
        const QString description = describe_ ? describe_(action) : action;
        named.push_back({action.toStdString(), description.toStdString(), xdg_trigger(shortcut).toStdString()});
    }
    hooks_->register_shortcuts(named);
}

std::unique_ptr<HotkeyManager::CaptureFn> HotkeyManager::_take_capture() {
    return std::unique_ptr<CaptureFn>(capturing_.exchange(nullptr));
}

HookVerdict HotkeyManager::mouse_event(HookButton button, bool is_press) noexcept {
    // Moves, wheel, left and right buttons: settled here, without the lock.
    if (button == HookButton::Other) {
        return HookVerdict::Pass;
    }
    const std::uint8_t bit = platform::button_bit(button);
    QString& pressed_action = button_actions_.at(static_cast<std::size_t>(button));
    if (!is_press) {
        // The release follows its press, whatever changed in between: a lone release would reach the window
        // under the pointer (Windows turns an X button's release into "back" or "forward").
        const bool was_swallowed = (held_swallowed_ & bit) != 0;
        held_swallowed_ = static_cast<std::uint8_t>(held_swallowed_ & ~bit);
        if (!pressed_action.isEmpty()) {
            const QString release = RELEASE_PREFIX + std::exchange(pressed_action, QString());
            platform::run_guarded([&] { on_action_(release); });
        }
        return was_swallowed ? HookVerdict::Swallow : HookVerdict::Pass;
    }
    pressed_action.clear();
    const QString& name = button_name(button);
    if (capturing_.load() != nullptr) {
        if (auto callback = _take_capture()) {
            platform::run_guarded([&] { (*callback)(Shortcut::mouse(name)); });
        }
        held_swallowed_ = static_cast<std::uint8_t>(held_swallowed_ | bit);
        return HookVerdict::Swallow;
    }
    if (!enabled_.load()) {
        return HookVerdict::Pass;
    }
    QString action;
    {
        const std::scoped_lock guard(lock_);
        for (const auto& [bound_action, shortcut] : bindings_) {
            if (shortcut.matches_mouse(name)) {
                action = bound_action;
                break;
            }
        }
    }
    if (action.isNull()) {
        return HookVerdict::Pass;
    }
    held_swallowed_ = static_cast<std::uint8_t>(held_swallowed_ | bit);
    pressed_action = action;
    platform::run_guarded([&] { on_action_(action); });
    return HookVerdict::Swallow;
}

void HotkeyManager::key_event(int virtual_key, bool is_down) noexcept {
    platform::run_guarded([&] {
        if (const auto modifier = modifier_name(virtual_key)) {
            if (is_down) {
                pressed_modifiers_.insert(*modifier);
            } else {
                pressed_modifiers_.erase(*modifier);
            }
            return;
        }
        if (!is_down) {
            if (virtual_key == last_down_key_) {
                last_down_key_ = 0;
            }
            if (const auto held = key_actions_.find(virtual_key); held != key_actions_.end()) {
                const QString release = RELEASE_PREFIX + held->second;
                key_actions_.erase(held);
                on_action_(release);
            }
            return;
        }
        // The system repeats only the key pressed last; a missed release is forgotten at the next other key.
        if (virtual_key == last_down_key_) {
            return;
        }
        last_down_key_ = virtual_key;
        key_actions_.erase(virtual_key);
        const auto name = key_name(virtual_key);
        if (!name) {
            return;
        }
        if (auto callback = _take_capture()) {
            QStringList held;
            for (const QString& m : pressed_modifiers_) {
                held.append(m);
            }
            (*callback)(Shortcut::keys(*name, held));
            return;
        }
        const Bindings copy = bindings();
        for (const auto& [action, shortcut] : copy) {
            if (shortcut.matches_key(*name, pressed_modifiers_)) {
                if (enabled_.load() || action == enabled_action()) {
                    key_actions_[virtual_key] = action;
                    on_action_(action);
                }
                return;
            }
        }
    });
}

void HotkeyManager::shortcut_event(const std::string& id, bool is_press) noexcept {
    platform::run_guarded([&] {
        const QString action = QString::fromStdString(id);
        if (!is_press) {
            if (held_shortcuts_.erase(action) > 0) {
                on_action_(RELEASE_PREFIX + action);
            }
            return;
        }
        // A shortcut being recorded on the settings page is read from that window, not from the desktop; an id of
        // an earlier registration whose action is gone does nothing.
        if (capturing()) {
            return;
        }
        const Bindings copy = bindings();
        const bool bound = std::any_of(copy.begin(), copy.end(), [&](const auto& b) { return b.first == action; });
        if (bound && (enabled_.load() || action == enabled_action())) {
            held_shortcuts_.insert(action);
            on_action_(action);
        }
    });
}

void HotkeyManager::shortcuts_lost(const std::string& kind, const std::string& message) noexcept {
    platform::run_guarded([&] {
        held_shortcuts_.clear();
        if (log_) {
            log_(QStringLiteral("%1: %2").arg(QString::fromStdString(kind), QString::fromStdString(message)));
        }
        if (notice_) {
            notice_(QStringLiteral("Рабочий стол не принял сочетания клавиш Sayquill. Привяжите в его настройках "
                                   "команды со страницы «Кнопки»."));
        }
    });
}

std::uint8_t HotkeyManager::swallowed_buttons() const noexcept {
    constexpr std::uint8_t ALL_BUTTONS = platform::button_bit(HookButton::Middle) |
                                         platform::button_bit(HookButton::X1) | platform::button_bit(HookButton::X2);
    if (capturing_.load() != nullptr) {
        return ALL_BUTTONS;
    }
    if (!enabled_.load()) {
        return 0;
    }
    std::uint8_t mask = 0;
    const std::scoped_lock guard(lock_);
    for (const HookButton button : {HookButton::Middle, HookButton::X1, HookButton::X2}) {
        for (const auto& binding : bindings_) {
            if (binding.second.matches_mouse(button_name(button))) {
                mask = static_cast<std::uint8_t>(mask | platform::button_bit(button));
                break;
            }
        }
    }
    return mask;
}

} // namespace sayquill
