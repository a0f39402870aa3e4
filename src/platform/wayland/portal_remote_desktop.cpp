// SPDX-License-Identifier: MIT
#include "platform/wayland/portal_remote_desktop.h"

#include "platform/key_injector.h"
#include "platform/linux_backends.h"
#include "platform/wayland/pipe_io.h"
#include "platform/wayland/portal.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QPointer>
#include <linux/input-event-codes.h>
#include <memory>

namespace sayquill::platform {
namespace portal {
namespace {

const QString SESSION_INTERFACE = QStringLiteral("org.freedesktop.portal.Session");
// Asked for when the portal has not said which formats the clipboard holds: the text is what a paste puts back.
const QStringList TEXT_FORMATS = {QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain")};

std::string text(const QString& value) {
    return value.toStdString();
}

// "cancelled", "refused" or the call's own error, for the log.
std::string why(const Response& response) {
    if (!response.error.isEmpty()) {
        return text(response.error);
    }
    return response.code == 1 ? "cancelled by the user" : "refused by the desktop";
}

QPointer<RemoteDesktop>& process_session() {
    static QPointer<RemoteDesktop> session;
    return session;
}

} // namespace

RemoteDesktopOffer remote_desktop_offer(const QDBusConnection& bus) {
    RemoteDesktopOffer offer;
    offer.remote_desktop = version(bus, REMOTE_DESKTOP);
    if (offer.remote_desktop == 0) {
        return offer;
    }
    offer.keyboard = (property(bus, REMOTE_DESKTOP, QStringLiteral("AvailableDeviceTypes")) & KEYBOARD_DEVICE) != 0;
    offer.clipboard = version(bus, CLIPBOARD);
    return offer;
}

RemoteDesktop::RemoteDesktop(QDBusConnection bus, PermissionStore tokens, LogLine log, bool with_clipboard,
                             QObject* parent)
    : QObject(parent), bus_(std::move(bus)), tokens_(std::move(tokens)), log_(std::move(log)),
      with_clipboard_(with_clipboard) {
    auto* watcher = new QDBusServiceWatcher(SERVICE, bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &RemoteDesktop::_on_portal_owner);
    if (with_clipboard_) {
        bus_.connect(SERVICE, PATH, CLIPBOARD, QStringLiteral("SelectionOwnerChanged"), this,
                     SLOT(_on_owner_changed(QDBusObjectPath, QVariantMap)));
        bus_.connect(SERVICE, PATH, CLIPBOARD, QStringLiteral("SelectionTransfer"), this,
                     SLOT(_on_transfer(QDBusObjectPath, QString, uint)));
    }
}

RemoteDesktop::~RemoteDesktop() {
    _drop_session();
}

void RemoteDesktop::start() {
    if (state() == SessionState::Starting || state() == SessionState::Ready) {
        return;
    }
    ++attempt_;
    state_ = SessionState::Starting;
    if (const QString problem = register_app(bus_); !problem.isEmpty()) {
        _log("PortalError: " + problem.toStdString());
    }
    version_ = version(bus_, REMOTE_DESKTOP);
    _step(QStringLiteral("CreateSession"), {}, {{QStringLiteral("session_handle_token"), new_token()}}, CALL_TIMEOUT_MS,
          [this](const QVariantMap& results) {
              // The handle comes as a string, though it names an object.
              session_ = results.value(QStringLiteral("session_handle")).toString();
              bus_.connect(SERVICE, session_, SESSION_INTERFACE, QStringLiteral("Closed"), this, SLOT(_on_closed()));
              _select_devices();
          });
}

void RemoteDesktop::_step(const QString& method, const QVariantList& args, QVariantMap options, int timeout_ms,
                          std::function<void(const QVariantMap&)> next) {
    const unsigned attempt = attempt_;
    call(
        bus_, REMOTE_DESKTOP, method, args, std::move(options), this,
        [this, attempt, method, next = std::move(next)](const Response& response) {
            if (attempt != attempt_) {
                return;
            }
            if (!response.ok()) {
                _fail(SessionState::Refused, "PortalError: RemoteDesktop " + text(method) + ": " + why(response));
                return;
            }
            next(response.results);
        },
        timeout_ms);
}

void RemoteDesktop::_select_devices() {
    QVariantMap options{{QStringLiteral("types"), KEYBOARD_DEVICE}};
    if (version_ >= PERSISTENCE_VERSION) {
        options.insert(QStringLiteral("persist_mode"), PERSIST_UNTIL_REVOKED);
        const std::optional<std::string> token = tokens_.read ? tokens_.read() : std::nullopt;
        if (token && !token->empty()) {
            options.insert(QStringLiteral("restore_token"), QString::fromStdString(*token));
        }
    }
    _step(QStringLiteral("SelectDevices"), {QVariant::fromValue(QDBusObjectPath(session_))}, options, CALL_TIMEOUT_MS,
          [this](const QVariantMap& /*results*/) {
              if (with_clipboard_) {
                  _request_clipboard();
              } else {
                  _start_session();
              }
          });
}

void RemoteDesktop::_request_clipboard() {
    QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, PATH, CLIPBOARD, QStringLiteral("RequestClipboard"));
    message.setArguments({QVariant::fromValue(QDBusObjectPath(session_)), QVariantMap()});
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, CALL_TIMEOUT_MS), this);
    const unsigned attempt = attempt_;
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher* done) {
        done->deleteLater();
        if (attempt != attempt_) {
            return;
        }
        if (done->isError()) {
            // Typing by the paste chord still needs a clipboard; the session goes on and says what it lacks.
            _log("PortalError: Clipboard RequestClipboard: " + text(done->error().message()));
        }
        _start_session();
    });
}

void RemoteDesktop::_start_session() {
    _step(QStringLiteral("Start"), {QVariant::fromValue(QDBusObjectPath(session_)), QString()}, {}, START_TIMEOUT_MS,
          [this](const QVariantMap& results) { _started(results); });
}

void RemoteDesktop::_started(const QVariantMap& results) {
    if ((results.value(QStringLiteral("devices")).toUInt() & KEYBOARD_DEVICE) == 0) {
        _fail(SessionState::Refused, "PortalError: RemoteDesktop Start: no keyboard granted");
        return;
    }
    clipboard_enabled_ = with_clipboard_ && results.value(QStringLiteral("clipboard_enabled")).toBool();
    // A token serves one start: the next one needs the new token.
    const QString token = results.value(QStringLiteral("restore_token")).toString();
    if (!token.isEmpty() && tokens_.write) {
        tokens_.write(token.toStdString());
    }
    state_ = SessionState::Ready;
    std::string line = "RemoteDesktop session started: keyboard";
    if (with_clipboard_) {
        line += clipboard_enabled_ ? ", clipboard" : ", no clipboard";
    }
    _log(line);
}

void RemoteDesktop::_fail(SessionState state, const std::string& line) {
    _log(line);
    _drop_session();
    state_ = state;
}

void RemoteDesktop::_drop_session() {
    if (!session_.isEmpty()) {
        bus_.disconnect(SERVICE, session_, SESSION_INTERFACE, QStringLiteral("Closed"), this, SLOT(_on_closed()));
        close_session(bus_, session_);
    }
    session_.clear();
    clipboard_enabled_ = false;
    served_.clear();
    ours_ = false;
    offered_.reset();
}

void RemoteDesktop::_log(const std::string& line) const {
    if (log_) {
        log_(line);
    }
}

void RemoteDesktop::_on_closed() {
    if (state() != SessionState::Starting && state() != SessionState::Ready) {
        return;
    }
    ++attempt_;
    restart_on_return_ = false;
    _fail(SessionState::Lost, "PortalError: the desktop ended the RemoteDesktop session");
}

void RemoteDesktop::_on_portal_owner(const QString& /*service*/, const QString& /*old_owner*/,
                                     const QString& new_owner) {
    if (new_owner.isEmpty()) {
        if (state() == SessionState::Starting || state() == SessionState::Ready) {
            ++attempt_;
            restart_on_return_ = true;
            _fail(SessionState::Lost, "PortalError: the desktop portal left the session bus");
        }
        return;
    }
    if (state() == SessionState::Lost && restart_on_return_) {
        _log("the desktop portal is back: starting the RemoteDesktop session again");
        start();
    }
}

QDBusMessage RemoteDesktop::_session_call(const QString& interface, const QString& method,
                                          const QVariantList& args) const {
    QDBusMessage message = QDBusMessage::createMethodCall(SERVICE, PATH, interface, method);
    QVariantList all{QVariant::fromValue(QDBusObjectPath(session_))};
    all.append(args);
    message.setArguments(all);
    return bus_.call(message, QDBus::Block, CALL_TIMEOUT_MS);
}

bool RemoteDesktop::keys(const std::vector<KeyStroke>& strokes) {
    if (state() != SessionState::Ready) {
        return false;
    }
    std::vector<int> held;
    for (const KeyStroke& stroke : strokes) {
        const QDBusMessage reply = _session_call(REMOTE_DESKTOP, QStringLiteral("NotifyKeyboardKeycode"),
                                                 {QVariantMap(), stroke.code, stroke.pressed ? 1U : 0U});
        if (reply.type() != QDBusMessage::ReplyMessage) {
            _log("PortalError: RemoteDesktop NotifyKeyboardKeycode: " + text(reply.errorMessage()));
            // A key left down would turn the user's own typing into shortcuts.
            for (const int code : held) {
                (void)_session_call(REMOTE_DESKTOP, QStringLiteral("NotifyKeyboardKeycode"), {QVariantMap(), code, 0U});
            }
            return false;
        }
        if (stroke.pressed) {
            held.push_back(stroke.code);
        } else {
            std::erase(held, stroke.code);
        }
    }
    return true;
}

bool RemoteDesktop::set_selection(ClipboardContent content) {
    if (!clipboard_enabled()) {
        return false;
    }
    QStringList mimes;
    for (const ClipboardFormat& format : content) {
        mimes << QString::fromStdString(format.mime);
    }
    // Served from the moment the portal hears of it: a reader may ask at once.
    ClipboardContent before = std::exchange(served_, std::move(content));
    setting_ = true;
    const QDBusMessage reply =
        _session_call(CLIPBOARD, QStringLiteral("SetSelection"), {QVariantMap{{QStringLiteral("mime_types"), mimes}}});
    // News of the clipboard before ours may still wait in the queue: it must not count as a later change.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    setting_ = false;
    if (reply.type() != QDBusMessage::ReplyMessage) {
        served_ = std::move(before);
        _log("PortalError: Clipboard SetSelection: " + text(reply.errorMessage()));
        return false;
    }
    ours_ = true;
    fetched_ = false;
    offered_ = mimes;
    return true;
}

std::optional<ClipboardContent> RemoteDesktop::selection() {
    if (!clipboard_enabled()) {
        return std::nullopt;
    }
    if (ours_) {
        return served_;
    }
    ClipboardContent content;
    for (const QString& mime : offered_.value_or(TEXT_FORMATS)) {
        const QDBusReply<QDBusUnixFileDescriptor> reply =
            _session_call(CLIPBOARD, QStringLiteral("SelectionRead"), {mime});
        std::string bytes;
        if (reply.isValid() && reply.value().isValid() && wayland::read_all(reply.value().fileDescriptor(), bytes)) {
            content.push_back({mime.toStdString(), std::move(bytes)});
        }
    }
    // Without the portal's list of formats an empty answer is no answer: putting it back would empty the clipboard.
    if (!offered_ && content.empty()) {
        return std::nullopt;
    }
    return content;
}

void RemoteDesktop::_on_owner_changed(const QDBusObjectPath& session, const QVariantMap& options) {
    if (session.path() != session_ || setting_) {
        return;
    }
    if (!options.value(QStringLiteral("session_is_owner")).toBool()) {
        ours_ = false;
        offered_ = options.value(QStringLiteral("mime_types")).toStringList();
    }
}

void RemoteDesktop::_on_transfer(const QDBusObjectPath& session, const QString& mime, uint serial) {
    if (session.path() != session_) {
        return;
    }
    bool written = false;
    for (const ClipboardFormat& format : served_) {
        if (QString::fromStdString(format.mime) != mime) {
            continue;
        }
        const QDBusReply<QDBusUnixFileDescriptor> reply =
            _session_call(CLIPBOARD, QStringLiteral("SelectionWrite"), {serial});
        // The descriptor closes at the end of this scope, before the portal hears that the transfer is done.
        written = reply.isValid() && reply.value().isValid() &&
                  wayland::write_all(reply.value().fileDescriptor(), format.bytes);
        fetched_ = fetched_ || written;
        break;
    }
    QDBusMessage done = QDBusMessage::createMethodCall(SERVICE, PATH, CLIPBOARD, QStringLiteral("SelectionWriteDone"));
    done.setArguments({QVariant::fromValue(session), serial, written});
    bus_.call(done, QDBus::NoBlock);
}

RemoteDesktop* remote_desktop() {
    return process_session().data();
}

void start_remote_desktop(PermissionStore tokens, RemoteDesktop::LogLine log, bool with_clipboard) {
    QPointer<RemoteDesktop>& session = process_session();
    delete session.data();
    session = new RemoteDesktop(QDBusConnection::sessionBus(), std::move(tokens), std::move(log), with_clipboard,
                                QCoreApplication::instance());
    // Closed while the bus is still there: the application object's children go after Qt D-Bus has shut down.
    static const QMetaObject::Connection at_quit = QObject::connect(
        QCoreApplication::instance(), &QCoreApplication::aboutToQuit, [] { delete process_session().data(); });
    session->start();
}

} // namespace portal

namespace {

// Why a key call of the portal's keyboard did not happen: the counts of `SendResult::error`.
constexpr unsigned long TYPED_BY_PASTE = 5;
constexpr unsigned long NO_PORTAL = 6;
constexpr unsigned long NOT_YET_GRANTED = 7;
constexpr unsigned long NOT_GRANTED = 8;
constexpr unsigned long PORTAL_FAILED = 9;

int key_code(NamedKey key) {
    switch (key) {
    case NamedKey::Enter:
        return KEY_ENTER;
    case NamedKey::Escape:
        return KEY_ESC;
    case NamedKey::Control:
        return KEY_LEFTCTRL;
    case NamedKey::V:
        return KEY_V;
    }
    return KEY_RESERVED;
}

// The portal's keyboard gives no way to type characters by themselves (keys follow the user's layout): texts go
// by the clipboard, and this presses the chord and the named keys by their places.
class KeyInjectorPortal final : public KeyInjector {
  public:
    SendResult type(std::u32string_view /*text*/) override { return {0, TYPED_BY_PASTE}; }

    SendResult press(NamedKey key) override {
        const int code = key_code(key);
        return _send({{code, true}, {code, false}});
    }

    void finish() override {}

    SendResult paste_chord() override { return _chord(KEY_V); }
    // Wayland names no focused program, so terminals get Control+C as well.
    SendResult copy_chord() override { return _chord(KEY_C); }

    // The portal's keyboard keeps its own modifiers.
    bool wait_modifiers_released(std::chrono::milliseconds /*limit*/) override { return true; }
    // Wayland tells no program which window has the focus.
    std::optional<std::string> foreground_title() override { return std::nullopt; }

  private:
    static SendResult _chord(int letter) {
        return _send({{KEY_LEFTCTRL, true}, {letter, true}, {letter, false}, {KEY_LEFTCTRL, false}});
    }

    static SendResult _send(const std::vector<portal::KeyStroke>& strokes) {
        portal::RemoteDesktop* session = portal::remote_desktop();
        if (session == nullptr) {
            return {0, NO_PORTAL};
        }
        switch (session->state()) {
        case portal::SessionState::Off:
            return {0, NO_PORTAL};
        case portal::SessionState::Starting:
            return {0, NOT_YET_GRANTED};
        case portal::SessionState::Refused:
        case portal::SessionState::Lost:
            return {0, NOT_GRANTED};
        case portal::SessionState::Ready:
            break;
        }
        return session->keys(strokes) ? SendResult{strokes.size(), 0} : SendResult{0, PORTAL_FAILED};
    }
};

// The RemoteDesktop session's clipboard; refuses everything while the session has none.
class ClipboardPortal final : public SystemClipboard {
  public:
    std::optional<ClipboardContent> read() override {
        portal::RemoteDesktop* session = portal::remote_desktop();
        return session != nullptr ? session->selection() : std::nullopt;
    }
    bool write(ClipboardContent content) override {
        portal::RemoteDesktop* session = portal::remote_desktop();
        return session != nullptr && session->set_selection(std::move(content));
    }
    bool holds_ours() override {
        const portal::RemoteDesktop* session = portal::remote_desktop();
        return session != nullptr && session->clipboard_enabled() && session->holds_ours();
    }
    bool fetched() override {
        const portal::RemoteDesktop* session = portal::remote_desktop();
        return session != nullptr && session->fetched();
    }
};

} // namespace

std::unique_ptr<KeyInjector> create_key_injector_portal() {
    return std::make_unique<KeyInjectorPortal>();
}

std::unique_ptr<SystemClipboard> create_clipboard_portal() {
    return std::make_unique<ClipboardPortal>();
}

} // namespace sayquill::platform
