// SPDX-License-Identifier: MIT
// X11 has no integrity levels: input reaches every window of the display alike. A window's program is told by
// the WM_CLASS of its client window.
#include "platform/window_integrity.h"
#include "platform/x11/x11_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <deque>

namespace sayquill::platform {
namespace {

// A frame holds its client a level or two down; this bounds the search below a focused window that has no class.
constexpr std::size_t SEARCHED_WINDOWS = 64;

bool same_ignoring_case(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The class, then the instance when it is another word; empty for a window without WM_CLASS.
std::vector<std::string> class_names(Display* display, Window window) {
    XClassHint hint{};
    if (XGetClassHint(display, window, &hint) == 0) {
        return {};
    }
    const std::string instance = hint.res_name != nullptr ? hint.res_name : "";
    const std::string klass = hint.res_class != nullptr ? hint.res_class : "";
    if (hint.res_name != nullptr) {
        XFree(hint.res_name);
    }
    if (hint.res_class != nullptr) {
        XFree(hint.res_class);
    }
    std::vector<std::string> names;
    if (!klass.empty()) {
        names.push_back(klass);
    }
    if (!instance.empty() && !same_ignoring_case(instance, klass)) {
        names.push_back(instance);
    }
    return names;
}

} // namespace

IntegrityLevel process_integrity_level(std::uint32_t /*pid*/) {
    return {};
}

IntegrityLevel own_integrity_level() {
    return {};
}

Elevation foreground_elevation() {
    return Elevation::NotHigher;
}

std::vector<std::string> foreground_program() {
    const x11::XDisplayPtr display = x11::open_display();
    if (!display) {
        return {};
    }
    Display* dpy = display.get();
    x11::ErrorTrap trap(dpy);
    const Window focus = x11::focused_window(dpy);
    if (focus == None) {
        return {};
    }
    // Toolkits focus a child of the window that carries the class.
    const Window root = DefaultRootWindow(dpy);
    for (Window window = focus; window != None && window != root; window = x11::parent_of(dpy, window)) {
        if (std::vector<std::string> names = class_names(dpy, window); !names.empty()) {
            return names;
        }
    }
    // A window manager may focus its frame, which holds the client.
    std::deque<Window> queue(1, focus);
    for (std::size_t searched = 0; !queue.empty() && searched < SEARCHED_WINDOWS; ++searched) {
        const Window window = queue.front();
        queue.pop_front();
        if (window != focus) {
            if (std::vector<std::string> names = class_names(dpy, window); !names.empty()) {
                return names;
            }
        }
        for (const Window child : x11::children_of(dpy, window)) {
            queue.push_back(child);
        }
    }
    (void)trap.take();
    return {};
}

} // namespace sayquill::platform
