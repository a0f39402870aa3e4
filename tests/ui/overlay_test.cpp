// SPDX-License-Identifier: MIT
// Recording overlay: window set-up, placement, level bars and the pill's colours.
#include "ui/overlay.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <vector>

namespace sayquill {
namespace {

constexpr float FIRST_LEVEL = 0.05F;

TEST(RecordingOverlay, BuiltHiddenAsAnInputTransparentToolWindow) {
    RecordingOverlay overlay;
    const Qt::WindowFlags flags = overlay.windowFlags();
    for (const Qt::WindowType flag :
         {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint, Qt::Tool, Qt::WindowTransparentForInput}) {
        EXPECT_TRUE(flags.testFlag(flag)) << "missing window flag " << std::hex << flag;
    }
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(overlay.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(overlay.isWindow());
    EXPECT_EQ(overlay.minimumSize(), QSize(190, 54));
    EXPECT_EQ(overlay.maximumSize(), QSize(190, 54));
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_EQ(overlay.timer->interval(), 60);
    EXPECT_FALSE(overlay.timer->isActive());
    for (const float level : overlay.levels) {
        EXPECT_FLOAT_EQ(level, FIRST_LEVEL);
    }
}

struct PlaceCase {
    const char* name;
    QRect available;
    QPoint expected;
};

void PrintTo(const PlaceCase& c, std::ostream* os) {
    *os << c.name;
}

class OverlayPlacement : public testing::TestWithParam<PlaceCase> {};

TEST_P(OverlayPlacement, CentredAbove130RowsFromTheBottom) {
    EXPECT_EQ(RecordingOverlay::overlay_position(GetParam().available), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Screens, OverlayPlacement,
                         testing::Values(
                             // 800 x 600 with a 40-row task bar: the lowest overlay row lies 77 rows above the bar.
                             PlaceCase{"TaskBarAtBottom", QRect(0, 0, 800, 560), QPoint(304, 429)},
                             PlaceCase{"FullHd", QRect(0, 0, 1920, 1040), QPoint(864, 909)},
                             // Odd width: the centre is the midpoint of the first and last column, rounded down.
                             PlaceCase{"OddWidth", QRect(0, 0, 801, 560), QPoint(305, 429)},
                             // A primary screen that is not at the origin, with the task bar at the top.
                             PlaceCase{"OffsetScreen", QRect(1280, 30, 1024, 738), QPoint(1696, 637)}),
                         [](const testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

TEST(RecordingOverlay, StartPlacesOnThePrimaryScreenShowsAndTicksFinishHides) {
    RecordingOverlay overlay;
    QSignalSpy ticks(overlay.timer, &QTimer::timeout);
    overlay.start([] { return 1.0F / 12.0F; });

    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(overlay.pos(), RecordingOverlay::overlay_position(available));
    EXPECT_EQ(overlay.pos().x() + 95, available.center().x());
    EXPECT_EQ(overlay.pos().y() + 130, available.bottom());
    EXPECT_TRUE(overlay.isVisible());
    EXPECT_TRUE(overlay.timer->isActive());

    // The timer itself drives the bars: a loudness of 1/12 fills the newest one.
    ASSERT_TRUE(ticks.wait(2000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return overlay.levels.back() == 1.0F; }, 2000));

    overlay.finish();
    EXPECT_FALSE(overlay.isVisible());
    EXPECT_FALSE(overlay.timer->isActive());
}

// An edit by voice: the pill grows by its label, stays centred, draws the word after the bars, and the next
// recording is plain again.
TEST(RecordingOverlay, ALabelWidensThePillAroundTheSameCentreAndEndsWithTheRecording) {
    RecordingOverlay overlay;
    overlay.start({});
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    const int centre = overlay.pos().x() + overlay.width() / 2;
    overlay.set_label(QStringLiteral("Правка"));
    EXPECT_EQ(overlay.label(), QStringLiteral("Правка"));
    EXPECT_GT(overlay.width(),
              RecordingOverlay::OVERLAY_WIDTH + overlay.fontMetrics().horizontalAdvance(QStringLiteral("Правка")));
    EXPECT_LE(std::abs(overlay.pos().x() + overlay.width() / 2 - centre), 1);
    EXPECT_EQ(overlay.pos().y() + 130, available.bottom());

    QImage image(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    overlay.render(&image);
    int light = 0;
    for (int x = 172; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            light += qGray(image.pixel(x, y)) > 150 ? 1 : 0;
        }
    }
    EXPECT_GT(light, 20) << "no text drawn after the bars";

    overlay.finish();
    EXPECT_TRUE(overlay.label().isEmpty());
    EXPECT_EQ(overlay.width(), RecordingOverlay::OVERLAY_WIDTH);
    overlay.start({});
    EXPECT_EQ(overlay.pos(), RecordingOverlay::overlay_position(available));
    overlay.finish();
}

struct LevelCase {
    const char* name;
    float loudness;
    float bar_value;
    double bar_height_px;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class OverlayLevels : public testing::TestWithParam<LevelCase> {};

TEST_P(OverlayLevels, NewestBarFollowsLoudnessTimesTwelveCappedAtOne) {
    const LevelCase& c = GetParam();
    RecordingOverlay overlay;
    overlay.start([&] { return c.loudness; });
    overlay.finish();
    overlay.tick();
    EXPECT_FLOAT_EQ(overlay.levels.back(), c.bar_value);
    const QRectF bar = RecordingOverlay::bar_rect(BARS - 1, overlay.levels.back());
    EXPECT_NEAR(bar.height(), c.bar_height_px, 1e-5);
    // Centred on the middle row of the 54-pixel pill.
    EXPECT_NEAR(bar.center().y(), 27.0, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Loudness, OverlayLevels,
                         testing::Values(LevelCase{"Silence", 0.0F, 0.0F, 4.0},
                                         LevelCase{"HalfBar", 1.0F / 24.0F, 0.5F, 17.0},
                                         LevelCase{"OneTwelfthFills", 1.0F / 12.0F, 1.0F, 30.0},
                                         LevelCase{"LouderIsCapped", 0.6F, 1.0F, 30.0}),
                         [](const testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

TEST(RecordingOverlay, FirstFrameBarsAre5Point3PixelsAndSpan40To162) {
    RecordingOverlay overlay;
    for (int i = 0; i < BARS; ++i) {
        const QRectF bar = RecordingOverlay::bar_rect(i, overlay.levels[static_cast<std::size_t>(i)]);
        EXPECT_NEAR(bar.height(), 5.3, 1e-5) << "bar " << i;
        EXPECT_DOUBLE_EQ(bar.left(), 40.0 + 9.0 * i);
        EXPECT_DOUBLE_EQ(bar.width(), 5.0);
    }
    EXPECT_DOUBLE_EQ(RecordingOverlay::bar_rect(BARS - 1, 0.0F).right(), 162.0);
}

TEST(RecordingOverlay, BarsMoveLeftAndCarryOverToTheNextRecording) {
    RecordingOverlay overlay;
    float next = 0.0F;
    overlay.start([&] { return next; });
    overlay.timer->stop(); // ticks are driven by hand here
    std::vector<float> fed;
    for (int i = 1; i <= 5; ++i) {
        next = static_cast<float>(i) / 120.0F; // bar values 0.1 .. 0.5
        fed.push_back(next * 12.0F);
        overlay.tick();
    }
    for (int i = 0; i < BARS - 5; ++i) {
        EXPECT_FLOAT_EQ(overlay.levels[static_cast<std::size_t>(i)], FIRST_LEVEL);
    }
    for (std::size_t k = 0; k < fed.size(); ++k) {
        EXPECT_FLOAT_EQ(overlay.levels[BARS - 5 + k], fed[k]) << "newest-but-" << (fed.size() - 1 - k);
    }
    overlay.finish();

    // The next recording starts with the bars left over; without a source the new ones read as silence.
    const auto before = overlay.levels;
    overlay.start({});
    overlay.timer->stop();
    EXPECT_EQ(overlay.levels, before);
    for (int i = 0; i < BARS; ++i) {
        overlay.tick();
    }
    for (const float level : overlay.levels) {
        EXPECT_FLOAT_EQ(level, 0.0F);
    }
    overlay.finish();
}

QColor pixel(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

void expect_colour_near(const QColor& actual, const QColor& expected, const char* what) {
    EXPECT_NEAR(actual.red(), expected.red(), 2) << what;
    EXPECT_NEAR(actual.green(), expected.green(), 2) << what;
    EXPECT_NEAR(actual.blue(), expected.blue(), 2) << what;
    EXPECT_NEAR(actual.alpha(), expected.alpha(), 2) << what;
}

TEST(RecordingOverlay, PaintsTranslucentPillRedDotAndLightBars) {
    RecordingOverlay overlay;
    QImage image(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    overlay.render(&image);
    const QImage straight = image.convertToFormat(QImage::Format_ARGB32);

    EXPECT_EQ(pixel(straight, 0, 0).alpha(), 0) << "corner outside the rounding";
    expect_colour_near(pixel(straight, 34, 10), QColor(24, 26, 28, 235), "pill");
    expect_colour_near(pixel(straight, 23, 27), QColor(0xff, 0x5c, 0x5c), "dot");
    expect_colour_near(pixel(straight, 42, 27), QColor(0xe8, 0xea, 0xed), "bar");
    expect_colour_near(pixel(straight, 42, 20), QColor(24, 26, 28, 235), "above a quiet bar");
}

// Pixels clearly lighter than the pill in columns [left, right) of the overlay as painted now.
int light_pixels(RecordingOverlay& overlay, int left, int right) {
    QImage image(overlay.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    overlay.render(&image);
    const QImage straight = image.convertToFormat(QImage::Format_ARGB32);
    int light = 0;
    for (int x = left; x < right && x < straight.width(); ++x) {
        for (int y = 0; y < straight.height(); ++y) {
            light += straight.pixelColor(x, y).lightness() > 120 ? 1 : 0;
        }
    }
    return light;
}

TEST(RecordingOverlay, AModesNameWidensThePillAfterTheBarsAndGoesWithTheNextPlainStart) {
    RecordingOverlay overlay;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    overlay.start({}, QStringLiteral("Чат"));
    EXPECT_EQ(overlay.label(), QStringLiteral("Чат"));
    EXPECT_GT(overlay.width(), RecordingOverlay::OVERLAY_WIDTH);
    EXPECT_EQ(overlay.height(), RecordingOverlay::OVERLAY_HEIGHT);
    EXPECT_EQ(overlay.pos(), RecordingOverlay::overlay_position(available, overlay.width())) << "centred as widened";
    EXPECT_GT(light_pixels(overlay, 166, overlay.width()), 0) << "the name is painted after the last bar";
    overlay.finish();

    // A long name is cut, and the pill stops growing.
    overlay.start({}, QString(200, QChar(u'ш')));
    EXPECT_TRUE(overlay.label().endsWith(QStringLiteral("…"))) << overlay.label().toStdString();
    EXPECT_LE(overlay.width(), 172 + RecordingOverlay::LABEL_MAX_WIDTH + 22);
    overlay.finish();

    overlay.start({});
    EXPECT_EQ(overlay.label(), QString());
    EXPECT_EQ(overlay.size(), QSize(RecordingOverlay::OVERLAY_WIDTH, RecordingOverlay::OVERLAY_HEIGHT));
    EXPECT_EQ(overlay.pos(), RecordingOverlay::overlay_position(available));
    EXPECT_EQ(light_pixels(overlay, 166, overlay.width()), 0) << "nothing after the bars of the plain pill";
}

} // namespace
} // namespace sayquill
