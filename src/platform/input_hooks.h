// SPDX-License-Identifier: MIT
// System-wide mouse and keyboard events for the hotkeys, with a per-event verdict for the mouse buttons.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sayquill::platform {

/// The mouse buttons a shortcut can name; `Other` is every other mouse event (moves, wheel, left, right).
enum class HookButton : std::uint8_t { Other, Middle, X1, X2 };

/// What happens to a mouse event: handed on unchanged, or kept from every other application.
enum class HookVerdict : std::uint8_t { Pass, Swallow };

/// One bit per button in a set of buttons.
constexpr std::uint8_t button_bit(HookButton button) {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(button));
}

/// Receives the events. Called on a hook thread; implementations must return at once and never throw.
class InputSink {
  public:
    InputSink() = default;
    InputSink(const InputSink&) = delete;
    InputSink& operator=(const InputSink&) = delete;
    virtual ~InputSink() = default;

    /// A press or release of a mouse button; the result decides whether other applications see it.
    virtual HookVerdict mouse_event(HookButton button, bool is_press) noexcept = 0;
    /// A key going down (auto-repeats included) or up, by Windows virtual-key code of the physical key.
    virtual void key_event(int virtual_key, bool is_down) noexcept = 0;
    /// The buttons whose events the sink would swallow now. Backends that cannot decide per event (X11 grabs
    /// buttons in advance) ask for this after every event and after `InputHooks::refresh`.
    [[nodiscard]] virtual std::uint8_t swallowed_buttons() const noexcept = 0;
    /// A shortcut that the desktop holds for us (`InputHooks::register_shortcuts`) was pressed or let go, by its
    /// id. Backends that see the input themselves never call it.
    virtual void shortcut_event(const std::string& /*id*/, bool /*is_press*/) noexcept {}
    /// The desktop no longer delivers the registered shortcuts (it refused them, or its service went away):
    /// `kind` and `message` say why, in the log's words. Only the desktop commands reach the program from now on.
    virtual void shortcuts_lost(const std::string& /*kind*/, const std::string& /*message*/) noexcept {}
};

/// A shortcut registered with the desktop: `id` comes back in `InputSink::shortcut_event`; `description` is shown
/// to the user in the desktop's settings; `trigger` the preferred keys in the XDG shortcuts form ("CTRL+ALT+F9"),
/// empty for none (the user picks them in the desktop's settings).
struct NamedShortcut {
    std::string id;
    std::string description;
    std::string trigger;
    friend bool operator==(const NamedShortcut&, const NamedShortcut&) = default;
};

/// Installed hooks; the destructor removes them and joins their threads. Thread: created and destroyed on one
/// thread (the UI thread); `refresh` from that thread.
class InputHooks {
  public:
    InputHooks() = default;
    InputHooks(const InputHooks&) = delete;
    InputHooks& operator=(const InputHooks&) = delete;
    virtual ~InputHooks() = default;

    /// Tells the hooks that the set of swallowed buttons may have changed; returns once it is in force (or after
    /// a bounded wait when the hook thread does not answer). The result is empty, or why a button could not be
    /// taken (another program holds it).
    [[nodiscard]] virtual std::string refresh() = 0;
    /// Hands the desktop the shortcuts it is to deliver, replacing those handed before. Only hooks whose desktop
    /// holds the shortcuts (a Wayland portal) use it; hooks that see the input themselves ignore it. It returns at
    /// once: the desktop may answer later, and a refusal arrives as `InputSink::shortcuts_lost`.
    virtual void register_shortcuts(const std::vector<NamedShortcut>& /*shortcuts*/) {}
};

/// Installing the hooks failed; the message names the OS cause.
class HookError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Installs the hooks and starts their threads; events go to `sink`, which must outlive the result.
/// Throws HookError when the hooks cannot be installed.
[[nodiscard]] std::unique_ptr<InputHooks> create_input_hooks(InputSink& sink);

/// Hooks that read the mouse's middle and side buttons from its devices, read only, where no hook of ours hears
/// them otherwise (Wayland); none elsewhere. Their verdicts cannot hold: the buttons' usual actions happen too.
/// Throws HookError when no device can be read (the message says why).
[[nodiscard]] std::unique_ptr<InputHooks> create_device_button_hooks(InputSink& sink);

/// The Windows virtual-key code of a physical key given by its Linux evdev code, as a US layout names it
/// (numeric-pad digits as with Num Lock on); 0 for a key without one.
[[nodiscard]] int virtual_key_of_evdev(int evdev_code);

} // namespace sayquill::platform
