// SPDX-License-Identifier: MIT
// Rewrites a transcript through an outside language-model provider, and checks a provider key.
#pragma once

#include "core/errors.h"
#include "core/log_fn.h"

#include <QString>
#include <array>
#include <chrono>
#include <stdexcept>
#include <utility>

namespace sayquill::polish {

/// Bound on each request, from sending to the last byte of the answer (not on each wait on the network).
inline constexpr std::chrono::seconds TIMEOUT{20};

/// One language-model provider: its code in the settings store, its label in the provider list, and the model
/// asked for.
struct Provider {
    QString code;
    QString label;
    QString model;
};

/// The providers, in the settings store's order.
inline const std::array<Provider, 3> PROVIDERS{{
    {QStringLiteral("anthropic"), QStringLiteral("Claude (Anthropic)"), QStringLiteral("claude-haiku-4-5-20251001")},
    {QStringLiteral("openai"), QStringLiteral("OpenAI"), QStringLiteral("gpt-4o-mini")},
    {QStringLiteral("groq"), QStringLiteral("Groq"), QStringLiteral("llama-3.3-70b-versatile")},
}};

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
    using PolishError::PolishError;
    [[nodiscard]] QString kind() const override { return QStringLiteral("ConnectionError"); }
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

/// The provider's rewrite of `text` following `instruction`, or `text` unchanged on a blank instruction or key,
/// an unknown provider, an empty answer or any failure (each failure writes one line to `log`). Never throws.
/// Blocks up to the time-out. Thread: any thread (it runs its own event loop on the calling thread).
[[nodiscard]] QString polish(const QString& text, const QString& instruction, const QString& provider,
                             const QString& api_key, const LogFn& log, const Route& route = Route{});

/// Whether `api_key` works with `provider`: a success flag and a message for the user in Russian. Sends one
/// short probe; never throws. Thread: any (the settings window calls it on the UI thread, which it blocks).
[[nodiscard]] std::pair<bool, QString> check_key(const QString& provider, const QString& api_key,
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
