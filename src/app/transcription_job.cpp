// SPDX-License-Identifier: MIT
// One transcription on its own thread.
#include "app/transcription_job.h"

#include "app/replacements.h"
#include "platform/crash.h"
#include "speech/engine.h"
#include "ui/engine_text.h"

#include <span>

namespace sayquill {

namespace {

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

TranscriptionOutcome notice(const QString& message) {
    return {std::nullopt, message};
}

// The parts' texts: the stream's, or one text of the whole recording when there is no stream or it failed (a
// lost recognition process is started again there).
QStringList recognise(const TranscriptionJob& job, const RecognitionHint& hint, const LogFn& log) {
    const std::vector<float>& samples = job.request.samples;
    if (job.stream && job.stream->appended() <= samples.size()) {
        try {
            QStringList parts = job.stream->finish(std::span<const float>(samples).subspan(job.stream->appended()));
            if (parts.size() > 1) {
                log(QStringLiteral("recognised in %1 parts, %2 of them during the recording")
                        .arg(parts.size())
                        .arg(parts.size() - 1));
            }
            return parts;
        } catch (const TimeoutError&) {
            throw; // the whole recording would wait as long again
        } catch (...) {
            log(QStringLiteral("recognition during the recording failed: ") +
                QString::fromStdString(platform::describe_current_exception()) +
                QStringLiteral("; recognising the whole recording"));
        }
    }
    return {job.engine->transcribe(samples, hint.language, hint.gain, hint.words)};
}

} // namespace

RecognitionHint hint_of(const ConfigSnapshot& settings) {
    return {settings.mode.language.isEmpty() ? settings.language : settings.mode.language, settings.mic_gain,
            prompt_words(settings.vocabulary, settings.replacements)};
}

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
    const RecognitionHint hint = hint_of(s);
    QStringList parts;
    try {
        const auto began = std::chrono::steady_clock::now();
        parts = recognise(job, hint, log);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        log(QStringLiteral("%1s of audio -> %2 chars in %3s")
                .arg(fixed(job.request.seconds, 1))
                .arg(parts.join(QLatin1Char(' ')).toUcs4().size())
                .arg(fixed(took.count(), 1)));
    } catch (...) {
        log(QStringLiteral("TRANSCRIBE FAILED: ") + QString::fromStdString(platform::describe_current_exception()));
        return notice(QStringLiteral("Распознавание не удалось - подробности в журнале"));
    }
    parts.removeAll(QString());
    if (parts.isEmpty()) {
        log(QStringLiteral("model returned nothing"));
        return notice(QStringLiteral("Ничего не распознано"));
    }
    if (job.phrases) {
        QStringList kept;
        for (const QString& part : parts) {
            const PhraseFilterResult filtered = job.phrases->filter(part);
            for (const QString& phrase : filtered.cut) {
                log(QStringLiteral("cut a known invented phrase from the end: ") + phrase);
            }
            if (filtered.dropped) {
                log(QStringLiteral("dropped a known invented phrase: ") + *filtered.dropped);
            } else if (!filtered.text.isEmpty()) {
                kept.append(filtered.text);
            }
        }
        if (kept.isEmpty()) {
            return notice(QStringLiteral("Ничего не распознано"));
        }
        parts = kept;
    }
    QString text = parts.join(QLatin1Char(' '));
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
