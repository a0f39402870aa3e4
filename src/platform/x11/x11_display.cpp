// SPDX-License-Identifier: MIT
// Private X display connections and the capture of X protocol errors per thread.
#include "platform/x11/x11_display.h"

#include <array>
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

std::string error_text(Display* display, int code) {
    std::array<char, 128> text{};
    XGetErrorText(display, code, text.data(), static_cast<int>(text.size()));
    return std::string(text.data()) + " (" + std::to_string(code) + ")";
}

} // namespace sayquill::platform::x11
