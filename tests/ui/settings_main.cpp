// SPDX-License-Identifier: MIT
// GoogleTest entry for the settings window tests: a guarded Qt application with the credential store out of reach.
#include "app/application.h"

#include <gtest/gtest.h>

// Building the window lists the audio devices, for which ALSA loads and unloads its plugins; their libraries'
// initialisers allocate memory that only becomes unreachable through the unloading. Keeping every library loaded
// until the process ends leaves that memory reachable, so the leak check stays on for everything else.
extern "C" int dlclose(void* /*handle*/) {
    return 0;
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) {
        // Test discovery runs at build time, where no display need exist.
        return RUN_ALL_TESTS();
    }
    // The window saves through the application's own credential store; with no session bus it is unavailable, so
    // a test can never touch a real stored key.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    // Offscreen unless the binary is built for a real X server.
#ifdef SAYQUILL_QT_PLATFORM
    qputenv("QT_QPA_PLATFORM", SAYQUILL_QT_PLATFORM);
#else
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
#endif
    sayquill::GuardedApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
