// SPDX-License-Identifier: MIT
// Typing on wlroots compositors through a virtual keyboard whose keymap holds exactly the keys of what is typed,
// so any Unicode text arrives as itself whatever the user's layout.
#include "platform/key_injector.h"
#include "platform/linux_backends.h"
#include "platform/wayland/keymap_wayland.h"
#include "platform/wayland/wayland_connection.h"
#include "virtual-keyboard-unstable-v1-client.h"

#include <cerrno>
#include <chrono>
#include <set>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon-keysyms.h>

namespace sayquill::platform {
namespace {

// sway 1.7 handed the first key after a new keymap to the target before the target had switched to that
// keymap in about one run of six; a roundtrip and this pause after the upload made it reliable.
constexpr std::chrono::milliseconds KEYMAP_SETTLE{30};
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
    KeyInjectorWayland() : connection_(wayland::Connection::open()) {}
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

    void finish() override { _drop_keyboard(); }

    SendResult paste_chord() override { return _control_chord(XKB_KEY_v); }

    // Wayland names no focused program, so terminals get Control+C as well.
    SendResult copy_chord() override { return _control_chord(XKB_KEY_c); }

    // The keyboard's modifiers are its own: what the user holds on another keyboard does not reach its keys.
    bool wait_modifiers_released(std::chrono::milliseconds /*limit*/) override { return true; }

    // Wayland tells no program which window has the focus.
    std::optional<std::string> foreground_title() override { return std::nullopt; }

  private:
    // Control and a letter on a keyboard of their own: no delivery's `finish` follows a chord.
    SendResult _control_chord(std::uint32_t letter) {
        if (const unsigned long error = _use_keymap({letter}); error != 0) {
            return {0, error};
        }
        _modifier(keymap_.control_key, keymap_.control_mask, true);
        _tap(keymap_.keys.at(letter));
        _modifier(keymap_.control_key, keymap_.control_mask, false);
        const bool ok = _settled();
        _drop_keyboard();
        return ok ? SendResult{4, 0} : SendResult{0, CONNECTION_LOST};
    }

    // A keyboard of this delivery holding `keysyms`; a new keymap only when the current one lacks one of them.
    unsigned long _use_keymap(const std::set<std::uint32_t>& keysyms) {
        if (!connection_) {
            return NO_COMPOSITOR;
        }
        if (connection_->keyboards() == nullptr || connection_->seat() == nullptr) {
            return NO_VIRTUAL_KEYBOARD;
        }
        if (keyboard_ != nullptr) {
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
        const int fd = memfd_create("sayquill-keymap", MFD_CLOEXEC);
        if (fd < 0) {
            return static_cast<unsigned long>(errno);
        }
        const std::size_t size = keymap->text.size() + 1;
        const bool written =
            write(fd, keymap->text.c_str(), size) == static_cast<ssize_t>(size) && lseek(fd, 0, SEEK_SET) == 0;
        if (!written) {
            const int error = errno;
            close(fd);
            return static_cast<unsigned long>(error);
        }
        if (keyboard_ == nullptr) {
            keyboard_ =
                zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(connection_->keyboards(), connection_->seat());
        }
        zwp_virtual_keyboard_v1_keymap(keyboard_, WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1, fd,
                                       static_cast<std::uint32_t>(size));
        close(fd);
        keymap_ = std::move(*keymap);
        if (!connection_->roundtrip()) {
            return CONNECTION_LOST;
        }
        std::this_thread::sleep_for(KEYMAP_SETTLE);
        return 0;
    }

    void _tap(std::uint32_t key) {
        zwp_virtual_keyboard_v1_key(keyboard_, _time(), key, PRESSED);
        zwp_virtual_keyboard_v1_key(keyboard_, _time(), key, RELEASED);
        requests_ += 2;
    }

    // Compositors take a virtual keyboard's modifier state from its own requests, not from its keys.
    void _modifier(std::uint32_t key, std::uint32_t mask, bool down) {
        zwp_virtual_keyboard_v1_key(keyboard_, _time(), key, down ? PRESSED : RELEASED);
        zwp_virtual_keyboard_v1_modifiers(keyboard_, down ? mask : 0, 0, 0, 0);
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
    zwp_virtual_keyboard_v1* keyboard_ = nullptr;
    wayland::Keymap keymap_;
    std::size_t requests_ = 0;
};

} // namespace

std::unique_ptr<KeyInjector> create_key_injector_wayland() {
    return std::make_unique<KeyInjectorWayland>();
}

} // namespace sayquill::platform
