// SPDX-License-Identifier: MIT
// Test helpers on a real X display: an XTest injector and a plain client window that records its events.
#pragma once

#include "support/wait.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace sayquill::test {

/// A mapped window covering the screen, focused, with the pointer over it; keeps the events it receives.
class ClientWindow {
  public:
    ClientWindow() : display_(XOpenDisplay(nullptr)) {
        if (display_ == nullptr) {
            return;
        }
        const Window root = DefaultRootWindow(display_);
        window_ = XCreateSimpleWindow(display_, root, 0, 0, 1280, 800, 0, 0, 0);
        XSelectInput(display_, window_,
                     ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask | StructureNotifyMask);
        XMapWindow(display_, window_);
        XEvent e{};
        do {
            XNextEvent(display_, &e);
        } while (e.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        XTestFakeMotionEvent(display_, -1, 640, 400, CurrentTime);
        XSync(display_, False);
    }
    ~ClientWindow() {
        if (display_ != nullptr) {
            XCloseDisplay(display_);
        }
    }
    ClientWindow(const ClientWindow&) = delete;
    ClientWindow& operator=(const ClientWindow&) = delete;

    [[nodiscard]] bool ok() const { return display_ != nullptr; }
    [[nodiscard]] Display* display() const { return display_; }

    void click(unsigned button) {
        XTestFakeButtonEvent(display_, button, True, CurrentTime);
        XTestFakeButtonEvent(display_, button, False, CurrentTime);
        XSync(display_, False);
    }
    void button(unsigned button, bool is_down) {
        XTestFakeButtonEvent(display_, button, is_down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void key(KeyCode keycode, bool is_down) {
        XTestFakeKeyEvent(display_, keycode, is_down ? True : False, CurrentTime);
        XSync(display_, False);
    }

    /// Reads events until one satisfies `stop` (true) or the time is up (false); every event read is kept.
    bool read_until(const std::function<bool(const XEvent&)>& stop,
                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        return wait_until(
            [&] {
                while (XPending(display_) > 0) {
                    XEvent e{};
                    XNextEvent(display_, &e);
                    events_.push_back(e);
                    if (stop(e)) {
                        return true;
                    }
                }
                return false;
            },
            limit, std::chrono::milliseconds(1));
    }
    [[nodiscard]] bool saw_button_press(unsigned button) const { return _saw_button(ButtonPress, button); }
    [[nodiscard]] bool saw_button_release(unsigned button) const { return _saw_button(ButtonRelease, button); }
    void forget() { events_.clear(); }

  private:
    [[nodiscard]] bool _saw_button(int type, unsigned button) const {
        for (const XEvent& e : events_) {
            if (e.type == type && e.xbutton.button == button) {
                return true;
            }
        }
        return false;
    }

    Display* display_ = nullptr;
    Window window_ = 0;
    std::vector<XEvent> events_;
};

} // namespace sayquill::test
