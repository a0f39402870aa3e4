// SPDX-License-Identifier: MIT
// Key injection on X11 through XTest. A character that no key of the current layout gives is typed through a
// spare keycode (one without symbols) that is mapped to its keysym for the time of the text.
#include "platform/key_injector.h"
#include "platform/linux_backends.h"
#include "platform/x11/spare_keys_x11.h"
#include "platform/x11/x11_display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

namespace sayquill::platform {
namespace {

// Targets translate a keycode when they process the event, with the keymap they have re-read after the last
// MappingNotify: a remap too close to the presses before or after it types the wrong characters. Measured:
// 20 ms either side is reliable for Qt and xterm under Xvfb.
constexpr std::chrono::milliseconds SETTLE{20};
// Before a remap in the middle of a text the target must have handled every key typed with the old map, and a
// slow one lags behind: measured, a Qt editor built with AddressSanitizer takes ~0.5 ms per key event.
// Under load (two cores shared with builds) it lags further, so twice that is allowed.
constexpr std::chrono::microseconds SETTLE_PER_EVENT{1000};
constexpr std::chrono::milliseconds SETTLE_LIMIT{1000};
constexpr std::chrono::milliseconds POLL_STEP{5};
constexpr unsigned HELD_MODIFIERS = ShiftMask | ControlMask | Mod1Mask | Mod4Mask | Mod5Mask;
constexpr unsigned long NO_XTEST = 1;

using x11::KeyPlace;
using x11::SpareKeysX11;

// Linux evdev codes of the named keys; the X server's keycode is the evdev code + 8.
unsigned evdev_code(NamedKey key) {
    switch (key) {
    case NamedKey::V:
        return 47;
    case NamedKey::Control:
        return 29;
    case NamedKey::Enter:
        return 28;
    case NamedKey::Escape:
        return 1;
    }
    return 0;
}

KeySym keysym_of(char32_t cp) {
    switch (cp) {
    case U'\n':
    case U'\r':
        return XK_Return;
    case U'\t':
        return XK_Tab;
    case U'\b':
        return XK_BackSpace;
    default:
        break;
    }
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) {
        return cp;
    }
    return 0x01000000UL | cp;
}

class KeyInjectorX11 final : public KeyInjector {
  public:
    KeyInjectorX11() : display_(x11::open_display()) {
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        has_xtest_ = display_ && XTestQueryExtension(display_.get(), &event_base, &error_base, &major, &minor) != False;
    }

    ~KeyInjectorX11() override {
        finish();
        restore();
    }
    KeyInjectorX11(const KeyInjectorX11&) = delete;
    KeyInjectorX11& operator=(const KeyInjectorX11&) = delete;

    SendResult type(std::u32string_view text) override {
        if (!has_xtest_) {
            return {0, NO_XTEST};
        }
        x11::ErrorTrap trap(display_.get());
        _begin_session();
        std::size_t i = 0;
        while (i < text.size()) {
            const std::size_t end = _plan_run(text, i);
            for (; i < end; ++i) {
                _type_char(text[i]);
            }
        }
        if (const int code = trap.take(); code != 0) {
            return {0, static_cast<unsigned long>(code)};
        }
        return {key_events_of(text), 0};
    }

    SendResult press(NamedKey key) override {
        if (!has_xtest_) {
            return {0, NO_XTEST};
        }
        Display* dpy = display_.get();
        x11::ErrorTrap trap(dpy);
        _begin_session();
        const auto keycode = static_cast<KeyCode>(evdev_code(key) + 8);
        XTestFakeKeyEvent(dpy, keycode, True, CurrentTime);
        XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
        events_since_remap_ += 2;
        events_since_wait_ += 2;
        if (const int code = trap.take(); code != 0) {
            return {0, static_cast<unsigned long>(code)};
        }
        return {2, 0};
    }

    // The temporary symbols stay on the spare keys after a text: a target fetches the keymap only when it gets
    // to the mapping notification, and one busy for a while (an editor drawing new glyphs, measured) then reads
    // a restored map and loses every remapped character. The keys are spare, so keeping them mapped harms
    // nothing, and the next text reuses them; they are cleared when the injector ends.
    void finish() override {
        if (!session_) {
            return;
        }
        x11::ErrorTrap trap(display_.get());
        _set_shift(false);
        (void)trap.take();
        session_ = false;
    }

    void restore() {
        if (!display_ || ours_.empty()) {
            return;
        }
        Display* dpy = display_.get();
        x11::ErrorTrap trap(dpy);
        XSync(dpy, False);
        std::this_thread::sleep_for(SETTLE);
        std::array<KeySym, 2> none{NoSymbol, NoSymbol};
        for (const auto& entry : ours_) {
            XChangeKeyboardMapping(dpy, entry.first, 2, none.data(), 1);
        }
        (void)trap.take();
        ours_.clear();
    }

    SendResult paste_chord() override { return _control_chord(XK_v, false); }

    SendResult copy_chord() override {
        if (!display_) {
            return {0, NO_XTEST};
        }
        return _control_chord(XK_c, _focus_is_terminal());
    }

    bool wait_modifiers_released(std::chrono::milliseconds limit) override {
        if (!display_) {
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            XkbStateRec state{};
            if (XkbGetState(display_.get(), XkbUseCoreKbd, &state) != Success ||
                (state.base_mods & HELD_MODIFIERS) == 0) {
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(POLL_STEP);
        }
    }

    std::optional<std::string> foreground_title() override {
        if (!display_) {
            return std::nullopt;
        }
        x11::ErrorTrap trap(display_.get());
        const Window window = x11::focused_window(display_.get());
        if (window == None) {
            return std::nullopt;
        }
        // The focus may rest on a child of the titled top-level window.
        const Window root = DefaultRootWindow(display_.get());
        for (Window w = window; w != None && w != root; w = x11::parent_of(display_.get(), w)) {
            if (std::optional<std::string> title = _window_title(w)) {
                return title;
            }
        }
        (void)trap.take();
        return std::string();
    }

  private:
    // Control with the key that the current layout maps to `letter` (or any key with it when none does), Shift
    // held around it when asked.
    SendResult _control_chord(KeySym letter, bool with_shift) {
        if (!has_xtest_) {
            return {0, NO_XTEST};
        }
        Display* dpy = display_.get();
        x11::ErrorTrap trap(dpy);
        _begin_session();
        const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
        const auto direct = direct_.find(letter);
        const KeyCode key = direct != direct_.end() && direct->second.level == 0 ? direct->second.keycode
                                                                                 : XKeysymToKeycode(dpy, letter);
        _set_shift(false);
        XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
        if (with_shift) {
            XTestFakeKeyEvent(dpy, shift_, True, CurrentTime);
        }
        XTestFakeKeyEvent(dpy, key, True, CurrentTime);
        XTestFakeKeyEvent(dpy, key, False, CurrentTime);
        if (with_shift) {
            XTestFakeKeyEvent(dpy, shift_, False, CurrentTime);
        }
        XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
        const int code = trap.take();
        finish();
        if (code != 0 || ctrl == 0 || key == 0 || (with_shift && shift_ == 0)) {
            return {0, static_cast<unsigned long>(code != 0 ? code : BadValue)};
        }
        return {with_shift ? 6U : 4U, 0};
    }

    bool _focus_is_terminal() {
        const std::vector<std::string> names = x11::focused_program(display_.get());
        return std::any_of(names.begin(), names.end(), [](const std::string& n) { return is_terminal_name(n); });
    }

    void _begin_session() {
        if (session_) {
            return;
        }
        Display* dpy = display_.get();
        session_ = true;
        events_since_wait_ = 0;
        direct_.clear();
        std::vector<std::uint8_t> spare;
        XkbStateRec state{};
        XkbGetState(dpy, XkbUseCoreKbd, &state);
        XkbDescPtr xkb = XkbGetMap(dpy, XkbAllClientInfoMask, XkbUseCoreKbd);
        if (xkb == nullptr) {
            return;
        }
        // Spare keys are those without symbols and those still holding what we put there; a new keymap (a layout
        // switch with setxkbmap, a keyboard plugged in) may have taken ours away.
        std::map<std::uint8_t, SpareKeysX11::Held> kept;
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
            const auto keycode = static_cast<KeyCode>(kc);
            const int count = XkbKeyNumSyms(xkb, keycode);
            if (count == 0) {
                spare.push_back(keycode);
                continue;
            }
            if (auto our = ours_.find(keycode); our != ours_.end() && count <= 2 &&
                                                XkbKeySymEntry(xkb, keycode, 0, 0) == keysym_of(our->second.first)) {
                spare.push_back(keycode);
                kept.insert(*our);
                continue;
            }
            // The layout may have changed since the last text: what each key gives is read again.
            for (int level = 0; level < 2; ++level) {
                unsigned mods_used = 0;
                KeySym sym = NoSymbol;
                const unsigned mods =
                    XkbBuildCoreState(level == 0 ? 0U : static_cast<unsigned>(ShiftMask), state.group);
                if (XkbTranslateKeyCode(xkb, keycode, mods, &mods_used, &sym) != False && sym != NoSymbol) {
                    direct_.try_emplace(sym, KeyPlace{keycode, level});
                }
            }
        }
        XkbFreeKeyboard(xkb, 0, True);
        ours_ = kept;
        spare_keys_.start(std::move(spare), kept);
        shift_ = XKeysymToKeycode(dpy, XK_Shift_L);
    }

    // Maps the characters of the longest run of the text from `begin` that fits into the spare keys; returns its
    // end. Only when characters typed since the last wait hold every slot does it wait for the target to catch up.
    std::size_t _plan_run(std::u32string_view text, std::size_t begin) {
        const auto is_direct = [this](char32_t c) { return direct_.contains(keysym_of(c)); };
        for (int attempt = 0; attempt < 2 && !spare_keys_.empty(); ++attempt) {
            SpareKeysX11::Run run = spare_keys_.fit(text, begin, is_direct);
            if (run.end > begin) {
                _remap(run.wanted);
                return run.end;
            }
            _wait_for_target();
            spare_keys_.settled();
        }
        return begin + 1; // no spare key at all: the character is typed as far as it can be
    }

    void _wait_for_target() {
        XSync(display_.get(), False);
        const auto lag = std::chrono::duration_cast<std::chrono::milliseconds>(SETTLE_PER_EVENT *
                                                                               static_cast<long>(events_since_wait_));
        std::this_thread::sleep_for(SETTLE + std::min(lag, SETTLE_LIMIT));
        events_since_remap_ = 0;
        events_since_wait_ = 0;
    }

    void _remap(const std::set<char32_t>& wanted) {
        const std::map<std::uint8_t, SpareKeysX11::Held> changed = spare_keys_.assign(wanted);
        if (changed.empty()) {
            return;
        }
        Display* dpy = display_.get();
        if (events_since_remap_ > 0) {
            XSync(dpy, False);
            std::this_thread::sleep_for(SETTLE);
        }
        // One XKB map change for all keys: targets re-read the whole keymap on every notification, so a core
        // change per key makes a slow target fall further behind with each of them.
        XkbDescPtr xkb = XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
        if (xkb == nullptr) {
            return;
        }
        XkbMapChangesRec changes{};
        int first = 255;
        int last = 0;
        for (const auto& [kc, held] : changed) {
            const auto [plain, shifted] = held;
            // TWO_LEVEL: Shift alone selects the second symbol, Caps Lock does not swap them.
            std::array<int, 1> types{XkbTwoLevelIndex};
            if (XkbChangeTypesOfKey(xkb, kc, 1, XkbGroup1Mask, types.data(), &changes) != Success) {
                continue;
            }
            KeySym* syms = XkbResizeKeySyms(xkb, kc, 2);
            if (syms == nullptr) {
                continue;
            }
            syms[0] = keysym_of(plain);
            syms[1] = shifted != 0 ? keysym_of(shifted) : keysym_of(plain);
            ours_[kc] = {plain, shifted};
            first = std::min<int>(first, kc);
            last = std::max<int>(last, kc);
        }
        if (first <= last) {
            changes.changed = static_cast<unsigned short>(changes.changed | XkbKeySymsMask);
            changes.first_key_sym = static_cast<KeyCode>(first);
            changes.num_key_syms = static_cast<unsigned char>(last - first + 1);
            XkbChangeMap(dpy, xkb, &changes);
        }
        XkbFreeKeyboard(xkb, 0, True);
        XSync(dpy, False);
        std::this_thread::sleep_for(SETTLE);
        // The characters typed before this remap keep their slots until a wait: a lagging target may not have
        // reached their keys yet, and reusing a slot now would turn them into the new character.
        events_since_remap_ = 0;
    }

    void _set_shift(bool is_down) {
        if (is_down != shift_down_ && shift_ != 0) {
            XTestFakeKeyEvent(display_.get(), shift_, is_down ? True : False, CurrentTime);
            shift_down_ = is_down;
        }
    }

    void _type_char(char32_t c) {
        KeyPlace place{};
        if (c == U'\n' || c == U'\r') {
            // Shift+Return: a new line in chat programs, which send the message on Return; editors and terminals
            // take it as Return.
            const auto it = direct_.find(XK_Return);
            if (it == direct_.end()) {
                return;
            }
            place = {it->second.keycode, 1};
        } else if (auto it = direct_.find(keysym_of(c)); it != direct_.end()) {
            place = it->second;
        } else if (auto spare = spare_keys_.place_of(c)) {
            place = *spare;
        } else {
            return;
        }
        Display* dpy = display_.get();
        _set_shift(place.level == 1);
        spare_keys_.typed(c);
        XTestFakeKeyEvent(dpy, place.keycode, True, CurrentTime);
        XTestFakeKeyEvent(dpy, place.keycode, False, CurrentTime);
        events_since_remap_ += 2;
        events_since_wait_ += 2;
    }

    std::optional<std::string> _window_title(Window window) {
        Display* dpy = display_.get();
        const Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
        const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(dpy, window, net_name, 0, 4096, False, utf8, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr) {
            std::string title(reinterpret_cast<const char*>(data), count);
            XFree(data);
            if (type == utf8) {
                return title;
            }
        }
        // xterm and older clients: WM_NAME, possibly COMPOUND_TEXT for non-Latin titles.
        XTextProperty property{};
        if (XGetWMName(dpy, window, &property) == 0 || property.value == nullptr) {
            return std::nullopt;
        }
        char** list = nullptr;
        int items = 0;
        std::optional<std::string> title;
        if (Xutf8TextPropertyToTextList(dpy, &property, &list, &items) >= Success && list != nullptr) {
            title = items > 0 ? std::string(list[0]) : std::string();
            XFreeStringList(list);
        }
        XFree(property.value);
        return title;
    }

    x11::XDisplayPtr display_;
    bool has_xtest_ = false;
    bool session_ = false;
    std::size_t events_since_remap_ = 0;
    std::size_t events_since_wait_ = 0;
    std::map<KeySym, KeyPlace> direct_;
    SpareKeysX11 spare_keys_;
    std::map<std::uint8_t, SpareKeysX11::Held> ours_; // what we put on spare keys: plain, shifted
    KeyCode shift_ = 0;
    bool shift_down_ = false;
};

} // namespace

std::unique_ptr<KeyInjector> create_key_injector_x11() {
    return std::make_unique<KeyInjectorX11>();
}

} // namespace sayquill::platform
