// SPDX-License-Identifier: MIT
// The overlay on a real X server: showing it leaves the focus where it was (with a window manager), and a click
// on it reaches the window below.
#include "ui/overlay.h"

#include <QApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>
#include <memory>

// Xlib last: its macros (None, Bool, Status) break other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace sayquill {
namespace {

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

bool has_window_manager(Display* display) {
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                          &format, &items, &remaining, &data);
    const bool found = status == Success && items == 1;
    if (data != nullptr) {
        XFree(data);
    }
    return found;
}

class OverlayOnX11 : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            return;
        }
        x_display = DisplayPtr(XOpenDisplay(nullptr));
        if (x_display && !has_window_manager(x_display.get())) {
            // Focus on map is the window manager's decision: without one, no window would ever take the focus.
            window_manager = std::make_unique<QProcess>();
            window_manager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
        }
    }

    static void TearDownTestSuite() {
        if (window_manager) {
            window_manager->terminate();
            window_manager->waitForFinished(5000);
            window_manager.reset();
        }
        x_display.reset();
    }

    void SetUp() override {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            GTEST_SKIP() << "needs an X display (run under scripts/test-session)";
        }
        ASSERT_TRUE(x_display) << "cannot open the X display";
        ASSERT_TRUE(QTest::qWaitFor([] { return has_window_manager(x_display.get()); }, 10000))
            << "openbox did not start";
    }

    static DisplayPtr x_display;
    static std::unique_ptr<QProcess> window_manager;
};

DisplayPtr OverlayOnX11::x_display;
std::unique_ptr<QProcess> OverlayOnX11::window_manager;

TEST_F(OverlayOnX11, ShowingItLeavesTheFocusWhereItWas) {
    QWidget target;
    auto* field = new QLineEdit(&target);
    target.resize(300, 100);
    target.show();
    target.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&target));
    field->setFocus();

    // A plain window does take the focus here, so the check below can fail.
    QWidget plain;
    plain.resize(190, 54);
    plain.show();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&plain)) << "control: a plain window should take the focus";
    plain.hide();
    target.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&target));

    RecordingOverlay overlay;
    overlay.start({});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
    // Give a focus change the time the control needed; it must not come.
    EXPECT_FALSE(QTest::qWaitFor([&] { return QApplication::activeWindow() != &target; }, 500));
    EXPECT_EQ(QApplication::activeWindow(), &target);
    EXPECT_TRUE(field->hasFocus());
    overlay.finish();
}

// Counts the presses that reach it.
class ClickTarget final : public QWidget {
  public:
    int presses = 0;

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        ++presses;
        event->accept();
    }
};

class OverlayClickThrough : public testing::Test {
  protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QStringLiteral("xcb")) {
            GTEST_SKIP() << "needs an X display (run under scripts/test-session)";
        }
        x_display = DisplayPtr(XOpenDisplay(nullptr));
        ASSERT_TRUE(x_display) << "cannot open the X display";
    }

    void click_at(QPoint global) {
        Display* display = x_display.get();
        XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
    }

    DisplayPtr x_display;
};

TEST_F(OverlayClickThrough, APressOnTheOverlayReachesTheWindowBelow) {
    RecordingOverlay overlay;
    const QRect area(RecordingOverlay::overlay_position(QGuiApplication::primaryScreen()->availableGeometry()),
                     overlay.size());
    ClickTarget below;
    below.setWindowFlags(Qt::FramelessWindowHint);
    below.setGeometry(area.adjusted(-40, -40, 40, 40));
    below.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below));

    // Control: a window of the same kind that takes input, at the same place, catches the press itself.
    ClickTarget catcher;
    catcher.setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    catcher.setGeometry(area);
    catcher.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&catcher));
    click_at(area.center());
    ASSERT_TRUE(QTest::qWaitFor([&] { return catcher.presses == 1; }, 5000)) << "control: the press was not seen";
    EXPECT_EQ(below.presses, 0);
    catcher.hide();

    overlay.start({});
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&overlay));
    ASSERT_EQ(overlay.frameGeometry(), area);
    click_at(area.center());
    EXPECT_TRUE(QTest::qWaitFor([&] { return below.presses == 1; }, 5000))
        << "the press on the overlay did not reach the window below";
    overlay.finish();
}

} // namespace
} // namespace sayquill
