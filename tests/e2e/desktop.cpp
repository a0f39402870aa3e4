// SPDX-License-Identifier: MIT
// The virtual desktop of the end-to-end tests.
#include "e2e/desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>

namespace sayquill::e2e {

const std::vector<StateColour> STATE_COLOURS{
    {"idle", QColor(0x4c, 0x8d, 0xff)},
    {"recording", QColor(0xff, 0x4d, 0x4d)},
    {"working", QColor(0xff, 0xb0, 0x20)},
    {"off", QColor(0x6b, 0x72, 0x80)},
};

namespace {

// Windows come and go while the tests walk the tree; Xlib's default handler would end the process on the
// BadWindow that follows.
int ignore_x_errors(Display* /*display*/, XErrorEvent* /*error*/) {
    return 0;
}

Display* open_display() {
    XSetErrorHandler(ignore_x_errors);
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        const char* display = std::getenv("DISPLAY");
        throw std::runtime_error("cannot open the X display (DISPLAY is " +
                                 std::string(display != nullptr ? display : "unset") +
                                 "); run under scripts/test-session");
    }
    return d;
}

std::optional<unsigned long> cardinal_property(Display* d, Window w, const char* name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> out;
    if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 1, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
        if (count == 1 && format == 32) {
            out = *reinterpret_cast<unsigned long*>(data);
        }
        XFree(data);
    }
    return out;
}

void walk(Display* d, Window w, int depth, const std::function<void(Window, int)>& visit) {
    visit(w, depth);
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, w, &root, &parent, &children, &count) == 0) {
        return;
    }
    const std::vector<Window> list(children, children + count);
    XFree(children);
    for (Window c : list) {
        walk(d, c, depth + 1, visit);
    }
}

bool is_viewable(Display* d, Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(d, w, &a) != 0 && a.map_state == IsViewable;
}

QImage grab_from(Display* d, const Rect& area) {
    XImage* image = XGetImage(d, DefaultRootWindow(d), area.x, area.y, static_cast<unsigned>(area.width),
                              static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return {};
    }
    const auto channel = [](unsigned long pixel, unsigned long mask) {
        if (mask == 0) {
            return 0;
        }
        int shift = 0;
        while (((mask >> shift) & 1UL) == 0) {
            ++shift;
        }
        const unsigned long max = mask >> shift;
        return static_cast<int>(((pixel & mask) >> shift) * 255 / max);
    };
    QImage out(area.width, area.height, QImage::Format_RGB32);
    for (int y = 0; y < area.height; ++y) {
        for (int x = 0; x < area.width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            out.setPixel(
                x, y, qRgb(channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)));
        }
    }
    XDestroyImage(image);
    return out;
}

void send_root_message(Display* d, Window w, const char* type, std::array<long, 5> data) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, type, False);
    e.xclient.format = 32;
    std::copy(data.begin(), data.end(), e.xclient.data.l);
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
}

} // namespace

std::optional<QColor> dot_colour(const QImage& icon) {
    if (icon.isNull()) {
        return std::nullopt;
    }
    // (46, 46) of the 64x64 image lies inside both dots (the one over the logo at 38..62, the one alone at 8..56)
    // and far enough from their edges that scaling and antialiasing leave a disc of pure fill around it. The
    // most frequent colour rather than saturation: the "off" dot is grey.
    const double scale = icon.width() / 64.0;
    const double cx = 46.0 * scale;
    const double cy = 46.0 * icon.height() / 64.0;
    const double r = std::max(1.0, 4.0 * scale);
    std::map<QRgb, int> counts;
    for (int y = 0; y < icon.height(); ++y) {
        for (int x = 0; x < icon.width(); ++x) {
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= r) {
                ++counts[icon.pixel(x, y)];
            }
        }
    }
    if (counts.empty()) {
        return std::nullopt;
    }
    const auto best = std::max_element(counts.begin(), counts.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    return QColor(best->first);
}

std::string state_of(const QColor& colour) {
    const StateColour* nearest = nullptr;
    double nearest_distance = 0.0;
    for (const StateColour& s : STATE_COLOURS) {
        const double distance = std::hypot(colour.red() - s.colour.red(), colour.green() - s.colour.green(),
                                           colour.blue() - s.colour.blue());
        if (nearest == nullptr || distance < nearest_distance) {
            nearest = &s;
            nearest_distance = distance;
        }
    }
    // The four colours are at least 90 apart; 40 takes a scaled or slightly differently drawn dot.
    if (nearest != nullptr && nearest_distance <= 40.0) {
        return nearest->state;
    }
    return "other " + colour.name().toStdString();
}

void Desktop::CloseDisplay::operator()(_XDisplay* display) const {
    XCloseDisplay(display);
}

Desktop::Desktop() : owned_display_(open_display()), display_(owned_display_.get()) {
    if (_owned("WM_S0") || _owned("_NET_SYSTEM_TRAY_S0")) {
        throw std::runtime_error("another window manager or tray host runs on this display");
    }
    window_manager_ = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"});
    if (!wait_until([&] { return _owned("WM_S0"); }, std::chrono::seconds(10))) {
        throw std::runtime_error("openbox did not take the display (scripts/bootstrap installs it)");
    }
    _start_tray();
}

bool Desktop::_owned(const char* selection) {
    // Selections rather than root window properties: a window manager or tray that ended leaves its properties
    // behind, but its selection goes with its connection.
    return XGetSelectionOwner(display_, XInternAtom(display_, selection, False)) != None;
}

void Desktop::_start_tray() {
    // A bar at the top left, of a fixed width, with an opaque background. A bar that grows as an icon docks moves
    // the icon while Wine is still placing it, and Wine then leaves that icon unpainted.
    tray_ = std::make_unique<Process>(std::vector<std::string>{
        "trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "96", "--height", "32",
        "--SetDockType", "true", "--SetPartialStrut", "false", "--transparent", "false", "--expand", "true"});
    // Its bar may stay unmapped while it holds no icon: the selection is the sign that it serves.
    if (!wait_until([&] { return _owned("_NET_SYSTEM_TRAY_S0"); }, std::chrono::seconds(10))) {
        throw std::runtime_error(std::string("trayer did not become the tray host (scripts/bootstrap installs it); ") +
                                 (tray_->running() ? "it runs" : "it ended"));
    }
}

void Desktop::restart_tray() {
    tray_->signal(SIGKILL);
    (void)tray_->wait(std::chrono::seconds(5));
    tray_.reset();
    if (!wait_until([&] { return !_owned("_NET_SYSTEM_TRAY_S0"); }, std::chrono::seconds(10))) {
        throw std::runtime_error("the tray host's selection outlived it");
    }
    _start_tray();
}

Desktop::~Desktop() {
    // The tray goes first, so that no icon is left embedded in it when a later test starts.
    for (auto* p : {&tray_, &window_manager_}) {
        if (*p) {
            (*p)->signal(SIGTERM);
            if (!(*p)->wait(std::chrono::seconds(5))) {
                (*p)->signal(SIGKILL);
                (void)(*p)->wait(std::chrono::seconds(5));
            }
            p->reset();
        }
    }
    // What a window manager leaves on the root window would name a stale active window for the next test.
    XDeleteProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False));
    XSync(display_, False);
}

std::set<pid_t> Desktop::pids() const {
    std::set<pid_t> out;
    for (const auto* p : {&window_manager_, &tray_}) {
        if (*p) {
            out.insert((*p)->pid());
        }
    }
    return out;
}

std::vector<WindowId> Desktop::windows_of(pid_t pid, bool top_level) {
    std::vector<Window> out;
    walk(display_, DefaultRootWindow(display_), 0, [&](Window w, int depth) {
        if (depth == 0 || (top_level && depth != 1)) {
            return;
        }
        if (cardinal_property(display_, w, "_NET_WM_PID") == static_cast<unsigned long>(pid) &&
            is_viewable(display_, w)) {
            out.push_back(w);
        }
    });
    if (top_level) {
        // Managed windows are children of the window manager's frames: look one level down as well.
        walk(display_, DefaultRootWindow(display_), 0, [&](Window w, int depth) {
            if (depth != 2 || cardinal_property(display_, w, "_NET_WM_PID") != static_cast<unsigned long>(pid) ||
                !is_viewable(display_, w)) {
                return;
            }
            Window root = 0;
            Window parent = 0;
            Window* children = nullptr;
            unsigned count = 0;
            if (XQueryTree(display_, w, &root, &parent, &children, &count) != 0) {
                XFree(children);
                // Inside a frame of the window manager, not inside another window of its own.
                if (cardinal_property(display_, parent, "_NET_WM_PID") != static_cast<unsigned long>(pid)) {
                    out.push_back(w);
                }
            }
        });
    }
    return out;
}

std::optional<WindowId> Desktop::tray_icon(pid_t pid) {
    const auto tray_pid = static_cast<unsigned long>(tray_->pid());
    std::optional<WindowId> found;
    // Depth-first with the depth of the tray host's outermost window on the way down, if any.
    int tray_depth = -1;
    walk(display_, DefaultRootWindow(display_), 0, [&](Window w, int depth) {
        if (tray_depth >= 0 && depth <= tray_depth) {
            tray_depth = -1;
        }
        const auto owner = cardinal_property(display_, w, "_NET_WM_PID");
        if (tray_depth < 0 && owner == tray_pid) {
            tray_depth = depth;
        } else if (!found && tray_depth >= 0 && owner == static_cast<unsigned long>(pid) && is_viewable(display_, w)) {
            found = w;
        }
    });
    return found;
}

WindowId Desktop::tray_window() {
    const auto windows = windows_of(tray_->pid(), true);
    return windows.empty() ? 0 : windows.front();
}

Rect Desktop::geometry(WindowId window) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display_, window, &a) == 0) {
        return {};
    }
    int x = 0;
    int y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return Rect{x, y, a.width, a.height};
}

bool Desktop::is_popup(WindowId window) {
    XWindowAttributes a{};
    return XGetWindowAttributes(display_, window, &a) != 0 && a.override_redirect != 0;
}

QString Desktop::title(WindowId window) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    QString out;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024, False,
                           XInternAtom(display_, "UTF8_STRING", False), &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        out = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(count));
        XFree(data);
    }
    return out;
}

QImage Desktop::grab(const Rect& area) {
    return grab_from(display_, area);
}

void Desktop::move_pointer(int x, int y) {
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XSync(display_, False);
}

void Desktop::click(unsigned button) {
    press_button(button, true);
    press_button(button, false);
}

void Desktop::press_button(unsigned button, bool is_down) {
    XTestFakeButtonEvent(display_, button, is_down ? True : False, CurrentTime);
    XSync(display_, False);
}

void Desktop::key(unsigned long keysym) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
}

void Desktop::control_key(unsigned long keysym) {
    const KeyCode control = XKeysymToKeycode(display_, XK_Control_L);
    XTestFakeKeyEvent(display_, control, True, CurrentTime);
    key(keysym);
    XTestFakeKeyEvent(display_, control, False, CurrentTime);
    XSync(display_, False);
}

bool Desktop::activate(WindowId window, std::chrono::milliseconds limit) {
    // Source indication 2: a pager, which openbox obeys without its focus-stealing checks.
    send_root_message(display_, window, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
    return wait_until([&] { return active_window() == window; }, limit);
}

WindowId Desktop::active_window() {
    return static_cast<Window>(
        cardinal_property(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW").value_or(None));
}

void Desktop::close(WindowId window) {
    send_root_message(display_, window, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0});
}

DotWatcher::DotWatcher(const Rect& icon) : icon_(icon), thread_([this] { _watch(); }) {}

DotWatcher::~DotWatcher() {
    stop_ = true;
    thread_.join();
}

void DotWatcher::_watch() {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) {
        return;
    }
    while (!stop_) {
        const auto colour = dot_colour(grab_from(d, icon_));
        const std::string state = colour ? state_of(*colour) : std::string("none");
        {
            const std::scoped_lock lock(mutex_);
            if (seen_.empty() || seen_.back() != state) {
                seen_.push_back(state);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(d);
}

std::vector<std::string> DotWatcher::seen() {
    const std::scoped_lock lock(mutex_);
    return seen_;
}

std::string DotWatcher::now() {
    const std::scoped_lock lock(mutex_);
    return seen_.empty() ? std::string() : seen_.back();
}

bool DotWatcher::wait_for(const std::string& state, std::chrono::milliseconds limit) {
    return wait_until([&] { return now() == state; }, limit);
}

} // namespace sayquill::e2e
