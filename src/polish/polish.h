// SPDX-License-Identifier: MIT
// Rewrites a transcript through a language-model provider (an outside one or the user's own server), and checks a
// provider key or the own server.
#pragma once

#include "core/errors.h"
#include "core/log_fn.h"
#include "core/polish_rule.h"

#include <QString>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace sayquill::polish {

/// Bound on each request, from sending to the last byte of the answer (not on each wait on the network); for the
/// user's own server, on its model list and its request together.
inline constexpr std::chrono::seconds TIMEOUT{20};

/// One language-model provider: its code in the settings store, its label in the provider list, and the model
/// asked for (empty for the user's own server, whose model the settings name).
struct Provider {
    QString code;
    QString label;
    QString model;
};

using sayquill::LOCAL_PROVIDER;

/// The providers, in the settings store's order.
inline const std::array<Provider, 4> PROVIDERS{{
    {QStringLiteral("anthropic"), QStringLiteral("Claude (Anthropic)"), QStringLiteral("claude-haiku-4-5-20251001")},
    {QStringLiteral("openai"), QStringLiteral("OpenAI"), QStringLiteral("gpt-4o-mini")},
    {QStringLiteral("groq"), QStringLiteral("Groq"), QStringLiteral("llama-3.3-70b-versatile")},
    {LOCAL_PROVIDER, QStringLiteral("Свой сервер (OpenAI-совместимый)"), QString()},
}};

/// The user's own server, from the settings: its API base (the address that "/models" and "/chat/completions"
/// follow, "http://127.0.0.1:11434/v1" for Ollama) and the model asked for, empty for the first the server lists.
struct Server {
    QString base_url;
    QString model;
};

/// What the settings window and `check_server` say of an address that `is_server_address` refuses.
inline const QString ADDRESS_REFUSED = QStringLiteral("Адрес должен начинаться с http:// или https://");

/// Whether `address` can be a server's API base: an http:// or https:// address with a host (the scheme in any
/// case), as typed, blanks not trimmed.
[[nodiscard]] bool is_server_address(const QString& address);

/// Where the requests go and how long each may take. The defaults are the providers' public hosts; tests pass a
/// local server here. Not a setting: nothing a user edits reaches it.
struct Route {
    QString anthropic_base = QStringLiteral("https://api.anthropic.com");
    QString openai_base = QStringLiteral("https://api.openai.com/v1");
    QString groq_base = QStringLiteral("https://api.groq.com/openai/v1");
    std::chrono::milliseconds timeout = TIMEOUT;
};

/// A failed request or an unreadable answer; `kind()` is the short name shown in logs and messages.
/// The message never holds the key.
class PolishError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
    [[nodiscard]] virtual QString kind() const = 0;
};

/// The connection failed or broke (refused, name lookup, TLS, reset).
class ConnectionError final : public PolishError {
  public:
    /// What the user can act on; the rest is `Other`.
    enum class Cause { Refused, HostNotFound, Other };
    explicit ConnectionError(const std::string& message, Cause cause = Cause::Other)
        : PolishError(message), cause_(cause) {}
    [[nodiscard]] QString kind() const override { return QStringLiteral("ConnectionError"); }
    [[nodiscard]] Cause cause() const { return cause_; }

  private:
    Cause cause_;
};

/// The provider answered with a status outside 200 to 299.
class StatusError final : public PolishError {
  public:
    explicit StatusError(int status);
    [[nodiscard]] QString kind() const override { return QStringLiteral("StatusError"); }
    [[nodiscard]] int status() const { return status_; }

  private:
    int status_;
};

/// The answer is not JSON or lacks a member it must have.
class AnswerError final : public PolishError {
  public:
    using PolishError::PolishError;
    [[nodiscard]] QString kind() const override { return QStringLiteral("AnswerError"); }
};

/// The own server's address is not an http:// or https:// address; nothing was sent.
class AddressError final : public PolishError {
  public:
    using PolishError::PolishError;
    [[nodiscard]] QString kind() const override { return QStringLiteral("AddressError"); }
};

/// The provider's rewrite of `text` following `instruction`, or `text` unchanged on a blank instruction or key,
/// an unknown provider, an empty answer or any failure (each failure writes one line to `log`). Never throws.
/// Blocks up to the time-out. Thread: any thread (it runs its own event loop on the calling thread).
///
/// The user's own server (LOCAL_PROVIDER) is asked at `server`, with or without a key (a key that is not blank
/// goes as a bearer token); without a model it first asks the server for its list and takes the first, which the
/// log names. The time-out bounds both requests together.
[[nodiscard]] QString polish(const QString& text, const QString& instruction, const QString& provider,
                             const QString& api_key, const LogFn& log, const Route& route = Route{},
                             const Server& server = Server{});

/// The provider's name in the settings is none of PROVIDERS; nothing was sent.
class UnknownProviderError final : public PolishError {
  public:
    using PolishError::PolishError;
    [[nodiscard]] QString kind() const override { return QStringLiteral("UnknownProvider"); }
};

/// The system prompt of an edit of the selection; the instruction and the text come in the user's message.
inline const QString EDIT_PROMPT = QStringLiteral(
    "You edit text. The user's message holds an instruction between <instruction> and </instruction> and a text "
    "between <text> and </text>. Rewrite the given text as the instruction says. Answer with the rewritten text "
    "only: no explanations, no quotes, no tags. Keep the language of the text unless the instruction asks for "
    "another.");

/// The user's message of an edit: the instruction and the text, each within its tags.
[[nodiscard]] QString edit_message(const QString& text, const QString& instruction);

/// What an edit of the selection gave: the rewrite, or none and why, in words for the user (Russian).
struct Rewrite {
    std::optional<QString> text;
    QString reason;
};

/// `text` rewritten by the provider as the spoken `instruction` says, asked with EDIT_PROMPT (one request, the
/// own server's model list aside). An empty answer, an unknown provider and every failure give no text, a reason
/// for the user and one log line "edit failed ({kind}: {message})"; neither the text nor the answer is logged.
/// Never throws; blocks up to the time-out. Thread: any.
[[nodiscard]] Rewrite rewrite(const QString& text, const QString& instruction, const QString& provider,
                              const QString& api_key, const LogFn& log, const Route& route = Route{},
                              const Server& server = Server{});

/// Whether `api_key` works with `provider`: a success flag and a message for the user in Russian. Sends one
/// short probe; never throws. Thread: any (the settings window calls it on the UI thread, which it blocks).
/// For the user's own server it is `check_server(server, api_key, route)`, the key being optional there.
[[nodiscard]] std::pair<bool, QString> check_key(const QString& provider, const QString& api_key,
                                                 const Route& route = Route{}, const Server& server = Server{});

/// Whether the user's own server answers at `server.base_url` and holds `server.model` (or, without a model, any
/// model): a success flag and a message for the user in Russian ("Сервер отвечает, модель … есть", "Сервер не
/// отвечает: …", "Модели … на сервере нет"). Asks "GET {base}/models" once, with `api_key` as a bearer token when
/// it is not blank, within `route.timeout`; never throws. Thread: any (the settings window blocks on it).
[[nodiscard]] std::pair<bool, QString> check_server(const Server& server, const QString& api_key,
                                                    const Route& route = Route{});

/// The Messages request to `base` + "/v1/messages"; the answer text. Throws PolishError or TimeoutError.
[[nodiscard]] QString _anthropic(const QString& text, const QString& instruction, const QString& api_key,
                                 const QString& base = Route{}.anthropic_base,
                                 std::chrono::milliseconds timeout = TIMEOUT);

/// The chat completions request to `base` + "/chat/completions" with the model of `provider`; the answer text.
/// Throws PolishError or TimeoutError.
[[nodiscard]] QString _openai_style(const QString& text, const QString& instruction, const QString& api_key,
                                    const QString& base, const QString& provider,
                                    std::chrono::milliseconds timeout = TIMEOUT);

} // namespace sayquill::polish
