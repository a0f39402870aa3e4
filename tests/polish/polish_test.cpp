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
    const QStringList store_order{QStringLiteral("anthropic"), QStringLiteral("openai"), QStringLiteral("groq")};
    QStringList codes;
    for (const Provider& p : PROVIDERS) {
        codes.append(p.code);
        EXPECT_FALSE(p.label.trimmed().isEmpty()) << p.code.toStdString();
        EXPECT_FALSE(p.model.trimmed().isEmpty()) << p.code.toStdString();
    }
    EXPECT_EQ(codes, store_order);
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

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    qInstallMessageHandler(record_qt_message);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
