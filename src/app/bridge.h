// SPDX-License-Identifier: MIT
// The signals that carry work from the hook, loading and transcription threads into the GUI thread.
#pragma once

#include <QObject>
#include <QString>

namespace sayquill {

/// Lives on the GUI thread. Emitted elsewhere, a signal is queued and delivered in order; emitted on the GUI
/// thread, its handlers run at once.
class Bridge final : public QObject {
    Q_OBJECT
  signals:
    /// A hook's action name (see app/actions.h).
    void action(const QString& name);
    /// A transcription's return to idle after a failure; always "idle", after its `notice`.
    void state_changed(const QString& state);
    /// The engine's state or detail changed (a load began or ended).
    void engine_changed();
    /// A transcription's final text.
    void text_ready(const QString& text);
    /// A message for the user.
    void notice(const QString& message);
    /// The microphone's stream ended on its own: "{kind}: {message}".
    void microphone_lost(const QString& reason);
};

} // namespace sayquill
