// SPDX-License-Identifier: MIT
// Typing on wlroots compositors through a virtual keyboard whose keymap holds exactly the keys of what is typed,
// so any Unicode text arrives as itself whatever the user's layout.
#include "platform/key_injector.h"
#include "platform/linux_backends.h"
#include "platform/wayland/keymap_wayland.h"
#include "platform/wayland/wayland_connection.h"
#include "virtual-keyboard-unstable-v1-client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace sayquill::platform {
namespace {

// A pause after each keymap's upload before its first key, as measured on sway 1.7 (without it the first key was
// lost in about one run of six while every delivery still made a keyboard of its own).
constexpr std::chrono::milliseconds KEYMAP_SETTLE{30};
// On a seat without a keyboard, ours gives it one: every client then binds a keyboard of its own, and keys sent
// before a client has done so never reach it. Only the first delivery this soon after the start waits.
constexpr std::chrono::milliseconds SEAT_JOIN_WAIT{500};
// Requests between roundtrips: keeps libwayland's outgoing buffer from filling during a long text.
constexpr std::size_t EVENTS_PER_ROUNDTRIP = 64;
constexpr unsigned long NO_COMPOSITOR = 1;
constexpr unsigned long NO_VIRTUAL_KEYBOARD = 2;
constexpr unsigned long KEYMAP_REFUSED = 3;
constexpr unsigned long CONNECTION_LOST = 4;
constexpr std::uint32_t PRESSED = 1;
constexpr std::uint32_t RELEASED = 0;

std::uint32_t named_keysym(NamedKey key) {
    switch (key) {
    case NamedKey::Enter:
        return XKB_KEY_Return;
    case NamedKey::Escape:
        return XKB_KEY_Escape;
    case NamedKey::Control:
        return XKB_KEY_Control_L;
    case NamedKey::V:
        return XKB_KEY_v;
    }
    return XKB_KEY_NoSymbol;
}

// The keymap's characters of one run: a text with more distinct characters than a keymap holds is typed in
// runs, each with its own keymap.
std::size_t run_end(std::u32string_view text, std::size_t start, std::set<std::uint32_t>& keysyms) {
    std::size_t end = start;
    for (; end < text.size(); ++end) {
        const std::uint32_t keysym = wayland::keysym_of(text[end]);
        if (!keysyms.contains(keysym) && keysyms.size() == wayland::KEYMAP_CAPACITY) {
            break;
        }
        keysyms.insert(keysym);
    }
    return end;
}

class KeyInjectorWayland final : public KeyInjector {
  public:
    // The keyboard lives as long as the injector: one made per delivery would take the seat's keyboard away
    // again where no other keyboard is, and each client would rebind its own after the next one came.
    explicit KeyInjectorWayland(std::string sway_socket)
        : connection_(wayland::Connection::open()), sway_socket_(std::move(sway_socket)) {
        if (!connection_ || connection_->keyboards() == nullptr || connection_->seat() == nullptr) {
            return;
        }
        if (!connection_->seat_has_keyboard()) {
            first_key_at_ = std::chrono::steady_clock::now() + SEAT_JOIN_WAIT;
        }
        keyboard_ =
            zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->keyboards(), connection_->seat());
        // The protocol wants a keymap before any key; each delivery uploads its own.
        if (std::optional<wayland::Keymap> keymap = wayland::make_keymap({}); !keymap || _upload(*keymap) != 0) {
            _drop_keyboard();
        }
        keymap_ = {};
        connection_->roundtrip();
    }
    ~KeyInjectorWayland() override { _drop_keyboard(); }
    KeyInjectorWayland(const KeyInjectorWayland&) = delete;
    KeyInjectorWayland& operator=(const KeyInjectorWayland&) = delete;

    SendResult type(std::u32string_view text) override {
        SendResult result;
        for (std::size_t start = 0; start < text.size();) {
            std::set<std::uint32_t> keysyms;
            const std::size_t end = run_end(text, start, keysyms);
            result.error = _use_keymap(keysyms);
            if (result.error != 0) {
                return result;
            }
            for (std::size_t i = start; i < end; ++i) {
                const char32_t c = text[i];
                const bool line_break = c == U'\n';
                if (line_break) {
                    _modifier(keymap_.shift_key, keymap_.shift_mask, true);
                }
                _tap(keymap_.keys.at(wayland::keysym_of(c)));
                if (line_break) {
                    _modifier(keymap_.shift_key, keymap_.shift_mask, false);
                }
                if (!_pace()) {
                    return {result.sent, CONNECTION_LOST};
                }
                result.sent += key_events_of(text.substr(i, 1));
            }
            start = end;
        }
        if (!_settled()) {
            return {0, CONNECTION_LOST};
        }
        return result;
    }

    SendResult press(NamedKey key) override {
        const std::uint32_t keysym = named_keysym(key);
        if (const unsigned long error = _use_keymap({keysym}); error != 0) {
            return {0, error};
        }
        if (key == NamedKey::Control) {
            _modifier(keymap_.control_key, keymap_.control_mask, true);
            _modifier(keymap_.control_key, keymap_.control_mask, false);
        } else {
            _tap(keymap_.keys.at(keysym));
        }
        return _settled() ? SendResult{2, 0} : SendResult{0, CONNECTION_LOST};
    }

    void finish() override { _end_delivery(); }

    SendResult paste_chord() override { return _control_chord(XKB_KEY_v, false); }

    // Only sway names the focused program; elsewhere terminals get Control+C as well.
    SendResult copy_chord() override { return _control_chord(XKB_KEY_c, _focus_is_terminal()); }

    // The keyboard's modifiers are its own: what the user holds on another keyboard does not reach its keys.
    bool wait_modifiers_released(std::chrono::milliseconds /*limit*/) override { return true; }

    // Wayland tells no program which window has the focus.
    std::optional<std::string> foreground_title() override { return std::nullopt; }

  private:
    // Control and a letter, Shift held around it when asked, under a keymap of their own: no delivery's `finish`
    // follows a chord.
    SendResult _control_chord(std::uint32_t letter, bool with_shift) {
        if (const unsigned long error = _use_keymap({letter}); error != 0) {
            return {0, error};
        }
        _modifier(keymap_.control_key, keymap_.control_mask, true);
        if (with_shift) {
            _modifier(keymap_.shift_key, keymap_.shift_mask, true);
        }
        _tap(keymap_.keys.at(letter));
        if (with_shift) {
            _modifier(keymap_.shift_key, keymap_.shift_mask, false);
        }
        _modifier(keymap_.control_key, keymap_.control_mask, false);
        const bool ok = _settled();
        _end_delivery();
        if (!ok) {
            return {0, CONNECTION_LOST};
        }
        return {with_shift ? 6U : 4U, 0};
    }

    bool _focus_is_terminal() const {
        if (sway_socket_.empty()) {
            return false;
        }
        const std::optional<FocusedWindow> focus = sway_focused_window(sway_socket_);
        return focus && std::any_of(focus->names.begin(), focus->names.end(),
                                    [](const std::string& name) { return is_terminal_name(name); });
    }

    // The keyboard with a keymap of this delivery that holds `keysyms`; a new keymap only when the delivery's
    // current one lacks one of them.
    unsigned long _use_keymap(const std::set<std::uint32_t>& keysyms) {
        if (!connection_) {
            return NO_COMPOSITOR;
        }
        if (keyboard_ == nullptr) {
            return NO_VIRTUAL_KEYBOARD;
        }
        if (!keymap_.text.empty()) {
            bool has_all = true;
            for (const std::uint32_t keysym : keysyms) {
                has_all = has_all && keymap_.keys.contains(keysym);
            }
            if (has_all) {
                return 0;
            }
        }
        std::optional<wayland::Keymap> keymap = wayland::make_keymap(keysyms);
        if (!keymap) {
            return KEYMAP_REFUSED;
        }
        if (const unsigned long error = _upload(*keymap); error != 0) {
            return error;
        }
        if (!connection_->roundtrip()) {
            return CONNECTION_LOST;
        }
        std::this_thread::sleep_for(KEYMAP_SETTLE);
        std::this_thread::sleep_until(first_key_at_);
        return 0;
    }

    unsigned long _upload(wayland::Keymap& keymap) {
        const int fd = memfd_create("sayquill-keymap", MFD_CLOEXEC);
        if (fd < 0) {
            return static_cast<unsigned long>(errno);
        }
        const std::size_t size = keymap.text.size() + 1;
        const bool written =
            write(fd, keymap.text.c_str(), size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0;
        if (!written) {
            const int error = errno;
            close(fd);
            return static_cast<unsigned long>(error);
        }
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        close(fd);
        keymap_ = std::move(keymap);
        return 0;
    }

    void _tap(std::uint32_t key) {
        zwp_virtual_keyboard_v1_key(keyboard_, _time(), key, PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard_, _time(), key, RELEASED);
        requests_ += 2;
    }

    // Compositors take a virtual keyboard's modifier state from its own requests, not from its keys.
    void _modifier(std::uint32_t key, std::uint32_t mask, bool down) {
        modifiers_ = down ? modifiers_ | mask : modifiers_ & ~mask;
        zwp_virtual_keyboard_v1_key(keyboard_, _time(), key, down ? PRESSED : RELEASED);
        zwp_virtual_keyboard_v1_modifiers(keyboard_, modifiers_, 0, 0, 0);
        requests_ += 2;
    }

    bool _pace() {
        if (requests_ < EVENTS_PER_ROUNDTRIP) {
            return true;
        }
        requests_ = 0;
        return connection_->roundtrip();
    }

    // Every key of the call has reached the compositor.
    bool _settled() {
        requests_ = 0;
        return connection_->roundtrip();
    }

    // The next delivery uploads a keymap of its own.
    void _end_delivery() { keymap_ = {}; }

    void _drop_keyboard() {
        if (keyboard_ == nullptr) {
            return;
        }
        zwp_virtual_keyboard_v1_destroy(keyboard_);
        keyboard_ = nullptr;
        keymap_ = {};
        connection_->roundtrip();
    }

    std::uint32_t _time() const {
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
    }

    std::unique_ptr<wayland::Connection> connection_;
    std::string sway_socket_;
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    std::uint32_t modifiers_ = 0;
    wayland::Keymap keymap_;
    std::size_t requests_ = 0;
    std::chrono::steady_clock::time_point first_key_at_;
};

} // namespace

std::unique_ptr<KeyInjector> create_key_injector_wayland(const std::string& sway_socket) {
    return std::make_unique<KeyInjectorWayland>(sway_socket);
}

} // namespace sayquill::platform
