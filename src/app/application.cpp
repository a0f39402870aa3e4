// SPDX-License-Identifier: MIT
// The Qt application object with a crash guard around every event handler.
#include "app/application.h"

#include "platform/crash.h"

namespace sayquill {

bool GuardedApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        platform::report_current_exception();
        return false;
    }
}

} // namespace sayquill
