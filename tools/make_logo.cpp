// SPDX-License-Identifier: MIT
// Draws the program's logo (a quill with sound waves) and writes it as a PNG: make_logo <output.png>.
#include <QColor>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <cstdio>

namespace {

constexpr int LOGO_SIZE = 256;

QImage draw_logo() {
    QImage image(LOGO_SIZE, LOGO_SIZE, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);

    QLinearGradient background(0, 0, LOGO_SIZE, LOGO_SIZE);
    background.setColorAt(0.0, QColor(0x3b, 0x8b, 0xff));
    background.setColorAt(1.0, QColor(0x1c, 0x3d, 0x8c));
    painter.setPen(Qt::NoPen);
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(8, 8, LOGO_SIZE - 16, LOGO_SIZE - 16), 56, 56);

    // The feather's vane: a leaf from the nib (lower left) to the tip (upper right).
    QPainterPath vane;
    vane.moveTo(102, 176);
    vane.cubicTo(114, 114, 156, 70, 214, 50);
    vane.cubicTo(204, 108, 162, 154, 102, 176);
    painter.setBrush(QColor(0xf4, 0xf7, 0xfb));
    painter.drawPath(vane);

    // The shaft splits the vane and runs on into the nib.
    QPen shaft(QColor(0x24, 0x52, 0xb0), 5, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(shaft);
    painter.drawLine(QPointF(108, 170), QPointF(192, 76));
    QPen nib(QColor(0xf4, 0xf7, 0xfb), 7, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(nib);
    painter.drawLine(QPointF(84, 196), QPointF(106, 172));

    // Sound waves leaving the nib: speech turning into writing.
    painter.setBrush(Qt::NoBrush);
    for (int i = 0; i < 2; ++i) {
        const qreal radius = 34 + i * 24;
        QPen wave(QColor(0xff, 0xff, 0xff, 200 - i * 70), 8, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(wave);
        const QRectF box(84 - radius, 196 - radius, 2 * radius, 2 * radius);
        // Qt angles are in sixteenths of a degree, counter-clockwise from three o'clock.
        painter.drawArc(box, 105 * 16, 65 * 16);
    }
    painter.end();
    return image;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_logo <output.png>\n");
        return 2;
    }
    if (!draw_logo().save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "make_logo: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
