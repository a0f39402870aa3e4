// SPDX-License-Identifier: MIT
// The typing target's commands: "text" answers with the content in hexadecimal UTF-8, "clear" with a line.
#include "support/type_target_client.h"

#include "support/wait.h"

#include <QByteArray>

namespace sayquill::test {

using namespace std::chrono_literals;

namespace {

std::vector<std::string> command_line(const std::string& title, const std::vector<std::string>& qt_args) {
    std::vector<std::string> args{SAYQUILL_TYPE_TARGET, title};
    args.insert(args.end(), qt_args.begin(), qt_args.end());
    return args;
}

} // namespace

TypeTarget::TypeTarget(const std::string& title, std::chrono::milliseconds ready_limit,
                       const std::vector<std::string>& qt_args)
    : process_(command_line(title, qt_args), {{"QT_QPA_PLATFORM", "xcb"}}, true) {
    ok_ = process_.read_line(ready_limit) == std::optional<std::string>("ready");
}

QString TypeTarget::text() {
    if (!process_.write("text\n")) {
        return {};
    }
    return QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(process_.read_line(5s).value_or(""))));
}

int TypeTarget::sends() {
    if (!process_.write("sends\n")) {
        return -1;
    }
    bool ok = false;
    const int count = QByteArray::fromStdString(process_.read_line(5s).value_or("")).toInt(&ok);
    return ok ? count : -1;
}

void TypeTarget::select_all() {
    if (process_.write("select\n")) {
        (void)process_.read_line(5s);
    }
}

void TypeTarget::deselect() {
    if (process_.write("deselect\n")) {
        (void)process_.read_line(5s);
    }
}

QString TypeTarget::chords() {
    if (!process_.write("chords\n")) {
        return {};
    }
    return QString::fromStdString(process_.read_line(5s).value_or(""));
}

void TypeTarget::clear() {
    if (process_.write("clear\n")) {
        (void)process_.read_line(5s);
    }
}

QString TypeTarget::wait_for_text(const QString& expected, std::chrono::milliseconds limit) {
    QString got;
    wait_until([&] { return (got = text()) == expected; }, limit);
    return got;
}

QString TypeTarget::wait_for_settled_text(std::chrono::milliseconds limit, std::chrono::milliseconds quiet) {
    QString last;
    auto since = std::chrono::steady_clock::now();
    wait_until(
        [&] {
            const QString now = text();
            if (now != last) {
                last = now;
                since = std::chrono::steady_clock::now();
            }
            return !last.isEmpty() && std::chrono::steady_clock::now() - since > quiet;
        },
        limit);
    return last;
}

} // namespace sayquill::test
