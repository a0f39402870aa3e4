// SPDX-License-Identifier: MIT
// GoogleTest entry for the portal tests: a session bus of their own, set before Qt first connects to one, and a
// Wayland session whose compositor offers nothing (no compositor at all), as on GNOME, where only the portal
// types. The Qt application itself stays offscreen.
#include "app/application.h"
#include "support/fake_remote_desktop.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        return RUN_ALL_TESTS();
    }
    const sayquill::test::PrivateBus bus;
    qputenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
    qputenv("WAYLAND_DISPLAY", "sayquill-tests-no-compositor");
    qputenv("XDG_SESSION_TYPE", "wayland");
    qputenv("XDG_CURRENT_DESKTOP", "GNOME");
    qunsetenv("SWAYSOCK");
    qunsetenv("HYPRLAND_INSTANCE_SIGNATURE");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int code = 0;
    {
        sayquill::GuardedApplication app(argc, argv);
        code = RUN_ALL_TESTS();
    }
    return code;
}
