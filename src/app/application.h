// SPDX-License-Identifier: MIT
// The Qt application object with a crash guard around every event handler.
#pragma once

#include <QApplication>

namespace sayquill {

/// An error that escapes an event handler becomes a crash report and abandons that handler only; the event
/// loop goes on. Thread: GUI.
class GuardedApplication final : public QApplication {
    Q_OBJECT
  public:
    GuardedApplication(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

} // namespace sayquill
