// SPDX-License-Identifier: MIT
// The floating pill that shows a running recording and the microphone's loudness.
#include "ui/overlay.h"

#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace sayquill {

namespace {

constexpr float INITIAL_LEVEL = 0.05F;
// A loudness of 1/12 fills a bar: speech at normal distance sits around 0.02-0.1 RMS.
constexpr float LEVEL_GAIN = 12.0F;
constexpr int BOTTOM_OFFSET = 130;
constexpr qreal PILL_RADIUS = 26.0;
constexpr int DOT_LEFT = 18;
constexpr int DOT_SIZE = 10;
constexpr qreal BAR_LEFT = 40.0;
constexpr qreal BAR_PITCH = 9.0;
constexpr qreal BAR_WIDTH = 5.0;
constexpr qreal BAR_MIN_HEIGHT = 4.0;
constexpr qreal BAR_RANGE = 26.0;
constexpr qreal BAR_RADIUS = 2.0;
// The label starts a little after the last bar (x = 162) and ends where the pill's rounding begins.
constexpr int LABEL_LEFT = 172;
constexpr int LABEL_RIGHT_MARGIN = 22;
constexpr int LABEL_PIXEL_SIZE = 14;

} // namespace

RecordingOverlay::RecordingOverlay() : QWidget(nullptr), timer(new QTimer(this)) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFixedSize(OVERLAY_WIDTH, OVERLAY_HEIGHT);
    QFont label_font = font();
    label_font.setPixelSize(LABEL_PIXEL_SIZE);
    setFont(label_font);
    levels.fill(INITIAL_LEVEL);
    timer->setInterval(TICK_MS);
    connect(timer, &QTimer::timeout, this, &RecordingOverlay::tick);
}

void RecordingOverlay::start(LevelSource level_source, const QString& label) {
    recorder_ = std::move(level_source);
    set_label(label);
    // Placed anew at every start so that a changed screen layout is followed.
    _place();
    show();
    timer->start();
}

void RecordingOverlay::finish() {
    timer->stop();
    hide();
    set_label(QString());
}

void RecordingOverlay::set_label(const QString& label) {
    const QFontMetrics metrics(font());
    label_ = metrics.elidedText(label, Qt::ElideRight, LABEL_MAX_WIDTH);
    setFixedSize(label_.isEmpty() ? OVERLAY_WIDTH : LABEL_LEFT + metrics.horizontalAdvance(label_) + LABEL_RIGHT_MARGIN,
                 OVERLAY_HEIGHT);
    if (isVisible()) {
        _place();
    }
    update();
}

void RecordingOverlay::_place() {
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        move(overlay_position(screen->availableGeometry(), width()));
    }
}

void RecordingOverlay::tick() {
    const float level = recorder_ ? recorder_() : 0.0F;
    std::rotate(levels.begin(), levels.begin() + 1, levels.end());
    levels.back() = std::min(1.0F, level * LEVEL_GAIN);
    update();
}

QPoint RecordingOverlay::overlay_position(const QRect& available, int width) {
    return {available.center().x() - width / 2, available.bottom() - BOTTOM_OFFSET};
}

QRectF RecordingOverlay::bar_rect(int index, float value) {
    const qreal bar_height = BAR_MIN_HEIGHT + static_cast<qreal>(value) * BAR_RANGE;
    return {BAR_LEFT + index * BAR_PITCH, OVERLAY_HEIGHT / 2.0 - bar_height / 2.0, BAR_WIDTH, bar_height};
}

void RecordingOverlay::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    painter.setBrush(QColor(24, 26, 28, 235));
    painter.drawRoundedRect(rect(), PILL_RADIUS, PILL_RADIUS);

    painter.setBrush(QColor(0xff, 0x5c, 0x5c));
    painter.drawEllipse(QRect(DOT_LEFT, height() / 2 - DOT_SIZE / 2, DOT_SIZE, DOT_SIZE));

    painter.setBrush(QColor(0xe8, 0xea, 0xed));
    for (int i = 0; i < BARS; ++i) {
        painter.drawRoundedRect(bar_rect(i, levels[static_cast<std::size_t>(i)]), BAR_RADIUS, BAR_RADIUS);
    }

    if (!label_.isEmpty()) {
        painter.setPen(QColor(0xe8, 0xea, 0xed));
        painter.drawText(QRect(LABEL_LEFT, 0, width() - LABEL_LEFT - LABEL_RIGHT_MARGIN, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, label_);
    }
}

} // namespace sayquill
