// SPDX-License-Identifier: MIT
// The floating pill that shows a running recording and the microphone's loudness.
#pragma once

#include <QPoint>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QWidget>
#include <array>
#include <functional>

class QTimer;

namespace sayquill {

/// Number of level bars in the overlay.
inline constexpr int BARS = 14;

/// A frameless top-level window above the task bar while a recording runs: a dark pill with a red dot and
/// `BARS` level bars moving right to left. It never takes the focus and lets mouse input through, so the window
/// that will receive the text keeps the focus. Thread: GUI.
class RecordingOverlay final : public QWidget {
    Q_OBJECT
  public:
    /// Where the loudness comes from: the recorder's `level()` (root mean square, nominally 0..1). Called on the
    /// GUI thread once per tick; it must be cheap and must not throw.
    using LevelSource = std::function<float()>;

    /// Widget fixed size in pixels.
    static constexpr int OVERLAY_WIDTH = 190;
    static constexpr int OVERLAY_HEIGHT = 54;
    /// Tick period of the level timer.
    static constexpr int TICK_MS = 60;

    /// Builds the hidden window with its flags, attributes and size.
    RecordingOverlay();

    /// Widest a label may be before it is cut with "…".
    static constexpr int LABEL_MAX_WIDTH = 220;

    /// Remembers `level_source` (an empty one reads as silence), places the window on the primary screen's
    /// available area, shows it without activating it and starts the timer. The bars keep their previous values.
    /// A `label` that is not empty (the name of the recording's mode) is written after the bars, as `set_label`.
    void start(LevelSource level_source, const QString& label = {});
    /// Stops the timer, hides the window and drops the label.
    void finish();
    /// A word after the bars saying what is recorded ("Правка", a mode's name), cut with "…" beyond
    /// `LABEL_MAX_WIDTH`; the pill grows by its width and stays centred. An empty label gives the plain pill.
    void set_label(const QString& label);

    /// One timer step: reads the loudness, shifts the bars left and appends the newest, asks for a repaint.
    void tick();

    /// The top-left corner of a pill `width` pixels wide for a primary screen whose available area is
    /// `available`: centred horizontally, its top 130 rows above the area's last row (integer rectangle semantics).
    [[nodiscard]] static QPoint overlay_position(const QRect& available, int width = OVERLAY_WIDTH);

    /// The label of the running recording, as shown (possibly cut); empty for the plain pill.
    [[nodiscard]] const QString& label() const { return label_; }

    /// The rectangle of bar `index` (0 = left) for a bar value in 0..1, in widget coordinates.
    [[nodiscard]] static QRectF bar_rect(int index, float value);

    /// Bar heights from left (oldest) to right (newest), each 0..1; they carry over from one recording to the next.
    std::array<float, BARS> levels{};
    /// The tick timer, owned by the widget.
    QTimer* timer;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void _place();

    LevelSource recorder_;
    QString label_;
};

} // namespace sayquill
