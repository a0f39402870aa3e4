// SPDX-License-Identifier: MIT
// Requests to the providers over Qt Network, each on a private event loop of the calling thread.
#include "polish/polish.h"

#include <QByteArray>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>
#include <optional>
#include <vector>

namespace sayquill::polish {

StatusError::StatusError(int status)
    : PolishError("the provider answered with status " + std::to_string(status)), status_(status) {}

namespace {

QString model_of(const QString& provider) {
    for (const Provider& p : PROVIDERS) {
        if (p.code == provider) {
            return p.model;
        }
    }
    return {};
}

// One POST; the body of a 2xx answer parsed as JSON. The key is only in `headers`, never in the address.
QJsonObject post(const QString& url, const std::vector<std::pair<QByteArray, QByteArray>>& headers,
                 const QJsonObject& body, std::chrono::milliseconds timeout) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    for (const auto& [name, value] : headers) {
        request.setRawHeader(name, value);
    }
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);

    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5 % early; the bound is a promise to the user.
    timer.setTimerType(Qt::PreciseTimer);
    bool timed_out = false;
    QNetworkReply* reply = manager.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    timer.start(timeout);
    if (!reply->isFinished()) {
        loop.exec();
    }
    timer.stop();
    if (timed_out && !reply->isFinished()) {
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
        reply->deleteLater();
        throw TimeoutError("no answer within " + std::to_string(timeout.count()) + " ms");
    }
    reply->deleteLater();

    const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status_attribute.isValid()) {
        // Qt's error text names the address at most; the key is never part of it.
        throw ConnectionError(reply->errorString().toStdString());
    }
    const int status = status_attribute.toInt();
    if (status < 200 || status > 299) {
        throw StatusError(status);
    }
    if (reply->error() != QNetworkReply::NoError) {
        throw ConnectionError(reply->errorString().toStdString());
    }
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        throw AnswerError("the answer is not JSON: " + parse_error.errorString().toStdString());
    }
    return document.object();
}

QString probe(const QString& provider, const QString& text, const QString& instruction, const QString& api_key,
              const Route& route) {
    if (provider == QLatin1String("anthropic")) {
        return _anthropic(text, instruction, api_key, route.anthropic_base, route.timeout);
    }
    if (provider == QLatin1String("openai")) {
        return _openai_style(text, instruction, api_key, route.openai_base, provider, route.timeout);
    }
    return _openai_style(text, instruction, api_key, route.groq_base, provider, route.timeout);
}

bool is_known(const QString& provider) {
    return !model_of(provider).isEmpty();
}

} // namespace

QString _anthropic(const QString& text, const QString& instruction, const QString& api_key, const QString& base,
                   std::chrono::milliseconds timeout) {
    const QJsonObject body{
        {QStringLiteral("model"), model_of(QStringLiteral("anthropic"))},
        {QStringLiteral("max_tokens"), 2000},
        {QStringLiteral("system"), instruction},
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}}}},
    };
    const QJsonObject answer = post(
        base + QStringLiteral("/v1/messages"),
        {{"x-api-key", api_key.toUtf8()}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
        body, timeout);
    QString result;
    for (const QJsonValue element : answer.value(QStringLiteral("content")).toArray()) {
        result += element.toObject().value(QStringLiteral("text")).toString();
    }
    return result.trimmed();
}

QString _openai_style(const QString& text, const QString& instruction, const QString& api_key, const QString& base,
                      const QString& provider, std::chrono::milliseconds timeout) {
    const QJsonObject body{
        {QStringLiteral("model"), model_of(provider)},
        {QStringLiteral("messages"),
         QJsonArray{
             QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), instruction}},
             QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}},
         }},
    };
    const QJsonObject answer =
        post(base + QStringLiteral("/chat/completions"),
             {{"Authorization", "Bearer " + api_key.toUtf8()}, {"Content-Type", "application/json"}}, body, timeout);
    const QJsonValue choices = answer.value(QStringLiteral("choices"));
    if (!choices.isArray() || choices.toArray().isEmpty()) {
        throw AnswerError("the answer has no \"choices\"");
    }
    const QJsonValue message = choices.toArray().first().toObject().value(QStringLiteral("message"));
    if (!message.isObject()) {
        throw AnswerError("the answer's first choice has no \"message\"");
    }
    const QJsonValue content = message.toObject().value(QStringLiteral("content"));
    if (!content.isString()) {
        throw AnswerError("the answer's message has no \"content\"");
    }
    return content.toString().trimmed();
}

QString polish(const QString& text, const QString& instruction, const QString& provider, const QString& api_key,
               const LogFn& log, const Route& route) {
    const auto write = [&log](const QString& line) {
        if (log) {
            log(line);
        }
    };
    if (text.isEmpty() || instruction.trimmed().isEmpty() || api_key.trimmed().isEmpty()) {
        return text;
    }
    if (!is_known(provider)) {
        write(QStringLiteral("unknown provider '%1'").arg(provider));
        return text;
    }
    try {
        const QString answer = probe(provider, text, instruction, api_key, route);
        return answer.isEmpty() ? text : answer;
    } catch (const PolishError& error) {
        write(QStringLiteral("polish failed (%1: %2) - pasting the raw transcript")
                  .arg(error.kind(), QString::fromStdString(error.what())));
    } catch (const TimeoutError& error) {
        write(QStringLiteral("polish failed (TimeoutError: %1) - pasting the raw transcript")
                  .arg(QString::fromStdString(error.what())));
    } catch (const std::exception& error) {
        write(QStringLiteral("polish failed (Error: %1) - pasting the raw transcript")
                  .arg(QString::fromStdString(error.what())));
    }
    return text;
}

std::pair<bool, QString> check_key(const QString& provider, const QString& api_key, const Route& route) {
    if (api_key.trimmed().isEmpty()) {
        return {false, QStringLiteral("Ключ не введён")};
    }
    if (!is_known(provider)) {
        return {false, QStringLiteral("Неизвестный провайдер: %1").arg(provider)};
    }
    const auto failed = [](const QString& reason) {
        return std::pair{false, QStringLiteral("Не сработало: %1").arg(reason)};
    };
    try {
        const QString answer = probe(provider, QStringLiteral("проверка связи"),
                                     QStringLiteral("Верни текст без изменений."), api_key, route);
        if (answer.isEmpty()) {
            return {false, QStringLiteral("Пустой ответ от провайдера")};
        }
        return {true, QStringLiteral("Ключ работает")};
    } catch (const StatusError& error) {
        switch (error.status()) {
        case 401:
            return failed(QStringLiteral("ключ не принят"));
        case 403:
            return failed(QStringLiteral("доступ запрещён"));
        case 429:
            return failed(QStringLiteral("лимит запросов"));
        default:
            return failed(QStringLiteral("ответ %1").arg(error.status()));
        }
    } catch (const PolishError& error) {
        return failed(error.kind());
    } catch (const TimeoutError&) {
        return failed(QStringLiteral("TimeoutError"));
    } catch (const std::exception&) {
        return failed(QStringLiteral("Error"));
    }
}

} // namespace sayquill::polish
