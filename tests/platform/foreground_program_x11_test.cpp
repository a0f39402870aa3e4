// SPDX-License-Identifier: MIT
// The focused window's program on a real X server: the class of the client whether the focus rests on it, on a
// child of it or on a frame around it, the window manager's active window first, and nothing where there is no
// client. Run with the display to itself: no window manager may move the focus meanwhile.
#include "platform/window_integrity.h"
#include "platform_test_support.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sayquill::platform {
namespace {

using Names = std::vector<std::string>;

/// Which window the row focuses, and which one the root names as the window manager's active one.
enum class Which { Nothing, Client, ChildOfClient, Frame, SameCase, Bare, Gone, Root };

struct FocusRow {
    const char* name;
    Which focus;
    Which active;
    Names expected;
};

class ForegroundProgramX11 : public testing::TestWithParam<FocusRow> {
  protected:
    void SetUp() override {
        display = XOpenDisplay(nullptr);
        if (display == nullptr) {
            GTEST_SKIP() << "needs the X display of scripts/test-session";
        }
        root_ = DefaultRootWindow(display);
        client_ = _top_level("sayquill-probe", "SayquillProbe");
        child_ = XCreateSimpleWindow(display, client_, 10, 10, 50, 50, 0, 0, 0);
        frame_ = _top_level(nullptr, nullptr);
        // The client inside the frame sits below a plain window, as a manager's decorations do.
        const Window border = XCreateSimpleWindow(display, frame_, 0, 0, 200, 20, 0, 0, 0);
        framed_ = XCreateSimpleWindow(display, frame_, 0, 20, 200, 180, 0, 0, 0);
        _set_class(framed_, "framed-app", "FramedApp");
        same_case_ = _top_level("xterm", "XTerm");
        bare_ = _top_level(nullptr, nullptr);
        gone_ = XCreateSimpleWindow(display, root_, 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(display, gone_);
        XMapSubwindows(display, client_);
        XMapWindow(display, border);
        XMapWindow(display, framed_);
        XSync(display, False);
    }
    void TearDown() override {
        if (display == nullptr) {
            return;
        }
        XDeleteProperty(display, root_, XInternAtom(display, "_NET_ACTIVE_WINDOW", False));
        XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
        XCloseDisplay(display);
    }

    Window window(Which which) const {
        switch (which) {
        case Which::Client:
            return client_;
        case Which::ChildOfClient:
            return child_;
        case Which::Frame:
            return frame_;
        case Which::SameCase:
            return same_case_;
        case Which::Bare:
            return bare_;
        case Which::Gone:
            return gone_;
        case Which::Root:
            return root_;
        case Which::Nothing:
            break;
        }
        return None;
    }

    Display* display = nullptr;

  private:
    Window _top_level(const char* instance, const char* klass) {
        const Window w = XCreateSimpleWindow(display, root_, 0, 0, 200, 200, 0, 0, 0);
        if (klass != nullptr) {
            _set_class(w, instance, klass);
        }
        XMapWindow(display, w);
        return w;
    }
    void _set_class(Window w, const char* instance, const char* klass) {
        std::string res_name = instance;
        std::string res_class = klass;
        XClassHint hint{res_name.data(), res_class.data()};
        XSetClassHint(display, w, &hint);
    }

    Window root_ = None;
    Window client_ = None;
    Window child_ = None;
    Window frame_ = None;
    Window framed_ = None;
    Window same_case_ = None;
    Window bare_ = None;
    Window gone_ = None;
};

TEST_P(ForegroundProgramX11, NamesTheClientsClass) {
    const FocusRow& row = GetParam();
    const Window focus = row.focus == Which::Root ? PointerRoot : window(row.focus);
    XSetInputFocus(display, focus, RevertToPointerRoot, CurrentTime);
    if (row.active != Which::Nothing) {
        const Window active = window(row.active);
        XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_NET_ACTIVE_WINDOW", False),
                        XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&active), 1);
    }
    XSync(display, False);
    EXPECT_EQ(foreground_program(), row.expected);
}

const Names PROBE{"SayquillProbe", "sayquill-probe"};

INSTANTIATE_TEST_SUITE_P(
    Table, ForegroundProgramX11,
    testing::Values(FocusRow{"focused_client", Which::Client, Which::Nothing, PROBE},
                    FocusRow{"focus_on_a_child_of_the_client", Which::ChildOfClient, Which::Nothing, PROBE},
                    FocusRow{"focus_on_the_managers_frame", Which::Frame, Which::Nothing, {"FramedApp", "framed-app"}},
                    FocusRow{"instance_that_only_differs_in_case", Which::SameCase, Which::Nothing, {"XTerm"}},
                    FocusRow{"active_window_before_the_focus", Which::Bare, Which::SameCase, {"XTerm"}},
                    FocusRow{"active_window_gone_then_the_focus", Which::Client, Which::Gone, PROBE},
                    FocusRow{"window_without_a_class", Which::Bare, Which::Nothing, {}},
                    FocusRow{"focus_follows_the_pointer_over_the_root", Which::Root, Which::Nothing, {}}),
    platform_test::CaseName{});

} // namespace
} // namespace sayquill::platform
