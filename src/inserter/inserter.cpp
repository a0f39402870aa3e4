// SPDX-License-Identifier: MIT
// Text delivery: record building and batching, the clipboard fallback, the target window's title.
#include "inserter/inserter.h"

#include "platform/clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace sayquill::inserter {
namespace {

constexpr std::chrono::milliseconds BATCH_PAUSE{2};
constexpr std::chrono::milliseconds PASTE_WAIT{400};
// The longest the clipboard of the session waits for the target to fetch a paste (others wait 800 ms, 1200 on
// KDE), and the pause after the fetch for a second format asked right after the first.
constexpr std::chrono::milliseconds FETCH_WAIT{1200};
constexpr std::chrono::milliseconds FETCH_GRACE{100};
constexpr std::chrono::milliseconds COPY_POLL{20};
constexpr std::chrono::milliseconds ANNOUNCE_WAIT{300};
// The user's own Ctrl (from a key shortcut) would turn typed letters into shortcuts of the target.
constexpr std::chrono::milliseconds MODIFIER_WAIT{500};

qsizetype code_points(const QString& text) {
    return text.toUcs4().size();
}

void emit_line(const LogFn& log, const QString& line) {
    if (log) {
        log(line);
    }
}

bool check_sent(const platform::SendResult& result, std::size_t count, const LogFn& log) {
    if (result.sent != count) {
        emit_line(log, QStringLiteral("SendInput sent %1/%2, error %3").arg(result.sent).arg(count).arg(result.error));
        return false;
    }
    return true;
}

void wait_for_modifiers(platform::KeyInjector& injector, const LogFn& log) {
    if (!injector.wait_modifiers_released(MODIFIER_WAIT)) {
        emit_line(log, QStringLiteral("a modifier key is still held - sending anyway"));
    }
}

std::unique_ptr<QMimeData> copy_of(const QMimeData* source) {
    auto copy = std::make_unique<QMimeData>();
    if (source == nullptr) {
        return copy;
    }
    // An image that Qt holds itself is not available as bytes of its own format.
    if (source->hasImage()) {
        copy->setImageData(source->imageData());
    }
    const QString qt_image = QStringLiteral("application/x-qt-image");
    for (const QString& format : source->formats()) {
        if (format != qt_image) {
            copy->setData(format, source->data(format));
        }
    }
    return copy;
}

// The session's clipboard where Qt's cannot be set from the background (Wayland); null where Qt's works.
platform::SystemClipboard* session_clipboard() {
    static const std::unique_ptr<platform::SystemClipboard> clipboard = platform::create_system_clipboard();
    return clipboard.get();
}

// Whether the clipboard holds `text` as we put it there.
bool clipboard_holds(const QString& text) {
    if (platform::SystemClipboard* own = session_clipboard()) {
        return own->holds_ours();
    }
    return QGuiApplication::clipboard()->text() == text;
}

void put_on_clipboard(const QString& text) {
    if (platform::SystemClipboard* own = session_clipboard()) {
        own->write(platform::text_clipboard(text.toStdString()));
    } else {
        QGuiApplication::clipboard()->setText(text);
    }
}

// Runs our event loop for `time`, user input held back until it ends.
void run_events_for(std::chrono::milliseconds time) {
    QEventLoop loop;
    QTimer::singleShot(time, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}

// The chord, then the wait in which the target fetches the text from us: until `fetched` holds or `limit` has
// passed; false when the chord was refused.
bool press_paste(platform::KeyInjector& injector, const QString& text, const LogFn& log,
                 std::chrono::milliseconds limit, const std::function<bool()>& fetched) {
    wait_for_modifiers(injector, log);
    const bool ok = check_sent(injector.paste_chord(), 4, log);
    if (!ok) {
        emit_line(log,
                  QStringLiteral("paste keystroke refused - %1 chars left on the clipboard").arg(code_points(text)));
        return false;
    }
    // The target fetches the text from us while we wait (X11 selections, delayed rendering on Windows, the
    // clipboard's own thread on Wayland), so the wait keeps our event loop running; user input waits until we are
    // done.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (auto left = limit; left.count() > 0 && !(fetched && fetched());
         left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())) {
        run_events_for(std::min(left, COPY_POLL));
    }
    return true;
}

bool paste_through(platform::SystemClipboard& clipboard, platform::KeyInjector& injector, const QString& text,
                   bool restore_clipboard, const LogFn& log) {
    std::optional<platform::ClipboardContent> held;
    if (restore_clipboard) {
        held = clipboard.read();
        if (!held) {
            emit_line(log, QStringLiteral("ClipboardError: the clipboard could not be read - it will not be restored"));
        }
    }
    if (!clipboard.write(platform::text_clipboard(text.toStdString()))) {
        emit_line(log, QStringLiteral("ClipboardError: the compositor refused the clipboard"));
        return false;
    }
    // Put back once the target has fetched the text: sooner it would paste the old content. A target that
    // fetches nothing (the chord did not paste there) gets the whole wait.
    if (!press_paste(injector, text, log, FETCH_WAIT, [&clipboard] { return clipboard.fetched(); })) {
        return false;
    }
    if (clipboard.fetched()) {
        run_events_for(FETCH_GRACE);
    }
    if (held) {
        if (!clipboard.holds_ours()) {
            emit_line(log, QStringLiteral("clipboard changed meanwhile - not restored"));
        } else {
            clipboard.write(std::move(*held));
        }
    }
    emit_line(log, QStringLiteral("pasted %1 chars").arg(code_points(text)));
    return true;
}

// The text of a clipboard's content, by the names programs offer it under; empty without one.
QString text_of(const platform::ClipboardContent& content) {
    for (const char* name : {"text/plain;charset=utf-8", "UTF8_STRING", "text/plain"}) {
        for (const platform::ClipboardFormat& format : content) {
            if (format.mime == name && !format.bytes.empty()) {
                return QString::fromStdString(format.bytes);
            }
        }
    }
    return {};
}

std::optional<QString> copy_through(platform::SystemClipboard& clipboard, platform::KeyInjector& injector,
                                    std::chrono::milliseconds wait, const LogFn& log) {
    const std::optional<platform::ClipboardContent> held = clipboard.read();
    // Emptied first: text found afterwards can only be the window's answer to the chord, not an older copy.
    const bool emptied = clipboard.write({});
    wait_for_modifiers(injector, log);
    const platform::SendResult sent = injector.copy_chord();
    std::optional<QString> copied;
    if (sent.error != 0 || sent.sent == 0) {
        emit_line(log, QStringLiteral("copy keystroke refused, error %1").arg(sent.error));
    } else if (emptied) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        do {
            if (QString text = text_of(clipboard.read().value_or(platform::ClipboardContent{})); !text.isEmpty()) {
                copied = std::move(text);
                break;
            }
            // The clipboard's own thread reads the window's answer; our event loop keeps running meanwhile.
            run_events_for(COPY_POLL);
        } while (std::chrono::steady_clock::now() < deadline);
    }
    const std::optional<platform::ClipboardContent> now = clipboard.read();
    const bool untouched = now && (copied ? text_of(*now) == *copied : now->empty());
    if (!held || !untouched) {
        emit_line(log, QStringLiteral("clipboard changed meanwhile - not restored"));
    } else {
        clipboard.write(*held);
    }
    emit_line(log, copied ? QStringLiteral("selection copied: %1 chars").arg(code_points(*copied))
                          : QStringLiteral("no selection copied"));
    return copied;
}

} // namespace

std::vector<std::u32string> _batches(const QString& text) {
    // One line break whatever its form: CR LF must not become two.
    QString lines = text;
    lines.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    std::vector<std::u32string> batches;
    std::size_t events = 0;
    for (const char32_t c : lines.toStdU32String()) {
        const std::size_t more = platform::key_events_of(std::u32string_view(&c, 1));
        if (batches.empty() || events + more > BATCH_RECORDS) {
            batches.emplace_back();
            events = 0;
        }
        batches.back() += c;
        events += more;
    }
    return batches;
}

platform::KeyInjector& system_injector() {
    static const std::unique_ptr<platform::KeyInjector> injector = platform::create_key_injector();
    return *injector;
}

bool _send(platform::KeyInjector& injector, std::u32string_view text, const LogFn& log) {
    return check_sent(injector.type(text), platform::key_events_of(text), log);
}

bool type_text(platform::KeyInjector& injector, const QString& text, const LogFn& log) {
    // Every batch is made before the first is sent.
    const std::vector<std::u32string> batches = _batches(text);
    if (batches.empty()) {
        return false;
    }
    bool ok = true;
    for (std::size_t i = 0; i < batches.size() && ok; ++i) {
        ok = _send(injector, batches[i], log);
        if (ok) {
            std::this_thread::sleep_for(BATCH_PAUSE);
        }
    }
    injector.finish();
    return ok;
}

bool press(platform::KeyInjector& injector, const QString& name, const LogFn& log) {
    const auto it = KEYS.find(name);
    if (it == KEYS.end()) {
        emit_line(log, QStringLiteral("ValueError: no scan code for key %1").arg(name));
        return false;
    }
    const bool ok = check_sent(injector.press(it->second), 2, log);
    injector.finish();
    return ok;
}

bool press(const QString& name, const LogFn& log) {
    return press(system_injector(), name, log);
}

QString foreground_title(platform::KeyInjector& injector) {
    const std::optional<std::string> title = injector.foreground_title();
    if (!title) {
        return QStringLiteral("нет активного окна");
    }
    if (title->empty()) {
        return QStringLiteral("окно без заголовка");
    }
    return QString::fromStdString(*title);
}

QString foreground_title() {
    return foreground_title(system_injector());
}

bool paste(platform::KeyInjector& injector, const QString& text, bool restore_clipboard, const LogFn& log) {
    if (text.isEmpty()) {
        return false;
    }
    if (platform::SystemClipboard* own = session_clipboard()) {
        return paste_through(*own, injector, text, restore_clipboard, log);
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    std::unique_ptr<QMimeData> held = restore_clipboard ? copy_of(clipboard->mimeData()) : nullptr;
    clipboard->setText(text);
    const QMimeData* ours = clipboard->mimeData();
    if (!press_paste(injector, text, log, PASTE_WAIT, {})) {
        return false;
    }
    if (held) {
        if (clipboard->mimeData() != ours || clipboard->text() != text) {
            emit_line(log, QStringLiteral("clipboard changed meanwhile - not restored"));
        } else if (held->formats().isEmpty()) {
            clipboard->clear();
        } else {
            clipboard->setMimeData(held.release());
        }
    }
    emit_line(log, QStringLiteral("pasted %1 chars").arg(code_points(text)));
    return true;
}

std::optional<QString> copy_selection(platform::KeyInjector& injector, std::chrono::milliseconds wait,
                                      const LogFn& log) {
    if (platform::SystemClipboard* own = session_clipboard()) {
        return copy_through(*own, injector, wait, log);
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    std::unique_ptr<QMimeData> held = copy_of(clipboard->mimeData());
    // Emptied first: text found afterwards can only be the window's answer to the chord, not an older copy.
    clipboard->clear();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents); // the news of our own change
    // X11 refuses the emptying when another window's copy is stamped later than anything we have seen: then only
    // a copy announced after the chord counts.
    const QString refused = clipboard->ownsClipboard() ? QString() : clipboard->text();
    bool is_announced = false;
    const QMetaObject::Connection announcement =
        QObject::connect(clipboard, &QClipboard::dataChanged, [&is_announced] { is_announced = true; });
    wait_for_modifiers(injector, log);
    const platform::SendResult sent = injector.copy_chord();
    std::optional<QString> copied;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // Runs our event loop (the window answers through it on X11) for a poll's step, to a change of the clipboard or
    // to `until`; false once `until` has passed. Polled, since a change of owner is not announced on every system.
    const auto wait_a_little = [&](std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        QEventLoop loop;
        QObject::connect(clipboard, &QClipboard::dataChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(std::min(left, COPY_POLL), &loop, &QEventLoop::quit);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        return true;
    };
    if (sent.error != 0 || sent.sent == 0) {
        emit_line(log, QStringLiteral("copy keystroke refused, error %1").arg(sent.error));
    } else {
        do {
            if (!clipboard->ownsClipboard() && (refused.isEmpty() || is_announced)) {
                if (QString text = clipboard->text(); !text.isEmpty()) {
                    copied = std::move(text);
                    break;
                }
            }
        } while (wait_a_little(deadline));
        // On X11 the news of the window's copy brings its time stamp: a restore stamped earlier would be refused.
        const auto announced_by = std::chrono::steady_clock::now() + ANNOUNCE_WAIT;
        while (copied && !is_announced && wait_a_little(announced_by)) {
        }
    }
    QObject::disconnect(announcement);
    if (!clipboard->ownsClipboard() && clipboard->text() != copied.value_or(refused)) {
        emit_line(log, QStringLiteral("clipboard changed meanwhile - not restored"));
    } else if (!copied && !refused.isEmpty()) {
        // Never emptied and nothing came: the clipboard is as it was.
    } else if (held->formats().isEmpty()) {
        clipboard->clear();
    } else {
        clipboard->setMimeData(held.release());
    }
    emit_line(log, copied ? QStringLiteral("selection copied: %1 chars").arg(code_points(*copied))
                          : QStringLiteral("no selection copied"));
    return copied;
}

std::optional<QString> copy_selection(const LogFn& log) {
    return copy_selection(system_injector(), COPY_WAIT, log);
}

QString clipboard_notice() {
    return QStringLiteral("Текст в буфере обмена - вставьте его Ctrl+V");
}

QString undelivered_notice() {
    return QStringLiteral("Текст не удалось ни напечатать, ни положить в буфер обмена");
}

QString elevated_notice() {
    return QStringLiteral("Окно запущено от имени администратора - текст в буфере обмена, вставьте его Ctrl+V");
}

bool deliver(platform::KeyInjector& injector, const QString& text, const LogFn& log, const LogFn& notice,
             const ElevationQuery& elevation) {
    if (text.isEmpty()) {
        return false;
    }
    emit_line(log, QStringLiteral("target window: %1").arg(foreground_title(injector)));
    // Windows drops input into a window above our integrity level without an error; Ctrl+V would go the same way.
    if (elevation && elevation() == platform::Elevation::Higher) {
        put_on_clipboard(text);
        emit_line(log, QStringLiteral("target window is elevated - text left on the clipboard"));
        emit_line(notice, elevated_notice());
        return false;
    }
    wait_for_modifiers(injector, log);
    if (type_text(injector, text, log)) {
        emit_line(log, QStringLiteral("typed %1 chars").arg(code_points(text)));
        return true;
    }
    emit_line(log, QStringLiteral("typing refused, falling back to the clipboard"));
    if (paste(injector, text, true, log)) {
        return true;
    }
    emit_line(notice, clipboard_holds(text) ? clipboard_notice() : undelivered_notice());
    return false;
}

bool deliver(const QString& text, const LogFn& log, const LogFn& notice) {
    return deliver(system_injector(), text, log, notice);
}

} // namespace sayquill::inserter
