// SPDX-License-Identifier: MIT
// One transcription on its own thread.
#include "app/transcription_job.h"

#include "app/replacements.h"
#include "platform/crash.h"
#include "speech/engine.h"
#include "ui/engine_text.h"

namespace sayquill {

namespace {

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

TranscriptionOutcome notice(const QString& message) {
    return {std::nullopt, message};
}

} // namespace

TranscriptionOutcome run_transcription(const TranscriptionJob& job, const LogFn& log) {
    engine::Engine& engine = *job.engine;
    // Woken by the end of a load, so a failed load is told at once; the deadline is on the steady clock.
    const engine::EngineStatus status = engine.wait_settled(std::chrono::steady_clock::now() + job.model_wait);
    if (status.state == engine::EngineState::Failed) {
        return notice(engine_status_text(status, false));
    }
    if (status.state != engine::EngineState::Ready) {
        return notice(QStringLiteral("Модель не успела загрузиться"));
    }
    const ConfigSnapshot& s = job.request.settings;
    const QString language = s.mode.language.isEmpty() ? s.language : s.mode.language;
    QString text;
    try {
        const auto began = std::chrono::steady_clock::now();
        text = engine.transcribe(job.request.samples, language, s.mic_gain, prompt_words(s.vocabulary, s.replacements));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        log(QStringLiteral("%1s of audio -> %2 chars in %3s")
                .arg(fixed(job.request.seconds, 1))
                .arg(text.toUcs4().size())
                .arg(fixed(took.count(), 1)));
    } catch (...) {
        log(QStringLiteral("TRANSCRIBE FAILED: ") + QString::fromStdString(platform::describe_current_exception()));
        return notice(QStringLiteral("Распознавание не удалось - подробности в журнале"));
    }
    if (text.isEmpty()) {
        log(QStringLiteral("model returned nothing"));
        return notice(QStringLiteral("Ничего не распознано"));
    }
    if (job.phrases) {
        const PhraseFilterResult filtered = job.phrases->filter(text);
        for (const QString& phrase : filtered.cut) {
            log(QStringLiteral("cut a known invented phrase from the end: ") + phrase);
        }
        if (filtered.dropped) {
            log(QStringLiteral("dropped a known invented phrase: ") + *filtered.dropped);
            return notice(QStringLiteral("Ничего не распознано"));
        }
        text = filtered.text;
    }
    if (!s.replacements.empty()) {
        const ReplacedText replaced = apply_replacements(text, s.replacements);
        if (replaced.count > 0) {
            log(QStringLiteral("replacements made: %1").arg(replaced.count));
        }
        if (replaced.text.trimmed().isEmpty()) {
            log(QStringLiteral("nothing left after the replacements"));
            return notice(QStringLiteral("Ничего не распознано"));
        }
        text = replaced.text;
    }
    if (job.request.selection) {
        // The words are the instruction; on any failure the selection stays as it was.
        if (!s.polish_available()) {
            return notice(EDIT_NEEDS_PROVIDER);
        }
        polish::Rewrite rewritten = polish::rewrite(*job.request.selection, text, s.llm_provider, s.llm_api_key, log,
                                                    job.route, polish::Server{s.llm_base_url, s.llm_model});
        if (!rewritten.text) {
            return notice(QStringLiteral("Правка не удалась: ") + rewritten.reason);
        }
        return {std::move(rewritten.text), QString()};
    }
    if (s.mode.polishes() && s.polish_available()) {
        text = polish::polish(text, s.mode.instruction, s.llm_provider, s.llm_api_key, log, job.route,
                              polish::Server{s.llm_base_url, s.llm_model});
    }
    return {text, QString()};
}

} // namespace sayquill
