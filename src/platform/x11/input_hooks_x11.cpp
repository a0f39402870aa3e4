// SPDX-License-Identifier: MIT
// Global input on X11: XInput2 raw events on the root window of a private connection, and passive grabs of
// exactly the mouse buttons that are to be swallowed.
#include "platform/crash.h"
#include "platform/input_hooks.h"
#include "platform/linux_backends.h"
#include "platform/x11/x11_display.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

// Xlib last: its macros (None, Bool, Status) break headers included after it.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace sayquill::platform {
namespace {

constexpr std::array<std::pair<HookButton, unsigned>, 3> GRABBABLE_BUTTONS = {
    {{HookButton::Middle, 2U}, {HookButton::X1, 8U}, {HookButton::X2, 9U}}};
constexpr std::chrono::seconds REFRESH_WAIT{2};

HookButton button_of(unsigned x_button) {
    for (const auto& [button, number] : GRABBABLE_BUTTONS) {
        if (number == x_button) {
            return button;
        }
    }
    return HookButton::Other;
}

// X11 cannot decide per event: a button is swallowed by a passive grab set in advance, so the sink's verdict is
// only used to choose the grabs. A press that started a grab also brings its release to us, even when the grab
// was dropped in between (capture ending with that press); raw releases of grabbed buttons do not come at all.
class InputHooksX11 final : public InputHooks {
  public:
    explicit InputHooksX11(InputSink& sink) : sink_(sink), display_(x11::open_display()) {
        if (!display_) {
            throw HookError("cannot open the X display");
        }
        Display* dpy = display_.get();
        int event_base = 0;
        int error_base = 0;
        if (XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event_base, &error_base) == False) {
            throw HookError("the X server has no XInput extension");
        }
        int major = 2;
        int minor = 2;
        if (XIQueryVersion(dpy, &major, &minor) != Success) {
            throw HookError("the X server's XInput is older than 2.2");
        }
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XISetMask(bits.data(), XI_RawButtonPress);
        XISetMask(bits.data(), XI_RawButtonRelease);
        x11::ErrorTrap trap(dpy);
        XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
        if (const int code = trap.take(); code != 0) {
            throw HookError("cannot select raw input events: " + x11::error_text(dpy, code));
        }
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            throw HookError("eventfd failed");
        }
        (void)_apply_grabs();
        thread_ = guarded_thread([this] { _run(); });
    }

    ~InputHooksX11() override {
        stopping_.store(true);
        _wake();
        if (thread_.joinable()) {
            thread_.join();
        }
        if (wake_fd_ >= 0) {
            close(wake_fd_);
        }
    }

    InputHooksX11(const InputHooksX11&) = delete;
    InputHooksX11& operator=(const InputHooksX11&) = delete;

    std::string refresh() override {
        std::unique_lock guard(lock_);
        const std::uint64_t wanted = ++requested_;
        _wake();
        if (!applied_cv_.wait_for(guard, REFRESH_WAIT, [&] { return applied_ >= wanted; })) {
            return "the input thread did not answer in time";
        }
        return last_problem_;
    }

  private:
    void _wake() const {
        const std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
    }

    // Returns why a grab failed, or an empty text.
    std::string _apply_grabs() {
        Display* dpy = display_.get();
        const std::uint8_t wanted = sink_.swallowed_buttons();
        std::string problem;
        for (const auto& [button, number] : GRABBABLE_BUTTONS) {
            const std::uint8_t bit = button_bit(button);
            if ((wanted & bit) == (grabbed_ & bit)) {
                continue;
            }
            x11::ErrorTrap trap(dpy);
            if ((wanted & bit) != 0) {
                // AnyModifier: the grab must hold with Num Lock or Caps Lock on as well.
                XGrabButton(dpy, number, AnyModifier, DefaultRootWindow(dpy), False,
                            ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync, None, None);
            } else {
                XUngrabButton(dpy, number, AnyModifier, DefaultRootWindow(dpy));
            }
            if (const int code = trap.take(); code != 0) {
                problem = "cannot grab mouse button " + std::to_string(number) + ": " + x11::error_text(dpy, code);
                continue;
            }
            grabbed_ = static_cast<std::uint8_t>(grabbed_ ^ bit);
        }
        return problem;
    }

    void _handle(XEvent& event) {
        Display* dpy = display_.get();
        if (event.type == ButtonRelease) {
            const HookButton button = button_of(event.xbutton.button);
            if (button != HookButton::Other) {
                (void)sink_.mouse_event(button, false);
            }
            return;
        }
        if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_ ||
            XGetEventData(dpy, &event.xcookie) == False) {
            return;
        }
        const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
        switch (event.xcookie.evtype) {
        case XI_RawKeyPress:
        case XI_RawKeyRelease:
            sink_.key_event(virtual_key_of_evdev(raw->detail - 8), event.xcookie.evtype == XI_RawKeyPress);
            break;
        case XI_RawButtonPress:
        case XI_RawButtonRelease: {
            const HookButton button = button_of(static_cast<unsigned>(raw->detail));
            if (button != HookButton::Other) {
                (void)sink_.mouse_event(button, event.xcookie.evtype == XI_RawButtonPress);
            }
            break;
        }
        default:
            break;
        }
        XFreeEventData(dpy, &event.xcookie);
    }

    void _run() {
        Display* dpy = display_.get();
        std::array<pollfd, 2> fds{{{ConnectionNumber(dpy), POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
        while (!stopping_.load()) {
            bool had_events = false;
            while (XPending(dpy) > 0) {
                XEvent event{};
                XNextEvent(dpy, &event);
                _handle(event);
                had_events = true;
            }
            std::uint64_t wanted = 0;
            {
                const std::scoped_lock guard(lock_);
                wanted = requested_;
            }
            if (had_events || wanted != applied_seen_) {
                std::string problem = _apply_grabs();
                XFlush(dpy);
                const std::scoped_lock guard(lock_);
                if (wanted != applied_seen_) {
                    last_problem_ = std::move(problem);
                }
                applied_ = applied_seen_ = wanted;
                applied_cv_.notify_all();
            }
            if (XPending(dpy) > 0) {
                continue;
            }
            if (poll(fds.data(), fds.size(), -1) > 0 && (fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!read(wake_fd_, &count, sizeof count);
            }
        }
    }

    InputSink& sink_;
    x11::XDisplayPtr display_;
    int xi_opcode_ = 0;
    int wake_fd_ = -1;
    std::uint8_t grabbed_ = 0;
    std::atomic<bool> stopping_{false};
    std::mutex lock_; // guards requested_, applied_, last_problem_
    std::condition_variable applied_cv_;
    std::uint64_t requested_ = 0;
    std::uint64_t applied_ = 0;
    std::uint64_t applied_seen_ = 0; // hook thread only
    std::string last_problem_;
    std::thread thread_;
};

} // namespace

std::unique_ptr<InputHooks> create_input_hooks_x11(InputSink& sink) {
    return std::make_unique<InputHooksX11>(sink);
}

} // namespace sayquill::platform
