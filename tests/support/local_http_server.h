// SPDX-License-Identifier: MIT
// A local HTTP server for tests of outgoing requests: records each request and answers as the test says.
#pragma once

#include "polish/polish.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace sayquill::test {

struct Request {
    QByteArray method;
    QByteArray path;
    std::vector<std::pair<QByteArray, QByteArray>> headers; // names as sent
    QByteArray body;

    [[nodiscard]] std::vector<QByteArray> values(const QByteArray& name) const {
        std::vector<QByteArray> found;
        for (const auto& [key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                found.push_back(value);
            }
        }
        return found;
    }
    [[nodiscard]] bool has_exact_name(const QByteArray& name) const {
        for (const auto& header : headers) {
            if (header.first == name) {
                return true;
            }
        }
        return false;
    }
};

// Answers every request with `status` and `body`, or never when `is_silent`. Lives on the main thread, whose
// events the code under test pumps through its own event loop.
class LocalServer {
  public:
    LocalServer() {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                auto buffer = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket,
                                 [this, socket, buffer] { _on_data(socket, *buffer); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    [[nodiscard]] QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    [[nodiscard]] polish::Route route() const {
        polish::Route route;
        route.anthropic_base = base();
        route.openai_base = base() + QStringLiteral("/v1");
        route.groq_base = base() + QStringLiteral("/openai/v1");
        return route;
    }
    void answer(int status, QByteArray body) {
        status_ = status;
        body_ = std::move(body);
    }
    void answer_json(const QJsonObject& object) { answer(200, QJsonDocument(object).toJson(QJsonDocument::Compact)); }
    /// Answers requests for exactly `path` with `status` and `body`; other paths get what `answer` set.
    void answer_path(const QByteArray& path, int status, QByteArray body) {
        by_path_[path] = {status, std::move(body)};
    }
    bool is_silent = false;
    /// Called with each whole request before it is answered (while the client still waits).
    std::function<void()> on_request;
    std::vector<Request> requests;

  private:
    void _on_data(QTcpSocket* socket, QByteArray& buffer) {
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        Request request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.front().trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        qsizetype length = 0;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            const QByteArray name = lines[i].left(colon).trimmed();
            const QByteArray value = lines[i].mid(colon + 1).trimmed();
            request.headers.emplace_back(name, value);
            if (name.compare("content-length", Qt::CaseInsensitive) == 0) {
                length = value.toLongLong();
            }
        }
        if (buffer.size() < end + 4 + length) {
            return;
        }
        request.body = buffer.mid(end + 4, length);
        buffer.clear();
        requests.push_back(request);
        if (on_request) {
            on_request();
        }
        if (is_silent) {
            return;
        }
        const auto own = by_path_.find(request.path);
        const int status = own == by_path_.end() ? status_ : own->second.first;
        const QByteArray& body = own == by_path_.end() ? body_ : own->second.second;
        socket->write("HTTP/1.1 " + QByteArray::number(status) + " Status\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
    }

    QTcpServer server_;
    int status_ = 200;
    QByteArray body_;
    std::map<QByteArray, std::pair<int, QByteArray>> by_path_;
};

} // namespace sayquill::test
