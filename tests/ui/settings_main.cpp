// SPDX-License-Identifier: MIT
// GoogleTest entry for the settings window tests: a guarded Qt application with the credential store out of reach.
#include "app/application.h"

#include <gtest/gtest.h>

// PortAudio's ALSA plugins, loaded while the sound page lists the devices, keep memory from their initialisers past
// their unloading; not ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:snd_dlopen\n";
}

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // The window saves through the application's own credential store; with no session bus it is unavailable, so
    // a test can never touch a real stored key.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    sayquill::GuardedApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
