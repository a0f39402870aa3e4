// SPDX-License-Identifier: MIT
// Keymaps of our own for the virtual keyboard. Every key has one level, so a character is typed by its key
// alone, whatever the user's layout; only the line break's Shift and the paste chord's Control are modifiers.
#include "platform/wayland/keymap_wayland.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <xkbcommon/xkbcommon.h>

namespace sayquill::platform::wayland {
namespace {

constexpr std::uint32_t FIRST_KEYCODE = 9; // xkb keycodes of evdev codes start at 8; 8 itself has no key
constexpr std::uint32_t EVDEV_OFFSET = 8;

struct ContextFree {
    void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct KeymapFree {
    void operator()(xkb_keymap* keymap) const { xkb_keymap_unref(keymap); }
};

std::string keysym_name(std::uint32_t keysym) {
    // xkbcommon names every keysym it can read back: "Cyrillic_pe", "U1F600", "0x1008ff13".
    std::array<char, 64> name{};
    if (xkb_keysym_get_name(keysym, name.data(), name.size()) <= 0) {
        return {};
    }
    return name.data();
}

std::string source_of(const std::set<std::uint32_t>& keysyms, std::uint32_t& keycode_after) {
    std::string keycodes;
    std::string symbols;
    std::uint32_t keycode = FIRST_KEYCODE;
    bool named = true;
    const auto add = [&](std::uint32_t keysym) {
        const std::string name = keysym_name(keysym);
        named = named && !name.empty();
        const std::string code = "<K" + std::to_string(keycode) + ">";
        keycodes += "  " + code + " = " + std::to_string(keycode) + ";\n";
        symbols += "  key " + code + " { [ " + name + " ] };\n";
        ++keycode;
    };
    add(XKB_KEY_Shift_L);
    add(XKB_KEY_Control_L);
    for (const std::uint32_t keysym : keysyms) {
        add(keysym);
    }
    keycode_after = named ? keycode : 0;
    return "xkb_keymap {\n"
           "xkb_keycodes \"sayquill\" {\n  minimum = 8;\n  maximum = 255;\n" +
           keycodes +
           "};\n"
           // The standard types and interpretations: XWayland 22.1 crashes on the next X client that connects
           // while it holds a keymap without them.
           "xkb_types \"sayquill\" { include \"complete\" };\n"
           "xkb_compat \"sayquill\" { include \"complete\" };\n"
           "xkb_symbols \"sayquill\" {\n" +
           symbols +
           "  modifier_map Shift { <K9> };\n"
           "  modifier_map Control { <K10> };\n"
           "};\n"
           "};\n";
}

} // namespace

std::uint32_t keysym_of(char32_t c) {
    switch (c) {
    case U'\n':
    case U'\r':
        return XKB_KEY_Return;
    case U'\t':
        return XKB_KEY_Tab;
    case U'\b':
        return XKB_KEY_BackSpace;
    case U'\x1b':
        return XKB_KEY_Escape;
    default:
        return xkb_utf32_to_keysym(c);
    }
}

std::optional<Keymap> make_keymap(const std::set<std::uint32_t>& keysyms) {
    if (keysyms.size() > KEYMAP_CAPACITY || keysyms.contains(XKB_KEY_NoSymbol)) {
        return std::nullopt;
    }
    std::uint32_t end = 0;
    const std::string source = source_of(keysyms, end);
    const std::unique_ptr<xkb_context, ContextFree> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) {
        return std::nullopt;
    }
    const std::unique_ptr<xkb_keymap, KeymapFree> keymap(xkb_keymap_new_from_string(
        context.get(), source.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    if (!keymap) {
        return std::nullopt;
    }
    Keymap result;
    // The compiled form, which every client's xkbcommon reads without includes of its own.
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    if (text == nullptr) {
        return std::nullopt;
    }
    result.text = text;
    std::free(text); // NOLINT(cppcoreguidelines-no-malloc): xkbcommon allocates with malloc
    result.shift_key = FIRST_KEYCODE - EVDEV_OFFSET;
    result.control_key = FIRST_KEYCODE + 1 - EVDEV_OFFSET;
    std::uint32_t keycode = FIRST_KEYCODE + 2;
    for (const std::uint32_t keysym : keysyms) {
        result.keys[keysym] = keycode - EVDEV_OFFSET;
        ++keycode;
    }
    const xkb_mod_index_t shift = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_SHIFT);
    const xkb_mod_index_t control = xkb_keymap_mod_get_index(keymap.get(), XKB_MOD_NAME_CTRL);
    if (shift == XKB_MOD_INVALID || control == XKB_MOD_INVALID || keycode != end) {
        return std::nullopt;
    }
    result.shift_mask = 1U << shift;
    result.control_mask = 1U << control;
    return result;
}

} // namespace sayquill::platform::wayland
