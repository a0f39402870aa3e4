// SPDX-License-Identifier: MIT
// The texts delivered in this run.
#include "app/recent_texts.h"

#include <utility>

namespace sayquill {

QString recent_label(const QString& text) {
    QString flat = text;
    flat.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    for (const QChar brk : {QChar(u'\r'), QChar(u'\n'), QChar(0x2028), QChar(0x2029)}) {
        flat.replace(brk, QLatin1Char(' '));
    }
    // Characters, not UTF-16 units: an emoji is not split in two.
    qsizetype end = 0;
    for (qsizetype count = 0; end < flat.size() && count < RECENT_LABEL_CHARS; ++count) {
        end += flat.at(end).isHighSurrogate() && end + 1 < flat.size() && flat.at(end + 1).isLowSurrogate() ? 2 : 1;
    }
    if (end >= flat.size()) {
        return flat;
    }
    return flat.left(end) + QStringLiteral("…");
}

RecentTexts::RecentTexts(std::function<void()> on_change, std::size_t count)
    : on_change_(std::move(on_change)), count_(count) {}

void RecentTexts::remember(const QString& text) {
    if (text.isEmpty()) {
        return;
    }
    std::erase(texts_, text);
    texts_.insert(texts_.begin(), text);
    if (texts_.size() > count_) {
        texts_.resize(count_);
    }
    if (on_change_) {
        on_change_();
    }
}

} // namespace sayquill
