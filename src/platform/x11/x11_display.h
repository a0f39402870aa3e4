// SPDX-License-Identifier: MIT
// Private X display connections and the capture of X protocol errors per thread.
#pragma once

#include <memory>
#include <string>

#include <X11/Xlib.h>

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

/// "BadWindow (3)" style text of an X error code.
[[nodiscard]] std::string error_text(Display* display, int code);

} // namespace sayquill::platform::x11
