// SPDX-License-Identifier: MIT
// Global hotkeys: turns mouse-button and key presses anywhere on the desktop into action names.
#pragma once

#include "core/log_fn.h"
#include "platform/input_hooks.h"
#include "shortcuts/shortcuts.h"

#include <QString>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace sayquill {

/// The shortcut name of a key by its Windows virtual-key code ("esc", "f5", "d", "7", "vk186"); none for code 0.
/// Depends on the physical key alone, never on the layout. Thread: any.
[[nodiscard]] std::optional<QString> key_name(int virtual_key);

/// The modifier name of a modifier key ("ctrl", "alt", "shift", "win"), or none for any other key.
[[nodiscard]] std::optional<QString> modifier_name(int virtual_key);

/// The action name that the release of a binding's button or main key gives: this prefix, then the action's name
/// ("release:dictate", "release:mode:1").
inline const QString RELEASE_PREFIX = QStringLiteral("release:");

/// Decides per hook event: bound mouse buttons are swallowed (press and release) and act on the press; keys
/// always pass and act on an exact match; an armed capture takes the next press instead. A press that acted
/// also reports its release (`RELEASE_PREFIX` + action), whatever changed in between; the release of a button
/// whose press was swallowed is swallowed too. Auto-repeated key-downs never act: holding is a gesture of its own.
/// Thread: constructed, started, stopped, updated, enabled and armed on the UI thread; the event handlers run
/// on the hook threads and call `on_action` and the capture callback there. `update`, `set_enabled` and `capture`
/// return once the X11 grabs follow the change, so they must not be called from those callbacks. Where the desktop
/// holds the shortcuts (a Wayland portal) every binding is registered with it, named by its action, and its
/// presses and releases arrive on the UI thread.
class HotkeyManager final : public platform::InputSink {
  public:
    using ActionFn = std::function<void(const QString& action)>;
    using CaptureFn = std::function<void(const Shortcut& shortcut)>;
    /// The user's name of an action, shown in the desktop's shortcut settings.
    using DescribeFn = std::function<QString(const QString& action)>;
    using NoticeFn = std::function<void(const QString& message)>;

    /// Keeps a copy of `bindings`; `enabled` true, capture disarmed, no hooks until `start`. `describe` names the
    /// actions registered with a desktop (empty: their action names); `notice` tells the user that the desktop
    /// refused them.
    HotkeyManager(Bindings bindings, ActionFn on_action, LogFn log, DescribeFn describe = {}, NoticeFn notice = {});
    ~HotkeyManager() override;

    /// Installs the hooks. Throws platform::HookError when the system refuses them.
    void start();
    /// Removes the hooks and ends their threads; harmless when not started.
    void stop();
    /// Also hears the mouse's buttons from its devices, where the desktop gives no program its buttons (Wayland),
    /// or stops doing so. Empty, or why the devices cannot be read (logged as well); harmless where the hooks hear
    /// the buttons themselves.
    QString hear_device_buttons(bool on);
    /// Replaces the bindings with a copy of `bindings`.
    void update(const Bindings& bindings);
    /// Arms capture: the next press of x1, x2, middle or a named key goes to `callback` instead of acting.
    /// A later call replaces a callback that is still armed.
    void capture(CaptureFn callback);

    [[nodiscard]] bool enabled() const { return enabled_.load(); }
    /// False: mouse buttons get their usual behaviour back and only the `enabled` key binding acts.
    void set_enabled(bool is_enabled);

    [[nodiscard]] Bindings bindings() const;
    [[nodiscard]] bool capturing() const { return capturing_.load() != nullptr; }

    // Hook events (platform::InputSink).
    platform::HookVerdict mouse_event(platform::HookButton button, bool is_press) noexcept override;
    void key_event(int virtual_key, bool is_down) noexcept override;
    [[nodiscard]] std::uint8_t swallowed_buttons() const noexcept override;
    void shortcut_event(const std::string& id, bool is_press) noexcept override;
    void shortcuts_lost(const std::string& kind, const std::string& message) noexcept override;

  private:
    void _refresh_hooks();
    void _register_shortcuts();
    std::unique_ptr<CaptureFn> _take_capture();

    ActionFn on_action_;
    LogFn log_;
    DescribeFn describe_;
    NoticeFn notice_;
    mutable std::mutex lock_; // guards bindings_ only; never held across a callback
    Bindings bindings_;
    std::atomic<bool> enabled_{true};
    std::atomic<CaptureFn*> capturing_{nullptr};
    std::set<QString> pressed_modifiers_;
    // Mouse hook thread only: the buttons whose press was swallowed and whose release has not come yet, and the
    // action each one's press gave (empty: none), by HookButton.
    std::uint8_t held_swallowed_ = 0;
    std::array<QString, 4> button_actions_;
    // Keyboard hook thread only: the last key that went down and is still down (a repeat is a down of it, the
    // only key the system repeats), and the keys whose press acted, with their action.
    int last_down_key_ = 0;
    std::map<int, QString> key_actions_;
    // UI thread only: the desktop's shortcuts whose press acted and whose release has not come yet.
    std::set<QString> held_shortcuts_;
    std::unique_ptr<platform::InputHooks> hooks_;
    std::unique_ptr<platform::InputHooks> device_hooks_;
};

} // namespace sayquill
