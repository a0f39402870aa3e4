// SPDX-License-Identifier: MIT
// Private X display connections and the capture of X protocol errors per thread.
#pragma once

#include <X11/Xlib.h>
#include <memory>
#include <string>
#include <vector>

namespace sayquill::platform::x11 {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using XDisplayPtr = std::unique_ptr<Display, DisplayCloser>;

/// Opens a private connection to $DISPLAY and makes sure the error handler below is installed; null on failure.
[[nodiscard]] XDisplayPtr open_display();

/// Collects the X errors raised on the calling thread between construction and `take` (after an XSync) instead
/// of letting Xlib end the process. Xlib's handler is process-wide, so it stores the codes per thread.
class ErrorTrap final {
  public:
    explicit ErrorTrap(Display* display);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    /// Syncs with the server and returns the first error code seen (0 = none), then starts over.
    int take();

  private:
    Display* display_;
};

/// The window that has the keyboard focus: the window manager's active window (_NET_ACTIVE_WINDOW) while it
/// exists, else the X input focus, which may be a child of the application's window or the manager's frame around
/// it. None when the focus rests on no window or on the root.
[[nodiscard]] Window focused_window(Display* display);

/// The parent of `window`, None for the root or when the window is gone.
[[nodiscard]] Window parent_of(Display* display, Window window);
/// The children of `window`, bottom first; none when the window is gone.
[[nodiscard]] std::vector<Window> children_of(Display* display, Window window);

/// The names of the program whose window has the focus, by the WM_CLASS of its client: the class, then the
/// instance when it is another word. Found above the focused window (toolkits focus a child) or below it (a window
/// manager's frame holds the client); empty when nothing has the focus or no window there has a class.
[[nodiscard]] std::vector<std::string> focused_program(Display* display);

/// "BadWindow (3)" style text of an X error code.
[[nodiscard]] std::string error_text(Display* display, int code);

} // namespace sayquill::platform::x11
