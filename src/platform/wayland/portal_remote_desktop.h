// SPDX-License-Identifier: MIT
// Typing on Wayland desktops that offer programs no virtual keyboard (KDE Plasma, GNOME): a session of the
// RemoteDesktop portal with a keyboard, which presses the paste chord, and on GNOME the portal's clipboard of that
// session, which holds the text. Qt D-Bus; the UI thread.
#pragma once

#include "platform/clipboard.h"
#include "platform/desktop_session.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sayquill::platform::portal {

inline const QString REMOTE_DESKTOP = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
inline const QString CLIPBOARD = QStringLiteral("org.freedesktop.portal.Clipboard");

/// The device type of a keyboard in SelectDevices and AvailableDeviceTypes.
inline constexpr std::uint32_t KEYBOARD_DEVICE = 1;
/// The first RemoteDesktop version that keeps a permission across sessions (`restore_token`, `persist_mode`).
inline constexpr std::uint32_t PERSISTENCE_VERSION = 2;
/// `persist_mode`: until the user revokes it.
inline constexpr std::uint32_t PERSIST_UNTIL_REVOKED = 2;
/// The dialog of Start waits for the person; after this long it counts as not answered.
inline constexpr int START_TIMEOUT_MS = 5 * 60 * 1000;
/// Every other call of the session.
inline constexpr int CALL_TIMEOUT_MS = 10 * 1000;

/// What the portal on `bus` offers: the versions of its RemoteDesktop and Clipboard interfaces (0: missing), and
/// whether its RemoteDesktop has a keyboard. Blocking property reads.
struct RemoteDesktopOffer {
    std::uint32_t remote_desktop = 0;
    std::uint32_t clipboard = 0;
    bool keyboard = false;
};
[[nodiscard]] RemoteDesktopOffer remote_desktop_offer(const QDBusConnection& bus);

enum class SessionState : std::uint8_t {
    Off,      // not asked for
    Starting, // asked; the desktop (or the person in its dialog) has not answered yet
    Ready,    // the keyboard is ours
    Refused,  // the person or the desktop said no, or never answered
    Lost,     // the desktop closed the session or the portal left the bus
};

/// One key event: an evdev key code (its physical place) pressed or released.
struct KeyStroke {
    int code = 0;
    bool pressed = false;
};

/// A RemoteDesktop session with a keyboard and, when asked for, the clipboard. `start` returns at once; the
/// answers come through the event loop of the thread that made it. The restore token that the portal hands out
/// is kept in `tokens` (one use each: every start replaces it), so that a later start skips the dialog. When the
/// portal leaves the bus the session is lost; when it comes back, the session starts again with the token.
/// Thread: the one that made it.
class RemoteDesktop final : public QObject {
    Q_OBJECT
  public:
    using LogLine = std::function<void(const std::string&)>;
    RemoteDesktop(QDBusConnection bus, PermissionStore tokens, LogLine log, bool with_clipboard,
                  QObject* parent = nullptr);
    ~RemoteDesktop() override;
    RemoteDesktop(const RemoteDesktop&) = delete;
    RemoteDesktop& operator=(const RemoteDesktop&) = delete;

    /// Asks the portal for the session without waiting for the answer. Nothing while one is starting or ready.
    void start();
    [[nodiscard]] SessionState state() const { return state_.load(); }
    /// Whether the session's clipboard may be used (asked for, and granted with the session).
    [[nodiscard]] bool clipboard_enabled() const { return state() == SessionState::Ready && clipboard_enabled_; }

    /// Sends the key events in order; false at the first one the portal refused, or when the session is not ready.
    bool keys(const std::vector<KeyStroke>& strokes);

    /// Makes `content` the clipboard's, served from here while others read it; false when refused.
    bool set_selection(ClipboardContent content);
    /// The clipboard's content in every format known to be offered (the text formats when the portal has not
    /// told which); none when the clipboard cannot be read.
    [[nodiscard]] std::optional<ClipboardContent> selection();
    /// Whether the clipboard still holds what `set_selection` put there.
    [[nodiscard]] bool holds_ours() const { return ours_; }
    /// Whether a program has fetched what `set_selection` put there.
    [[nodiscard]] bool fetched() const { return fetched_; }

  private slots:
    void _on_closed();
    void _on_owner_changed(const QDBusObjectPath& session, const QVariantMap& options);
    void _on_transfer(const QDBusObjectPath& session, const QString& mime, uint serial);
    void _on_portal_owner(const QString& service, const QString& old_owner, const QString& new_owner);

  private:
    /// One call of the start: `next` gets the answer's results, a failure ends the start, and the answers to an
    /// earlier start are dropped.
    void _step(const QString& method, const QVariantList& args, QVariantMap options, int timeout_ms,
               std::function<void(const QVariantMap&)> next);
    void _select_devices();
    void _request_clipboard();
    void _start_session();
    void _started(const QVariantMap& results);
    void _fail(SessionState state, const std::string& line);
    void _drop_session();
    void _log(const std::string& line) const;
    [[nodiscard]] QDBusMessage _session_call(const QString& interface, const QString& method,
                                             const QVariantList& args) const;

    QDBusConnection bus_;
    PermissionStore tokens_;
    LogLine log_;
    bool with_clipboard_;
    std::uint32_t version_ = 0;
    // Each start counts up: answers to an earlier one are stale.
    unsigned attempt_ = 0;
    // The portal left the bus (it comes back with a fresh start); a session the desktop ended stays ended.
    bool restart_on_return_ = false;
    std::atomic<SessionState> state_{SessionState::Off};
    QString session_;
    bool clipboard_enabled_ = false;
    ClipboardContent served_;
    bool ours_ = false;
    bool fetched_ = false;
    // Owner changes that arrive while our own selection is being set describe the clipboard before it.
    bool setting_ = false;
    std::optional<QStringList> offered_;
};

/// The process's session, made by `request_desktop_permissions`; null before, or where none is needed.
[[nodiscard]] RemoteDesktop* remote_desktop();
/// Makes the process's session on the session bus, owned by the application object, and starts it.
void start_remote_desktop(PermissionStore tokens, RemoteDesktop::LogLine log, bool with_clipboard);

} // namespace sayquill::platform::portal
