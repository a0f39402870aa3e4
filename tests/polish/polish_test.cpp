// SPDX-License-Identifier: MIT
// Polishing and key checks against a local HTTP server that records each request and answers as a case needs.
#include "polish/polish.h"
#include "support/local_http_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>
#include <vector>

using namespace sayquill::polish;

namespace {

const QString KEY_TEXT = QStringLiteral("sk-test-Zq7Xw9-secret");

std::mutex qt_messages_mutex;
std::vector<QString> qt_messages;

void record_qt_message(QtMsgType /*type*/, const QMessageLogContext& /*context*/, const QString& message) {
    const std::scoped_lock lock(qt_messages_mutex);
    qt_messages.push_back(message);
}

using sayquill::test::LocalServer;
using sayquill::test::Request;

QJsonObject anthropic_answer(const QJsonArray& content) {
    return QJsonObject{{QStringLiteral("content"), content}};
}

QJsonObject openai_answer(const QString& content) {
    return QJsonObject{{QStringLiteral("choices"),
                        QJsonArray{QJsonObject{{QStringLiteral("message"),
                                                QJsonObject{{QStringLiteral("role"), QStringLiteral("assistant")},
                                                            {QStringLiteral("content"), content}}}}}}};
}

class PolishTest : public testing::Test {
  protected:
    void TearDown() override {
        // The key goes only into its header: never into a log line, a user message or Qt's own messages.
        for (const QString& line : log_lines) {
            EXPECT_FALSE(line.contains(KEY_TEXT)) << line.toStdString();
        }
        for (const QString& message : messages) {
            EXPECT_FALSE(message.contains(KEY_TEXT)) << message.toStdString();
        }
        const std::scoped_lock lock(qt_messages_mutex);
        for (const QString& message : qt_messages) {
            EXPECT_FALSE(message.contains(KEY_TEXT)) << message.toStdString();
        }
    }
    QString run_polish(const QString& provider, const QString& text = QStringLiteral("raw words"),
                       const QString& instruction = QStringLiteral("Fix it."), const QString& key = KEY_TEXT) {
        return polish(
            text, instruction, provider, key, [this](const QString& line) { log_lines.push_back(line); },
            provider_route());
    }
    std::pair<bool, QString> run_check(const QString& provider, const QString& key = KEY_TEXT) {
        auto result = check_key(provider, key, provider_route());
        messages.push_back(result.second);
        return result;
    }
    Route provider_route() const {
        Route route = server.route();
        route.timeout = timeout;
        return route;
    }

    LocalServer server;
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
    std::vector<QString> log_lines;
    std::vector<QString> messages;
};

// --- request shapes -------------------------------------------------------------------------------------------

struct ShapeCase {
    const char* name;
    const char* provider;
    const char* path;
    std::vector<std::pair<QByteArray, QByteArray>> headers;
    QJsonObject body;
    QJsonObject answer;
};

void PrintTo(const ShapeCase& shape, std::ostream* out) {
    *out << shape.name;
}

QJsonObject openai_body(const QString& model) {
    return QJsonObject{{QStringLiteral("model"), model},
                       {QStringLiteral("messages"),
                        QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                               {QStringLiteral("content"), QStringLiteral("Fix it.")}},
                                   QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                               {QStringLiteral("content"), QStringLiteral("сырой текст")}}}}};
}

class ShapeTest : public PolishTest, public testing::WithParamInterface<ShapeCase> {};

TEST_P(ShapeTest, SendsExactHeadersAndBodyAndReadsTheAnswer) {
    const ShapeCase& shape = GetParam();
    server.answer_json(shape.answer);
    EXPECT_EQ(run_polish(QString::fromUtf8(shape.provider), QStringLiteral("сырой текст")), QStringLiteral("готово"));
    EXPECT_TRUE(log_lines.empty());
    ASSERT_EQ(server.requests.size(), 1U);
    const Request& request = server.requests.front();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, shape.path);
    for (const auto& [name, value] : shape.headers) {
        EXPECT_TRUE(request.has_exact_name(name)) << name.toStdString();
        EXPECT_EQ(request.values(name), std::vector<QByteArray>{value}) << name.toStdString();
    }
    QJsonParseError error{};
    const QJsonDocument sent = QJsonDocument::fromJson(request.body, &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << request.body.toStdString();
    EXPECT_EQ(sent.object(), shape.body) << request.body.toStdString();
    // The key travels nowhere but in its header.
    EXPECT_FALSE(request.path.contains(KEY_TEXT.toUtf8()));
    EXPECT_FALSE(request.body.contains(KEY_TEXT.toUtf8()));
}

INSTANTIATE_TEST_SUITE_P(
    Providers, ShapeTest,
    testing::Values(
        ShapeCase{"anthropic",
                  "anthropic",
                  "/v1/messages",
                  {{"x-api-key", KEY_TEXT.toUtf8()},
                   {"anthropic-version", "2023-06-01"},
                   {"content-type", "application/json"}},
                  QJsonObject{{QStringLiteral("model"), QStringLiteral("claude-haiku-4-5-20251001")},
                              {QStringLiteral("max_tokens"), 2000},
                              {QStringLiteral("system"), QStringLiteral("Fix it.")},
                              {QStringLiteral("messages"),
                               QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                      {QStringLiteral("content"), QStringLiteral("сырой текст")}}}}},
                  anthropic_answer(QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("text")},
                                                          {QStringLiteral("text"), QStringLiteral("  готово\n")}}})},
        ShapeCase{"openai",
                  "openai",
                  "/v1/chat/completions",
                  {{"Authorization", "Bearer " + KEY_TEXT.toUtf8()}, {"Content-Type", "application/json"}},
                  openai_body(QStringLiteral("gpt-4o-mini")),
                  openai_answer(QStringLiteral(" готово "))},
        ShapeCase{"groq",
                  "groq",
                  "/openai/v1/chat/completions",
                  {{"Authorization", "Bearer " + KEY_TEXT.toUtf8()}, {"Content-Type", "application/json"}},
                  openai_body(QStringLiteral("llama-3.3-70b-versatile")),
                  openai_answer(QStringLiteral("готово"))}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(PolishConstants, EveryProviderHasALabelAndAModelInStoreOrder) {
    const QStringList store_order{QStringLiteral("anthropic"), QStringLiteral("openai"), QStringLiteral("groq"),
                                  QStringLiteral("local")};
    QStringList codes;
    for (const Provider& p : PROVIDERS) {
        codes.append(p.code);
        EXPECT_FALSE(p.label.trimmed().isEmpty()) << p.code.toStdString();
        // The own server's model comes from the settings or from the server.
        EXPECT_EQ(p.model.trimmed().isEmpty(), p.code == LOCAL_PROVIDER) << p.code.toStdString();
    }
    EXPECT_EQ(codes, store_order);
    EXPECT_EQ(PROVIDERS.back().label, QStringLiteral("Свой сервер (OpenAI-совместимый)"));
    EXPECT_EQ(TIMEOUT, std::chrono::seconds(20));
    EXPECT_EQ(Route{}.timeout, std::chrono::milliseconds(20000));
}

// --- answers ------------------------------------------------------------------------------------------------

struct AnswerCase {
    const char* name;
    const char* provider;
    int status;
    QByteArray body;
    QString polished; // what polish returns ("raw words" = the raw text)
    QString log_line; // the one log line of polish, empty for none
    bool check_ok;
    QString check_message;
};

void PrintTo(const AnswerCase& answer, std::ostream* out) {
    *out << answer.name;
}

QByteArray json(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

const QString RAW = QStringLiteral("raw words");

QString failed_line(const char* kind_and_message) {
    return QStringLiteral("polish failed (%1) - pasting the raw transcript").arg(QString::fromUtf8(kind_and_message));
}

class AnswerTest : public PolishTest, public testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, PolishFallsBackAndCheckKeyExplains) {
    const AnswerCase& answer = GetParam();
    server.answer(answer.status, answer.body);
    EXPECT_EQ(run_polish(QString::fromUtf8(answer.provider)), answer.polished);
    if (answer.log_line.isEmpty()) {
        EXPECT_TRUE(log_lines.empty()) << log_lines.front().toStdString();
    } else {
        EXPECT_EQ(log_lines, std::vector<QString>{answer.log_line});
    }
    EXPECT_EQ(run_check(QString::fromUtf8(answer.provider)), std::pair(answer.check_ok, answer.check_message));
    ASSERT_EQ(server.requests.size(), 2U);
    const QJsonObject probe = QJsonDocument::fromJson(server.requests[1].body).object();
    const QJsonArray sent = probe.value(QStringLiteral("messages")).toArray();
    EXPECT_EQ(sent.last().toObject().value(QStringLiteral("content")).toString(), QStringLiteral("проверка связи"));
    const QString instruction = QString::fromUtf8(answer.provider) == QLatin1String("anthropic")
                                    ? probe.value(QStringLiteral("system")).toString()
                                    : sent.first().toObject().value(QStringLiteral("content")).toString();
    EXPECT_EQ(instruction, QStringLiteral("Верни текст без изменений."));
}

const QByteArray TWO_PARTS =
    json(anthropic_answer(QJsonArray{QJsonObject{{QStringLiteral("text"), QStringLiteral("A")}},
                                     QJsonObject{{QStringLiteral("type"), QStringLiteral("image")}},
                                     QJsonObject{{QStringLiteral("text"), QStringLiteral("B")}}}));

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    testing::Values(AnswerCase{"anthropic_parts_concatenated",
                               "anthropic",
                               200,
                               TWO_PARTS,
                               QStringLiteral("AB"),
                               {},
                               true,
                               QStringLiteral("Ключ работает")},
                    AnswerCase{"anthropic_without_content",
                               "anthropic",
                               200,
                               "{\"id\":\"x\"}",
                               RAW,
                               {},
                               false,
                               QStringLiteral("Пустой ответ от провайдера")},
                    AnswerCase{"anthropic_white_space",
                               "anthropic",
                               200,
                               json(anthropic_answer(QJsonArray{
                                   QJsonObject{{QStringLiteral("text"), QStringLiteral(" \n\t ")}}})),
                               RAW,
                               {},
                               false,
                               QStringLiteral("Пустой ответ от провайдера")},
                    AnswerCase{"openai_white_space",
                               "openai",
                               200,
                               json(openai_answer(QStringLiteral("  \n"))),
                               RAW,
                               {},
                               false,
                               QStringLiteral("Пустой ответ от провайдера")},
                    AnswerCase{"openai_without_choices", "openai", 200, "{\"id\":\"x\"}", RAW,
                               failed_line("AnswerError: the answer has no \"choices\""), false,
                               QStringLiteral("Не сработало: AnswerError")},
                    AnswerCase{"groq_choice_without_message", "groq", 200, "{\"choices\":[{}]}", RAW,
                               failed_line("AnswerError: the answer's first choice has no \"message\""), false,
                               QStringLiteral("Не сработало: AnswerError")},
                    AnswerCase{"anthropic_not_json", "anthropic", 200, "<html>oops", RAW,
                               failed_line("AnswerError: the answer is not JSON: illegal value"), false,
                               QStringLiteral("Не сработало: AnswerError")},
                    AnswerCase{"status_401", "anthropic", 401, "{\"error\":\"bad key\"}", RAW,
                               failed_line("StatusError: the provider answered with status 401"), false,
                               QStringLiteral("Не сработало: ключ не принят")},
                    AnswerCase{"status_403", "openai", 403, "{}", RAW,
                               failed_line("StatusError: the provider answered with status 403"), false,
                               QStringLiteral("Не сработало: доступ запрещён")},
                    AnswerCase{"status_429", "groq", 429, "{}", RAW,
                               failed_line("StatusError: the provider answered with status 429"), false,
                               QStringLiteral("Не сработало: лимит запросов")},
                    AnswerCase{"status_500", "openai", 500, json(openai_answer(QStringLiteral("ignored"))), RAW,
                               failed_line("StatusError: the provider answered with status 500"), false,
                               QStringLiteral("Не сработало: ответ 500")}),
    [](const testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// --- no request at all ------------------------------------------------------------------------------------

TEST_F(PolishTest, BlankInstructionKeyOrTextSendsNothing) {
    EXPECT_EQ(run_polish(QStringLiteral("anthropic"), RAW, QStringLiteral(" \t")), RAW);
    EXPECT_EQ(run_polish(QStringLiteral("anthropic"), RAW, QStringLiteral("Fix it."), QStringLiteral("  ")), RAW);
    EXPECT_EQ(run_polish(QStringLiteral("anthropic"), QString()), QString());
    EXPECT_EQ(run_check(QStringLiteral("openai"), QStringLiteral(" ")),
              std::pair(false, QStringLiteral("Ключ не введён")));
    EXPECT_TRUE(server.requests.empty());
    EXPECT_TRUE(log_lines.empty());
}

TEST_F(PolishTest, UnknownProviderIsLoggedAndSendsNothing) {
    EXPECT_EQ(run_polish(QStringLiteral("groq2")), RAW);
    EXPECT_EQ(log_lines, std::vector<QString>{QStringLiteral("unknown provider 'groq2'")});
    EXPECT_EQ(run_check(QStringLiteral("groq2")), std::pair(false, QStringLiteral("Неизвестный провайдер: groq2")));
    EXPECT_TRUE(server.requests.empty());
}

TEST_F(PolishTest, KeyIsSentAsPassedWithoutTrimming) {
    server.answer_json(openai_answer(QStringLiteral("ok")));
    const QString padded = QStringLiteral(" ") + KEY_TEXT + QStringLiteral(" ");
    EXPECT_EQ(run_check(QStringLiteral("openai"), padded), std::pair(true, QStringLiteral("Ключ работает")));
    ASSERT_EQ(server.requests.size(), 1U);
    // A header value's outer blanks are dropped on the wire by HTTP itself; the inner one after "Bearer" stays.
    EXPECT_EQ(server.requests[0].values("Authorization"), std::vector<QByteArray>{"Bearer  " + KEY_TEXT.toUtf8()});
}

// --- transport failures -----------------------------------------------------------------------------------

TEST_F(PolishTest, SilentServerTimesOutThroughTheSameRequestPath) {
    server.is_silent = true;
    timeout = std::chrono::milliseconds(300);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(run_polish(QStringLiteral("anthropic")), RAW);
    EXPECT_GE(clock.elapsed(), 300);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(log_lines, std::vector<QString>{failed_line("TimeoutError: no answer within 300 ms")});
    EXPECT_EQ(run_check(QStringLiteral("groq")), std::pair(false, QStringLiteral("Не сработало: TimeoutError")));
    EXPECT_EQ(server.requests.size(), 2U);
}

TEST_F(PolishTest, RefusedConnectionIsAConnectionError) {
    Route route;
    {
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        route.anthropic_base = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        route.openai_base = route.anthropic_base;
    }
    EXPECT_EQ(polish(
                  RAW, QStringLiteral("Fix it."), QStringLiteral("anthropic"), KEY_TEXT,
                  [this](const QString& line) { log_lines.push_back(line); }, route),
              RAW);
    ASSERT_EQ(log_lines.size(), 1U);
    EXPECT_TRUE(log_lines[0].startsWith(QStringLiteral("polish failed (ConnectionError: ")))
        << log_lines[0].toStdString();
    EXPECT_TRUE(log_lines[0].contains(QStringLiteral("refused"))) << log_lines[0].toStdString();
    EXPECT_TRUE(log_lines[0].endsWith(QStringLiteral(") - pasting the raw transcript")));
    const auto result = check_key(QStringLiteral("openai"), KEY_TEXT, route);
    messages.push_back(result.second);
    EXPECT_EQ(result, std::pair(false, QStringLiteral("Не сработало: ConnectionError")));
}

TEST_F(PolishTest, WorksFromAThreadWithoutQtEventLoop) {
    server.answer_json(openai_answer(QStringLiteral("from a thread")));
    const Route route = provider_route();
    std::atomic<bool> is_done{false};
    QString result;
    std::thread worker([&] {
        result = polish(RAW, QStringLiteral("Fix it."), QStringLiteral("groq"), KEY_TEXT, {}, route);
        is_done = true;
    });
    // The server lives on this thread, so this thread keeps serving while it waits.
    QElapsedTimer clock;
    clock.start();
    while (!is_done && clock.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    worker.join();
    EXPECT_EQ(result, QStringLiteral("from a thread"));
    EXPECT_EQ(server.requests.size(), 1U);
}

// --- the user's own server ----------------------------------------------------------------------------------

QByteArray model_list(const QJsonArray& entries) {
    return json(QJsonObject{{QStringLiteral("object"), QStringLiteral("list")}, {QStringLiteral("data"), entries}});
}

QJsonObject model_entry(const QString& id) {
    return QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("object"), QStringLiteral("model")}};
}

// What the chat request carries as the user's text (see openai_body).
const QString SPOKEN = QStringLiteral("сырой текст");

const QByteArray TWO_MODELS =
    model_list(QJsonArray{model_entry(QStringLiteral("llama3.2:latest")), model_entry(QStringLiteral("qwen2.5:7b"))});

struct Answer {
    QByteArray path;
    int status;
    QByteArray body;
};

struct LocalCase {
    const char* name;
    const char* tail; // the address after the server's "http://127.0.0.1:port"
    const char* model;
    QString key;
    std::vector<Answer> answers;
    std::vector<QByteArray> requests; // "METHOD path", in order
    QString asked_model;              // the chat request's "model"
    QString polished;
    std::vector<QString> log;
};

void PrintTo(const LocalCase& c, std::ostream* out) {
    *out << c.name;
}

class LocalServerTest : public PolishTest, public testing::WithParamInterface<LocalCase> {};

const QByteArray CHAT_PATH = "/v1/chat/completions";
const QByteArray MODELS_PATH = "/v1/models";
const QByteArray CHAT_ANSWER = json(openai_answer(QStringLiteral(" готово ")));

TEST_P(LocalServerTest, AsksTheOwnServerWithItsModelAndAKeyOnlyWhenSet) {
    const LocalCase& c = GetParam();
    for (const Answer& answer : c.answers) {
        server.answer_path(answer.path, answer.status, answer.body);
    }
    server.answer(599, "{}");
    const Server own{server.base() + QString::fromUtf8(c.tail), QString::fromUtf8(c.model)};
    const QString result = polish(
        SPOKEN, QStringLiteral("Fix it."), LOCAL_PROVIDER, c.key,
        [this](const QString& line) { log_lines.push_back(line); }, provider_route(), own);
    EXPECT_EQ(result, c.polished);
    EXPECT_EQ(log_lines, c.log);

    std::vector<QByteArray> sent;
    for (const Request& request : server.requests) {
        sent.push_back(request.method + " " + request.path);
        // The key goes as a bearer token when there is one, and no Authorization header goes without it.
        const std::vector<QByteArray> expected_auth =
            c.key.trimmed().isEmpty() ? std::vector<QByteArray>{} : std::vector<QByteArray>{"Bearer " + c.key.toUtf8()};
        EXPECT_EQ(request.values("Authorization"), expected_auth) << request.path.toStdString();
        if (request.method == "POST") {
            EXPECT_EQ(QJsonDocument::fromJson(request.body).object(), openai_body(c.asked_model))
                << request.body.toStdString();
            EXPECT_EQ(request.values("Content-Type"), std::vector<QByteArray>{"application/json"});
        } else {
            EXPECT_TRUE(request.body.isEmpty());
        }
    }
    EXPECT_EQ(sent, c.requests);
}

std::vector<Answer> chat_answers(const QByteArray& models) {
    return {{MODELS_PATH, 200, models}, {CHAT_PATH, 200, CHAT_ANSWER}};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalServerTest,
    testing::Values(LocalCase{"named_model_without_key",
                              "/v1",
                              "qwen2.5:7b",
                              {},
                              {{CHAT_PATH, 200, CHAT_ANSWER}},
                              {"POST /v1/chat/completions"},
                              QStringLiteral("qwen2.5:7b"),
                              QStringLiteral("готово"),
                              {}},
                    LocalCase{"named_model_with_key",
                              "/v1",
                              "qwen2.5:7b",
                              KEY_TEXT,
                              {{CHAT_PATH, 200, CHAT_ANSWER}},
                              {"POST /v1/chat/completions"},
                              QStringLiteral("qwen2.5:7b"),
                              QStringLiteral("готово"),
                              {}},
                    LocalCase{"blank_key_is_not_sent",
                              "/v1",
                              " mistral ",
                              QStringLiteral("  "),
                              {{CHAT_PATH, 200, CHAT_ANSWER}},
                              {"POST /v1/chat/completions"},
                              QStringLiteral("mistral"),
                              QStringLiteral("готово"),
                              {}},
                    LocalCase{"no_model_takes_the_first_listed_and_logs_it",
                              "/v1",
                              "",
                              KEY_TEXT,
                              chat_answers(TWO_MODELS),
                              {"GET /v1/models", "POST /v1/chat/completions"},
                              QStringLiteral("llama3.2:latest"),
                              QStringLiteral("готово"),
                              {QStringLiteral("no model set - using the server's first: llama3.2:latest")}},
                    LocalCase{"blank_model_is_no_model",
                              "/v1",
                              " \t",
                              {},
                              chat_answers(TWO_MODELS),
                              {"GET /v1/models", "POST /v1/chat/completions"},
                              QStringLiteral("llama3.2:latest"),
                              QStringLiteral("готово"),
                              {QStringLiteral("no model set - using the server's first: llama3.2:latest")}},
                    LocalCase{"entries_without_a_text_id_are_skipped",
                              "/v1",
                              "",
                              {},
                              chat_answers(model_list(QJsonArray{
                                  QJsonObject{{QStringLiteral("id"), 5}}, QJsonObject{{QStringLiteral("name"), 1}},
                                  model_entry(QString()), model_entry(QStringLiteral("phi3"))})),
                              {"GET /v1/models", "POST /v1/chat/completions"},
                              QStringLiteral("phi3"),
                              QStringLiteral("готово"),
                              {QStringLiteral("no model set - using the server's first: phi3")}},
                    LocalCase{"slashes_after_the_address",
                              "/v1//",
                              "",
                              {},
                              chat_answers(TWO_MODELS),
                              {"GET /v1/models", "POST /v1/chat/completions"},
                              QStringLiteral("llama3.2:latest"),
                              QStringLiteral("готово"),
                              {QStringLiteral("no model set - using the server's first: llama3.2:latest")}},
                    LocalCase{"no_models_listed",
                              "/v1",
                              "",
                              {},
                              chat_answers(model_list({})),
                              {"GET /v1/models"},
                              {},
                              SPOKEN,
                              {failed_line("AnswerError: the server lists no models")}},
                    LocalCase{"list_without_data",
                              "/v1",
                              "",
                              {},
                              chat_answers(json(QJsonObject{{QStringLiteral("models"), QJsonArray{}}})),
                              {"GET /v1/models"},
                              {},
                              SPOKEN,
                              {failed_line("AnswerError: the model list has no \"data\"")}},
                    LocalCase{"address_without_the_api_path",
                              "",
                              "",
                              {},
                              chat_answers(TWO_MODELS),
                              {"GET /models"},
                              {},
                              SPOKEN,
                              {failed_line("StatusError: the provider answered with status 599")}},
                    LocalCase{"chat_fails",
                              "/v1",
                              "qwen2.5:7b",
                              {},
                              {{CHAT_PATH, 500, CHAT_ANSWER}},
                              {"POST /v1/chat/completions"},
                              QStringLiteral("qwen2.5:7b"),
                              SPOKEN,
                              {failed_line("StatusError: the provider answered with status 500")}}),
    [](const testing::TestParamInfo<LocalCase>& info) { return std::string(info.param.name); });

struct AddressCase {
    const char* name;
    const char* address;
    bool is_accepted;
};

void PrintTo(const AddressCase& c, std::ostream* out) {
    *out << c.name;
}

class ServerAddress : public PolishTest, public testing::WithParamInterface<AddressCase> {};

TEST_P(ServerAddress, OnlyHttpAndHttpsWithAHostAreAcceptedAndARefusedOneSendsNothing) {
    const AddressCase& c = GetParam();
    const QString address = QString::fromUtf8(c.address);
    EXPECT_EQ(is_server_address(address), c.is_accepted);
    if (c.is_accepted) {
        return;
    }
    const Server own{address, QStringLiteral("m")};
    EXPECT_EQ(polish(
                  RAW, QStringLiteral("Fix it."), LOCAL_PROVIDER, {},
                  [this](const QString& line) { log_lines.push_back(line); }, provider_route(), own),
              RAW);
    EXPECT_EQ(log_lines, std::vector<QString>{
                             failed_line("AddressError: the server address is not an http:// or https:// address")});
    EXPECT_EQ(check_key(LOCAL_PROVIDER, {}, provider_route(), own),
              std::pair(false, QStringLiteral("Адрес должен начинаться с http:// или https://")));
    EXPECT_TRUE(server.requests.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerAddress,
    testing::Values(AddressCase{"ollama", "http://127.0.0.1:11434/v1", true},
                    AddressCase{"https_name", "https://llm.example.org/api/v1", true},
                    AddressCase{"capital_scheme", "HTTP://localhost:8080/v1", true},
                    AddressCase{"ipv6", "http://[::1]:1234/v1", true}, AddressCase{"ftp", "ftp://127.0.0.1/v1", false},
                    AddressCase{"no_scheme", "localhost:11434/v1", false},
                    AddressCase{"bare_address", "127.0.0.1:11434", false}, AddressCase{"scheme_only", "http://", false},
                    AddressCase{"no_host", "http:///v1", false}, AddressCase{"file", "file:///tmp/socket", false},
                    AddressCase{"blank_inside", "http://local host/v1", false},
                    AddressCase{"query", "http://127.0.0.1:11434/v1?key=x", false},
                    AddressCase{"fragment", "http://127.0.0.1:11434/v1#x", false}, AddressCase{"empty", "", false}),
    [](const testing::TestParamInfo<AddressCase>& info) { return std::string(info.param.name); });

struct ServerCheckCase {
    const char* name;
    const char* model;
    QString key;
    int status;
    QByteArray body;
    bool works;
    QString message;
};

void PrintTo(const ServerCheckCase& c, std::ostream* out) {
    *out << c.name;
}

class ServerCheck : public PolishTest, public testing::WithParamInterface<ServerCheckCase> {};

TEST_P(ServerCheck, AsksForTheModelListOnceAndSaysWhatItFound) {
    const ServerCheckCase& c = GetParam();
    server.answer(c.status, c.body);
    // Through check_key, as the settings window asks: the own server needs no key to be checked.
    const auto result = check_key(LOCAL_PROVIDER, c.key, provider_route(),
                                  Server{server.base() + QStringLiteral("/v1"), QString::fromUtf8(c.model)});
    messages.push_back(result.second);
    EXPECT_EQ(result, std::pair(c.works, c.message));
    ASSERT_EQ(server.requests.size(), 1U);
    EXPECT_EQ(server.requests[0].method, "GET");
    EXPECT_EQ(server.requests[0].path, "/v1/models");
    EXPECT_EQ(server.requests[0].values("Authorization"),
              c.key.isEmpty() ? std::vector<QByteArray>{} : std::vector<QByteArray>{"Bearer " + c.key.toUtf8()});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerCheck,
    testing::Values(
        ServerCheckCase{"named_model_listed",
                        "qwen2.5:7b",
                        {},
                        200,
                        TWO_MODELS,
                        true,
                        QStringLiteral("Сервер отвечает, модель qwen2.5:7b есть")},
        ServerCheckCase{"ollama_name_without_its_tag", "llama3.2", KEY_TEXT, 200, TWO_MODELS, true,
                        QStringLiteral("Сервер отвечает, модель llama3.2 есть")},
        ServerCheckCase{"no_model_names_the_first",
                        "",
                        {},
                        200,
                        TWO_MODELS,
                        true,
                        QStringLiteral("Сервер отвечает, модель llama3.2:latest есть")},
        ServerCheckCase{"other_tag_is_another_model",
                        "llama3.2:1b",
                        {},
                        200,
                        TWO_MODELS,
                        false,
                        QStringLiteral("Модели llama3.2:1b на сервере нет")},
        ServerCheckCase{"named_model_missing",
                        "mistral",
                        {},
                        200,
                        TWO_MODELS,
                        false,
                        QStringLiteral("Модели mistral на сервере нет")},
        ServerCheckCase{"named_model_on_an_empty_server",
                        "mistral",
                        {},
                        200,
                        model_list({}),
                        false,
                        QStringLiteral("Модели mistral на сервере нет")},
        ServerCheckCase{"empty_server",
                        "",
                        {},
                        200,
                        model_list({}),
                        false,
                        QStringLiteral("Сервер отвечает, но моделей на нём нет")},
        ServerCheckCase{"key_refused", "m", KEY_TEXT, 401, "{}", false,
                        QStringLiteral("Сервер не отвечает: ключ не принят")},
        ServerCheckCase{
            "no_list_at_the_address",
            "m",
            {},
            404,
            "{}",
            false,
            QStringLiteral("Сервер не отвечает: по этому адресу нет списка моделей, обычно адрес кончается на /v1")},
        ServerCheckCase{"server_error", "m", {}, 500, "{}", false, QStringLiteral("Сервер не отвечает: ответ 500")},
        ServerCheckCase{"not_a_model_list",
                        "m",
                        {},
                        200,
                        "<html>",
                        false,
                        QStringLiteral("Сервер не отвечает: ответ не похож на список моделей")}),
    [](const testing::TestParamInfo<ServerCheckCase>& info) { return std::string(info.param.name); });

TEST_F(PolishTest, OwnServerThatIsNotRunning) {
    Server own;
    {
        QTcpServer closed;
        ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
        own.base_url = QStringLiteral("http://127.0.0.1:%1/v1").arg(closed.serverPort());
    }
    EXPECT_EQ(check_key(LOCAL_PROVIDER, {}, provider_route(), own),
              std::pair(false, QStringLiteral("Сервер не отвечает: соединение отклонено")));
    EXPECT_EQ(polish(
                  RAW, QStringLiteral("Fix it."), LOCAL_PROVIDER, {},
                  [this](const QString& line) { log_lines.push_back(line); }, provider_route(), own),
              RAW);
    ASSERT_EQ(log_lines.size(), 1U);
    EXPECT_TRUE(log_lines[0].startsWith(QStringLiteral("polish failed (ConnectionError: ")))
        << log_lines[0].toStdString();
}

// The time-out bounds the model list and the request together, so a slow list leaves the request only the rest.
TEST_F(PolishTest, OwnServerListAndRequestShareOneTimeOut) {
    server.answer_path(MODELS_PATH, 200, TWO_MODELS);
    server.on_request = [this] {
        if (server.requests.size() == 1) {
            // A slow list: the server lives on this thread, so the client's wait goes on meanwhile.
            QThread::msleep(700);
        } else {
            server.is_silent = true;
        }
    };
    timeout = std::chrono::milliseconds(1000);
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(polish(
                  RAW, QStringLiteral("Fix it."), LOCAL_PROVIDER, {},
                  [this](const QString& line) { log_lines.push_back(line); }, provider_route(),
                  Server{server.base() + QStringLiteral("/v1"), {}}),
              RAW);
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_LT(clock.elapsed(), 1650) << "the request got a time-out of its own";
    EXPECT_EQ(log_lines,
              (std::vector<QString>{QStringLiteral("no model set - using the server's first: llama3.2:latest"),
                                    failed_line("TimeoutError: no answer within 1000 ms")}));
    EXPECT_EQ(server.requests.size(), 2U);
}

TEST_F(PolishTest, SilentOwnServerIsReportedAsNotAnswering) {
    server.is_silent = true;
    timeout = std::chrono::milliseconds(300);
    EXPECT_EQ(check_key(LOCAL_PROVIDER, {}, provider_route(), Server{server.base() + QStringLiteral("/v1"), {}}),
              std::pair(false, QStringLiteral("Сервер не отвечает: время ожидания истекло")));
}

// --- an edit of the selection by voice -------------------------------------------------------------------------

const QString SELECTED = QStringLiteral("дай файл");
const QString SPOKEN_INSTRUCTION = QStringLiteral("сделай вежливее");
// The user's message as the provider sees it, written out: the instruction and the text, each in its tags.
const QString EDIT_USER_MESSAGE =
    QStringLiteral("<instruction>\nсделай вежливее\n</instruction>\n<text>\nдай файл\n</text>");

struct EditShapeCase {
    const char* name;
    QString provider;
    QString key;
    QByteArray path;
    QJsonObject body;
    QJsonObject answer;
};

void PrintTo(const EditShapeCase& c, std::ostream* out) {
    *out << c.name;
}

QJsonObject edit_chat_body(const QString& model) {
    return QJsonObject{
        {QStringLiteral("model"), model},
        {QStringLiteral("messages"), QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("system")},
                                                            {QStringLiteral("content"), EDIT_PROMPT}},
                                                QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                            {QStringLiteral("content"), EDIT_USER_MESSAGE}}}}};
}

class EditShape : public PolishTest, public testing::WithParamInterface<EditShapeCase> {};

TEST_P(EditShape, OurPromptTheInstructionAndTheTextGoToTheModesProvider) {
    const EditShapeCase& c = GetParam();
    server.answer_json(c.answer);
    const Rewrite result = rewrite(
        SELECTED, SPOKEN_INSTRUCTION, c.provider, c.key, [this](const QString& line) { log_lines.push_back(line); },
        provider_route(), Server{server.base() + QStringLiteral("/v1"), QStringLiteral("qwen2.5:7b")});
    EXPECT_EQ(result.text, std::optional(QStringLiteral("Будьте добры, пришлите файл.")));
    EXPECT_TRUE(log_lines.empty());
    ASSERT_EQ(server.requests.size(), 1U);
    EXPECT_EQ(server.requests[0].path, c.path);
    EXPECT_EQ(QJsonDocument::fromJson(server.requests[0].body).object(), c.body)
        << server.requests[0].body.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Providers, EditShape,
    testing::Values(EditShapeCase{"anthropic", QStringLiteral("anthropic"), KEY_TEXT, "/v1/messages",
                                  QJsonObject{
                                      {QStringLiteral("model"), QStringLiteral("claude-haiku-4-5-20251001")},
                                      {QStringLiteral("max_tokens"), 2000},
                                      {QStringLiteral("system"), EDIT_PROMPT},
                                      {QStringLiteral("messages"),
                                       QJsonArray{QJsonObject{{QStringLiteral("role"), QStringLiteral("user")},
                                                              {QStringLiteral("content"), EDIT_USER_MESSAGE}}}}},
                                  anthropic_answer(QJsonArray{QJsonObject{
                                      {QStringLiteral("type"), QStringLiteral("text")},
                                      {QStringLiteral("text"), QStringLiteral("\nБудьте добры, пришлите файл.  ")}}})},
                    EditShapeCase{"openai", QStringLiteral("openai"), KEY_TEXT, "/v1/chat/completions",
                                  edit_chat_body(QStringLiteral("gpt-4o-mini")),
                                  openai_answer(QStringLiteral("Будьте добры, пришлите файл."))},
                    EditShapeCase{"own_server_without_key", LOCAL_PROVIDER, QString(), "/v1/chat/completions",
                                  edit_chat_body(QStringLiteral("qwen2.5:7b")),
                                  openai_answer(QStringLiteral(" Будьте добры, пришлите файл.\n"))}),
    [](const testing::TestParamInfo<EditShapeCase>& info) { return std::string(info.param.name); });

struct EditFailureCase {
    const char* name;
    const char* provider;
    int status;
    QByteArray body;
    QString reason;
    QString log; // the whole line
    std::size_t requests;
};

void PrintTo(const EditFailureCase& c, std::ostream* out) {
    *out << c.name;
}

class EditFailure : public PolishTest, public testing::WithParamInterface<EditFailureCase> {};

// The selection is never replaced by the spoken words: a failure gives no text at all.
TEST_P(EditFailure, GivesNoTextAReasonForTheUserAndOneLogLineWithoutTheWords) {
    const EditFailureCase& c = GetParam();
    server.answer(c.status, c.body);
    const Rewrite result = rewrite(
        SELECTED, SPOKEN_INSTRUCTION, QString::fromUtf8(c.provider), KEY_TEXT,
        [this](const QString& line) { log_lines.push_back(line); }, provider_route());
    EXPECT_EQ(result.text, std::nullopt);
    EXPECT_EQ(result.reason, c.reason);
    EXPECT_EQ(log_lines, std::vector<QString>{c.log});
    EXPECT_EQ(server.requests.size(), c.requests);
    for (const QString& line : log_lines) {
        EXPECT_FALSE(line.contains(SELECTED) || line.contains(SPOKEN_INSTRUCTION)) << line.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EditFailure,
    testing::Values(
        EditFailureCase{"key_refused", "openai", 401, "{}", QStringLiteral("ключ не принят"),
                        QStringLiteral("edit failed (StatusError: the provider answered with status 401)"), 1},
        EditFailureCase{"rate_limited", "anthropic", 429, "{}", QStringLiteral("лимит запросов"),
                        QStringLiteral("edit failed (StatusError: the provider answered with status 429)"), 1},
        EditFailureCase{"server_error", "groq", 500, "{}", QStringLiteral("ответ 500"),
                        QStringLiteral("edit failed (StatusError: the provider answered with status 500)"), 1},
        EditFailureCase{"not_json", "openai", 200, "<html>", QStringLiteral("непонятный ответ"),
                        QStringLiteral("edit failed (AnswerError: the answer is not JSON: illegal value)"), 1},
        EditFailureCase{"no_choices", "openai", 200, "{}", QStringLiteral("непонятный ответ"),
                        QStringLiteral("edit failed (AnswerError: the answer has no \"choices\")"), 1},
        // Replacing the selection with nothing is not what anybody asked for.
        EditFailureCase{"blank_answer", "openai", 200, json(openai_answer(QStringLiteral(" \n "))),
                        QStringLiteral("пустой ответ"),
                        QStringLiteral("edit failed (AnswerError: the answer is empty)"), 1},
        EditFailureCase{"unknown_provider", "groq2", 200, "{}", QStringLiteral("неизвестный провайдер groq2"),
                        QStringLiteral("edit failed (UnknownProvider: unknown provider 'groq2')"), 0}),
    [](const testing::TestParamInfo<EditFailureCase>& info) { return std::string(info.param.name); });

TEST_F(PolishTest, AnEditThatTimesOutSaysSo) {
    server.is_silent = true;
    timeout = std::chrono::milliseconds(300);
    const Rewrite result = rewrite(
        SELECTED, SPOKEN_INSTRUCTION, QStringLiteral("anthropic"), KEY_TEXT,
        [this](const QString& line) { log_lines.push_back(line); }, provider_route());
    EXPECT_EQ(result.text, std::nullopt);
    EXPECT_EQ(result.reason, QStringLiteral("время ожидания истекло"));
    EXPECT_EQ(log_lines, std::vector<QString>{QStringLiteral("edit failed (TimeoutError: no answer within 300 ms)")});
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    qInstallMessageHandler(record_qt_message);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
