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
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <optional>
#include <vector>

namespace sayquill::polish {

StatusError::StatusError(int status)
    : PolishError("the provider answered with status " + std::to_string(status)), status_(status) {}

namespace {

using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

// When the answer must have come; `bound` is the time-out the user was promised, named when it passes.
struct Deadline {
    Clock::time_point at;
    std::chrono::milliseconds bound;
    static Deadline after(std::chrono::milliseconds bound) { return {Clock::now() + bound, bound}; }
};

QString model_of(const QString& provider) {
    for (const Provider& p : PROVIDERS) {
        if (p.code == provider) {
            return p.model;
        }
    }
    return {};
}

ConnectionError::Cause cause_of(QNetworkReply::NetworkError error) {
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return ConnectionError::Cause::Refused;
    case QNetworkReply::HostNotFoundError:
        return ConnectionError::Cause::HostNotFound;
    default:
        return ConnectionError::Cause::Other;
    }
}

// One request, a GET when `body` is null, else a POST of it; the body of a 2xx answer parsed as JSON. The key is
// only in `headers`, never in the address.
QJsonObject exchange(const QString& url, const Headers& headers, const QJsonObject* body, const Deadline& deadline) {
    // Rounded up: the wait never ends before the promised bound.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.at - Clock::now());
    const auto timed_out_error = [&] {
        return TimeoutError("no answer within " + std::to_string(deadline.bound.count()) + " ms");
    };
    if (left.count() <= 0) {
        throw timed_out_error();
    }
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
    QNetworkReply* reply = body != nullptr ? manager.post(request, QJsonDocument(*body).toJson(QJsonDocument::Compact))
                                           : manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    timer.start(left);
    if (!reply->isFinished()) {
        loop.exec();
    }
    timer.stop();
    if (timed_out && !reply->isFinished()) {
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
        reply->deleteLater();
        throw timed_out_error();
    }
    reply->deleteLater();

    const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status_attribute.isValid()) {
        // Qt's error text names the address at most; the key is never part of it.
        throw ConnectionError(reply->errorString().toStdString(), cause_of(reply->error()));
    }
    const int status = status_attribute.toInt();
    if (status < 200 || status > 299) {
        throw StatusError(status);
    }
    if (reply->error() != QNetworkReply::NoError) {
        throw ConnectionError(reply->errorString().toStdString(), cause_of(reply->error()));
    }
    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) {
        throw AnswerError("the answer is not JSON: " + parse_error.errorString().toStdString());
    }
    return document.object();
}

// The chat completions request to `url` (headers: the key's, if any); the answer text.
QString chat(const QString& text, const QString& instruction, const QString& model, Headers headers, const QString& url,
             const Deadline& deadline) {
    const QJsonObject body{
        {QStringLiteral("model"), model},
        {QStringLiteral("messages"),
         QJsonArray{
             QJsonObject{{QStringLiteral("role"), QStringLiteral("system")}, {QStringLiteral("content"), instruction}},
             QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}},
         }},
    };
    headers.emplace_back("Content-Type", "application/json");
    const QJsonObject answer = exchange(url, headers, &body, deadline);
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

// The own server takes a key only when the user set one.
Headers optional_bearer(const QString& api_key) {
    if (api_key.trimmed().isEmpty()) {
        return {};
    }
    return {{"Authorization", "Bearer " + api_key.toUtf8()}};
}

// The API base without the slashes a user may end it with, so that "/models" follows it once.
QString server_base(const Server& server) {
    if (!is_server_address(server.base_url)) {
        throw AddressError("the server address is not an http:// or https:// address");
    }
    QString base = server.base_url;
    while (base.endsWith(QLatin1Char('/'))) {
        base.chop(1);
    }
    return base;
}

QStringList list_models(const QString& base, const QString& api_key, const Deadline& deadline) {
    const QJsonObject answer = exchange(base + QStringLiteral("/models"), optional_bearer(api_key), nullptr, deadline);
    const QJsonValue data = answer.value(QStringLiteral("data"));
    if (!data.isArray()) {
        throw AnswerError("the model list has no \"data\"");
    }
    QStringList ids;
    for (const QJsonValue entry : data.toArray()) {
        const QJsonValue id = entry.toObject().value(QStringLiteral("id"));
        if (id.isString() && !id.toString().isEmpty()) {
            ids << id.toString();
        }
    }
    return ids;
}

QString ask_server(const QString& text, const QString& instruction, const QString& api_key, const Server& server,
                   std::chrono::milliseconds timeout, const LogFn& write) {
    const QString base = server_base(server);
    const Deadline deadline = Deadline::after(timeout);
    QString model = server.model.trimmed();
    if (model.isEmpty()) {
        const QStringList models = list_models(base, api_key, deadline);
        if (models.isEmpty()) {
            throw AnswerError("the server lists no models");
        }
        model = models.front();
        write(QStringLiteral("no model set - using the server's first: %1").arg(model));
    }
    return chat(text, instruction, model, optional_bearer(api_key), base + QStringLiteral("/chat/completions"),
                deadline);
}

// Ollama lists "llama3.2:latest" for the "llama3.2" its users type, and answers to either name.
bool lists(const QStringList& models, const QString& wanted) {
    return models.contains(wanted) || models.contains(wanted + QStringLiteral(":latest"));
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
    return std::any_of(PROVIDERS.begin(), PROVIDERS.end(), [&](const Provider& p) { return p.code == provider; });
}

// The provider's answer to `text` with `instruction` as its system prompt. Throws PolishError or TimeoutError.
QString ask(const QString& text, const QString& instruction, const QString& provider, const QString& api_key,
            const Route& route, const Server& server, const LogFn& write) {
    if (!is_known(provider)) {
        throw UnknownProviderError("unknown provider '" + provider.toStdString() + "'");
    }
    return provider == LOCAL_PROVIDER ? ask_server(text, instruction, api_key, server, route.timeout, write)
                                      : probe(provider, text, instruction, api_key, route);
}

// A refusing status in the user's words.
QString status_reason(int status) {
    switch (status) {
    case 401:
        return QStringLiteral("ключ не принят");
    case 403:
        return QStringLiteral("доступ запрещён");
    case 429:
        return QStringLiteral("лимит запросов");
    default:
        return QStringLiteral("ответ %1").arg(status);
    }
}

QString connection_reason(ConnectionError::Cause cause) {
    switch (cause) {
    case ConnectionError::Cause::Refused:
        return QStringLiteral("соединение отклонено");
    case ConnectionError::Cause::HostNotFound:
        return QStringLiteral("адрес не найден");
    case ConnectionError::Cause::Other:
        break;
    }
    return QStringLiteral("соединение не удалось");
}

} // namespace

bool is_server_address(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    // A query or a fragment would end up before the paths appended to the base.
    return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https")) &&
           !url.host().isEmpty() && !url.hasQuery() && !url.hasFragment();
}

QString _anthropic(const QString& text, const QString& instruction, const QString& api_key, const QString& base,
                   std::chrono::milliseconds timeout) {
    const QJsonObject body{
        {QStringLiteral("model"), model_of(QStringLiteral("anthropic"))},
        {QStringLiteral("max_tokens"), 2000},
        {QStringLiteral("system"), instruction},
        {QStringLiteral("messages"),
         QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")}, {QStringLiteral("content"), text}}}},
    };
    const QJsonObject answer = exchange(
        base + QStringLiteral("/v1/messages"),
        {{"x-api-key", api_key.toUtf8()}, {"anthropic-version", "2023-06-01"}, {"content-type", "application/json"}},
        &body, Deadline::after(timeout));
    QString result;
    for (const QJsonValue element : answer.value(QStringLiteral("content")).toArray()) {
        result += element.toObject().value(QStringLiteral("text")).toString();
    }
    return result.trimmed();
}

QString _openai_style(const QString& text, const QString& instruction, const QString& api_key, const QString& base,
                      const QString& provider, std::chrono::milliseconds timeout) {
    return chat(text, instruction, model_of(provider), {{"Authorization", "Bearer " + api_key.toUtf8()}},
                base + QStringLiteral("/chat/completions"), Deadline::after(timeout));
}

QString polish(const QString& text, const QString& instruction, const QString& provider, const QString& api_key,
               const LogFn& log, const Route& route, const Server& server) {
    const auto write = [&log](const QString& line) {
        if (log) {
            log(line);
        }
    };
    if (text.isEmpty() || instruction.trimmed().isEmpty() || !can_polish(provider, api_key)) {
        return text;
    }
    if (!is_known(provider)) {
        write(QStringLiteral("unknown provider '%1'").arg(provider));
        return text;
    }
    try {
        const QString answer = ask(text, instruction, provider, api_key, route, server, write);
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

QString edit_message(const QString& text, const QString& instruction) {
    return QStringLiteral("<instruction>\n%1\n</instruction>\n<text>\n%2\n</text>").arg(instruction, text);
}

Rewrite rewrite(const QString& text, const QString& instruction, const QString& provider, const QString& api_key,
                const LogFn& log, const Route& route, const Server& server) {
    const auto write = [&log](const QString& line) {
        if (log) {
            log(line);
        }
    };
    const auto failed = [&](const QString& kind, const char* message, const QString& reason) {
        write(QStringLiteral("edit failed (%1: %2)").arg(kind, QString::fromUtf8(message)));
        return Rewrite{std::nullopt, reason};
    };
    try {
        const QString answer =
            ask(edit_message(text, instruction), EDIT_PROMPT, provider, api_key, route, server, write);
        if (answer.isEmpty()) {
            return failed(QStringLiteral("AnswerError"), "the answer is empty", QStringLiteral("пустой ответ"));
        }
        return {answer, QString()};
    } catch (const StatusError& error) {
        return failed(error.kind(), error.what(), status_reason(error.status()));
    } catch (const ConnectionError& error) {
        return failed(error.kind(), error.what(), connection_reason(error.cause()));
    } catch (const AddressError& error) {
        return failed(error.kind(), error.what(), ADDRESS_REFUSED);
    } catch (const UnknownProviderError& error) {
        return failed(error.kind(), error.what(), QStringLiteral("неизвестный провайдер %1").arg(provider));
    } catch (const PolishError& error) {
        return failed(error.kind(), error.what(), QStringLiteral("непонятный ответ"));
    } catch (const TimeoutError& error) {
        return failed(QStringLiteral("TimeoutError"), error.what(), QStringLiteral("время ожидания истекло"));
    } catch (const std::exception& error) {
        return failed(QStringLiteral("Error"), error.what(), QStringLiteral("ошибка, подробности в журнале"));
    }
}

std::pair<bool, QString> check_key(const QString& provider, const QString& api_key, const Route& route,
                                   const Server& server) {
    if (provider == LOCAL_PROVIDER) {
        return check_server(server, api_key, route);
    }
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
        return failed(status_reason(error.status()));
    } catch (const PolishError& error) {
        return failed(error.kind());
    } catch (const TimeoutError&) {
        return failed(QStringLiteral("TimeoutError"));
    } catch (const std::exception&) {
        return failed(QStringLiteral("Error"));
    }
}

std::pair<bool, QString> check_server(const Server& server, const QString& api_key, const Route& route) {
    const auto no_answer = [](const QString& reason) {
        return std::pair{false, QStringLiteral("Сервер не отвечает: %1").arg(reason)};
    };
    QStringList models;
    try {
        models = list_models(server_base(server), api_key, Deadline::after(route.timeout));
    } catch (const AddressError&) {
        return {false, ADDRESS_REFUSED};
    } catch (const StatusError& error) {
        if (error.status() == 404) {
            // Most often the address lacks the API's "/v1".
            return no_answer(QStringLiteral("по этому адресу нет списка моделей, обычно адрес кончается на /v1"));
        }
        return no_answer(status_reason(error.status()));
    } catch (const ConnectionError& error) {
        return no_answer(connection_reason(error.cause()));
    } catch (const AnswerError&) {
        return no_answer(QStringLiteral("ответ не похож на список моделей"));
    } catch (const PolishError& error) {
        return no_answer(error.kind());
    } catch (const TimeoutError&) {
        return no_answer(QStringLiteral("время ожидания истекло"));
    } catch (const std::exception&) {
        return no_answer(QStringLiteral("Error"));
    }
    const QString wanted = server.model.trimmed();
    if (wanted.isEmpty()) {
        if (models.isEmpty()) {
            return {false, QStringLiteral("Сервер отвечает, но моделей на нём нет")};
        }
        return {true, QStringLiteral("Сервер отвечает, модель %1 есть").arg(models.front())};
    }
    if (lists(models, wanted)) {
        return {true, QStringLiteral("Сервер отвечает, модель %1 есть").arg(wanted)};
    }
    return {false, QStringLiteral("Модели %1 на сервере нет").arg(wanted)};
}

} // namespace sayquill::polish
