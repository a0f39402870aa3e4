// SPDX-License-Identifier: MIT
// Private X display connections and the capture of X protocol errors per thread.
#include "platform/x11/x11_display.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <deque>
#include <mutex>

namespace sayquill::platform::x11 {
namespace {

thread_local int trap_depth = 0;
thread_local int first_error = 0;

// Without a handler Xlib prints and exits on any error, and a stale window id (BadWindow) is routine here.
int on_x_error(Display* /*display*/, XErrorEvent* event) {
    if (first_error == 0) {
        first_error = event->error_code;
    }
    return 0;
}

Window active_window(Display* display) {
    const Atom property = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    Window window = None;
    if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 1, False, XA_WINDOW, &type, &format,
                           &count, &after, &data) == Success &&
        data != nullptr) {
        if (type == XA_WINDOW && format == 32 && count == 1) {
            window = *reinterpret_cast<Window*>(data);
        }
        XFree(data);
    }
    return window;
}

} // namespace

XDisplayPtr open_display() {
    static std::once_flag installed;
    std::call_once(installed, [] { XSetErrorHandler(on_x_error); });
    return XDisplayPtr(XOpenDisplay(nullptr));
}

ErrorTrap::ErrorTrap(Display* display) : display_(display) {
    if (trap_depth++ == 0) {
        first_error = 0;
    }
}

ErrorTrap::~ErrorTrap() {
    --trap_depth;
}

int ErrorTrap::take() {
    XSync(display_, False);
    const int code = first_error;
    first_error = 0;
    return code;
}

Window focused_window(Display* display) {
    ErrorTrap trap(display);
    const Window root = DefaultRootWindow(display);
    Window window = active_window(display);
    XWindowAttributes attributes{};
    // A window manager that quit leaves its last active window behind, possibly destroyed by now.
    if (window != None && (XGetWindowAttributes(display, window, &attributes) == 0 || trap.take() != 0)) {
        window = None;
    }
    if (window == None) {
        int revert = 0;
        XGetInputFocus(display, &window, &revert);
    }
    (void)trap.take();
    if (window == PointerRoot || window == root) {
        return None;
    }
    return window;
}

namespace {

struct Tree {
    Window parent = None;
    std::vector<Window> children;
};

Tree query_tree(Display* display, Window window) {
    Tree tree;
    Window root = None;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, window, &root, &tree.parent, &children, &count) == 0) {
        return {};
    }
    if (children != nullptr) {
        tree.children.assign(children, children + count);
        XFree(children);
    }
    return tree;
}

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

Window parent_of(Display* display, Window window) {
    return query_tree(display, window).parent;
}

std::vector<Window> children_of(Display* display, Window window) {
    return query_tree(display, window).children;
}

std::vector<std::string> focused_program(Display* dpy) {
    ErrorTrap trap(dpy);
    const Window focus = focused_window(dpy);
    if (focus == None) {
        return {};
    }
    // Toolkits focus a child of the window that carries the class.
    const Window root = DefaultRootWindow(dpy);
    for (Window window = focus; window != None && window != root; window = parent_of(dpy, window)) {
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
        for (const Window child : children_of(dpy, window)) {
            queue.push_back(child);
        }
    }
    (void)trap.take();
    return {};
}

std::string error_text(Display* display, int code) {
    std::array<char, 128> text{};
    XGetErrorText(display, code, text.data(), static_cast<int>(text.size()));
    return std::string(text.data()) + " (" + std::to_string(code) + ")";
}

} // namespace sayquill::platform::x11
