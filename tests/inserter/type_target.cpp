// SPDX-License-Identifier: MIT
// A window to type into, in a process of its own: a plain-text editor with the title given as the first
// argument. Commands on standard input, one a line: "text" prints the content (UTF-8, hex-encoded), "clear",
// "sends" the number of Return presses without Shift (those that would send the message in a chat program),
// "select" selects the whole content, "deselect" leaves nothing selected, and "chords" prints the key presses made with
// Control held ("Ctrl+C"), separated by blanks.
#include <QApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextCursor>
#include <QTextStream>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QPlainTextEdit editor;
    editor.setWindowTitle(argc > 1 ? QString::fromUtf8(argv[1]) : QString());
    editor.resize(600, 300);
    editor.show();
    editor.activateWindow();
    editor.setFocus();

    int sends = 0;
    QStringList chords;
    struct SendCounter final : QObject {
        int& count;
        QStringList& chords;
        SendCounter(int& c, QStringList& k) : count(c), chords(k) {}
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::KeyPress) {
                const auto* key = static_cast<QKeyEvent*>(event);
                if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
                    !key->modifiers().testFlag(Qt::ShiftModifier)) {
                    ++count;
                }
                if (key->modifiers().testFlag(Qt::ControlModifier) && key->key() != Qt::Key_Control &&
                    key->key() != Qt::Key_Shift) {
                    chords << QKeySequence(key->keyCombination()).toString();
                }
            }
            return QObject::eventFilter(watched, event);
        }
    } counter(sends, chords);
    editor.installEventFilter(&counter);

    // Tells the test once the editor has the keyboard focus, so that typing can start.
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        if (editor.hasFocus() && editor.isActiveWindow()) {
            ready.stop();
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        } else {
            editor.activateWindow();
        }
    });
    ready.start(10);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::array<char, 256> line{};
        if (std::fgets(line.data(), static_cast<int>(line.size()), stdin) == nullptr) {
            QApplication::quit();
            return;
        }
        const QByteArray command = QByteArray(line.data()).trimmed();
        if (command == "text") {
            std::fputs(editor.toPlainText().toUtf8().toHex().append('\n').constData(), stdout);
        } else if (command == "clear") {
            editor.clear();
            std::fputs("cleared\n", stdout);
        } else if (command == "sends") {
            std::fputs(QByteArray::number(sends).append('\n').constData(), stdout);
        } else if (command == "select") {
            editor.selectAll();
            std::fputs("selected\n", stdout);
        } else if (command == "deselect") {
            QTextCursor cursor = editor.textCursor();
            cursor.clearSelection();
            editor.setTextCursor(cursor);
            std::fputs("deselected\n", stdout);
        } else if (command == "chords") {
            std::fputs(chords.join(QLatin1Char(' ')).toUtf8().append('\n').constData(), stdout);
        }
        std::fflush(stdout);
    });
    return QApplication::exec();
}
