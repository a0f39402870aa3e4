// SPDX-License-Identifier: MIT
// The style sheet covers every object name and widget class of the settings window and parses cleanly; the
// data files are installed beside the executable; the committed logo is what its painter tool draws.
#include "ui/widgets.h"

#include <QComboBox>
#include <QDialog>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSet>
#include <QSlider>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace sayquill {
namespace {

// Compares the style sheet's text with the names and classes the widgets use, then applies the
// sheet to a real window and samples a painted pixel. The sheet is read anew from the source tree
// by each test that needs it, and a file that cannot be opened fails the test instead of passing
// as empty text. The logo tests run the drawing tool as a separate process and judge it by exit
// code, error output and the pixels it wrote. The one piece of shared state is the warning
// counter, which has to be reset before the message handler is installed.
QString read_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        ADD_FAILURE() << "cannot read " << path.toStdString() << ": " << file.errorString().toStdString();
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

QString style_sheet() {
    return read_text(QStringLiteral(SAYQUILL_STYLE_SOURCE));
}

// `#name` selectors, comments removed first so that a name in a comment does not count.
QSet<QString> selected_names(QString sheet) {
    sheet.remove(QRegularExpression(QStringLiteral(R"(/\*.*?\*/)"), QRegularExpression::DotMatchesEverythingOption));
    QSet<QString> names;
    // A name must start with a letter or underscore, so a colour such as #22262b adds nothing. A
    // colour that starts with a letter does enter the set, which is harmless to a lookup unless an
    // expected name is spelled the same.
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral(R"(#([A-Za-z_][A-Za-z0-9_]*))")).globalMatch(sheet);
    while (it.hasNext()) {
        names.insert(it.next().captured(1));
    }
    return names;
}

TEST(StyleSheet, HasARuleForEveryObjectNameOfTheWindow) {
    const QSet<QString> names = selected_names(style_sheet());
    for (const char* name :
         {"sidebar", "sidebarItem", "pageTitle", "statusOk", "statusBusy", "statusBad", "rowSubtitle", "card",
          "divider", "row", "rowTitle", "sectionTitle", "shortcut", "clearShortcut"}) {
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << "no rule for #" << name;
    }
}

TEST(StyleSheet, HasARuleForEveryNameTheBuildingBlocksSet) {
    const QSet<QString> names = selected_names(style_sheet());
    Card card;
    card.add_row(new Row(QStringLiteral("Title"), QStringLiteral("Subtitle"), new Switch(true)));
    card.add_row(new Row(QStringLiteral("Second")));
    SectionTitle section(QStringLiteral("Section"));
    QList<QObject*> objects = card.findChildren<QObject*>();
    // findChildren returns descendants but not the object it is called on, so the card itself has
    // to be added by hand.
    objects << &card << &section;
    for (const QObject* object : objects) {
        if (!object->objectName().isEmpty()) {
            EXPECT_TRUE(names.contains(object->objectName())) << "no rule for #" << object->objectName().toStdString();
        }
    }
}

TEST(StyleSheet, StylesEveryWidgetClassOfThePages) {
    const QString sheet = style_sheet();
    for (const char* widget_class :
         {"QMainWindow", "QScrollArea", "QStackedWidget", "QLabel", "QPushButton", "QLineEdit", "QPlainTextEdit",
          "QComboBox", "QListWidget", "QSlider", "QScrollBar", "QDialog", "QTableWidget", "QHeaderView"}) {
        // The word boundaries keep a longer identifier that merely contains the class name from
        // counting as a match.
        const QRegularExpression rule(QStringLiteral(R"(\b%1\b)").arg(QString::fromUtf8(widget_class)));
        EXPECT_TRUE(sheet.contains(rule)) << "no rule for " << widget_class;
    }
}

// Global because a Qt message handler is a plain function pointer and cannot capture a local
// counter.
int style_warnings = 0;

void count_style_warnings(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
    if (type == QtWarningMsg && message.contains(QStringLiteral("style"), Qt::CaseInsensitive)) {
        ++style_warnings;
    }
}

TEST(StyleSheet, ParsesAndPaintsACardInItsColour) {
    QMainWindow window;
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    auto* card = new Card;
    card->add_row(new Row(QStringLiteral("Row"), QStringLiteral("Subtitle"), new QComboBox));
    card->add_row(new Row(QStringLiteral("Row"), {}, new QSlider(Qt::Horizontal)));
    layout->addWidget(card);
    layout->addWidget(new QLineEdit);
    layout->addWidget(new QPlainTextEdit);
    layout->addWidget(new QListWidget);
    layout->addWidget(new QTableWidget(2, 2));
    layout->addWidget(new QPushButton(QStringLiteral("Button")));
    window.setCentralWidget(central);
    window.resize(600, 600);

    style_warnings = 0;
    // Installed before the sheet is set, so that parse warnings are counted, and replaced by the
    // previous handler before the expectations run.
    const QtMessageHandler previous = qInstallMessageHandler(count_style_warnings);
    window.setStyleSheet(style_sheet());
    window.ensurePolished();
    // The window is never shown, so the polishing that showing would trigger is forced here for
    // each descendant.
    for (QWidget* child : window.findChildren<QWidget*>()) {
        child->ensurePolished();
    }
    // Still under the counting handler, so warnings raised while painting are included.
    const QImage image = card->grab().toImage();
    qInstallMessageHandler(previous);
    EXPECT_EQ(style_warnings, 0) << "Qt could not parse the style sheet";

    // Inside the card, away from its border and rows' text: the card colour.
    EXPECT_EQ(image.pixelColor(image.width() - 3, image.height() / 2), QColor(0x22, 0x26, 0x2b));
}

TEST(DataFiles, InstalledBesideTheExecutable) {
    EXPECT_EQ(read_text(QStringLiteral(SAYQUILL_STYLE_INSTALLED)), style_sheet());
    EXPECT_EQ(QImage(QStringLiteral(SAYQUILL_LOGO_INSTALLED)), QImage(QStringLiteral(SAYQUILL_LOGO_SOURCE)));
}

TEST(DataFiles, CommittedLogoIsWhatThePainterToolDraws) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString out = dir.filePath(QStringLiteral("logo.png"));
    QProcess tool;
    tool.start(QStringLiteral(SAYQUILL_MAKE_LOGO), {out});
    ASSERT_TRUE(tool.waitForFinished(30000)) << tool.errorString().toStdString();
    // Checked before the exit code, which means something only after a normal exit.
    ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();

    const QImage drawn = QImage(out).convertToFormat(QImage::Format_ARGB32);
    const QImage committed = QImage(QStringLiteral(SAYQUILL_LOGO_SOURCE)).convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(committed.isNull());
    ASSERT_EQ(committed.size(), QSize(256, 256));
    // Fatal, because the loops below read both images at coordinates taken from one of them. A
    // missing output file gives a null image of size 0x0 and stops here as well.
    ASSERT_EQ(drawn.size(), committed.size());
    // Qt's raster engine picks its blending code by processor (SSE, AVX2, ...), and the edges' anti-aliasing
    // rounds differently between them: allow that, not a different drawing.
    int worst = 0;
    int differing = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QRgb a = drawn.pixel(x, y);
            const QRgb b = committed.pixel(x, y);
            // The largest difference over the four channels: (10, 20, 30, 255) against (12, 20,
            // 29, 255) gives 2.
            const int diff = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                       std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            worst = std::max(worst, diff);
            differing += diff > 0 ? 1 : 0;
        }
    }
    EXPECT_LE(worst, 4) << differing << " pixels differ";
    // 65536 / 20 is 3276 in integer arithmetic, so about 5% of the pixels may differ, however
    // slightly.
    EXPECT_LE(differing, 256 * 256 / 20);
}

TEST(DataFiles, LogoToolRefusesAMissingArgumentAndAnUnwritablePath) {
    QProcess tool;
    tool.start(QStringLiteral(SAYQUILL_MAKE_LOGO), {});
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitCode(), 2);
    EXPECT_TRUE(tool.readAllStandardError().contains("usage"));

    QTemporaryDir dir;
    // The parent folder does not exist in the fresh directory, so saving must fail. Exit code 1
    // tells this apart from the usage error's 2.
    tool.start(QStringLiteral(SAYQUILL_MAKE_LOGO), {dir.filePath(QStringLiteral("missing/folder/logo.png"))});
    ASSERT_TRUE(tool.waitForFinished(30000));
    EXPECT_EQ(tool.exitCode(), 1);
    EXPECT_TRUE(tool.readAllStandardError().contains("cannot write"));
}

} // namespace
} // namespace sayquill
