// SPDX-License-Identifier: MIT
// GoogleTest entry for tests that need a Qt application object (event loops, key store jobs, widgets).
#include "app/application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Test discovery runs the binary outside CTest's environment; widgets tests never need a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    sayquill::GuardedApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
