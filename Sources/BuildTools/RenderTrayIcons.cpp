// Build step: draws the tray's fallback pixmaps from the symbol glyphs, at the panel sizes,
// as the StatusNotifierItem sends them (ARGB32, network byte order), so that the resident
// program needs no image code to send them. Panels ignore a mask flag, so the glyph is drawn
// in a light warm colour over a dark outline: it stands out on dark and on light panels.
// Usage: render-tray-icons SVG_DIRECTORY OUTPUT_DIRECTORY
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <cstdio>
#include <cstdlib>

namespace {

const char* symbols[] = {"sun.max", "sunset", "moon.stars", "sunrise", "pause.circle"};
const int sizes[] = {16, 22, 24, 32, 48, 64};

QImage render(const QByteArray& svg, int size) {
    QBuffer buffer;
    buffer.setData(svg);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(size, size));
    return reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// The glyph in one colour; `outline` widens every line and rims the filled shapes.
QByteArray recoloured(QByteArray svg, const char* colour, bool outline) {
    svg.replace("stroke=\"#000\"", QByteArray("stroke=\"") + colour + "\"");
    if (outline) {
        svg.replace("stroke-width=\"1.6\"", "stroke-width=\"3.6\"");
        svg.replace("fill=\"#000\"", QByteArray("fill=\"") + colour + "\" stroke=\"" + colour +
                                         "\" stroke-width=\"2\" stroke-linejoin=\"round\"");
    } else {
        svg.replace("fill=\"#000\"", QByteArray("fill=\"") + colour + "\"");
    }
    return svg;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render-tray-icons SVG_DIRECTORY OUTPUT_DIRECTORY\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    QDir input(argv[1]), output(argv[2]);
    QDir().mkpath(output.path());
    for (const char* symbol : symbols) {
        QFile file(input.filePath(QString(symbol) + ".svg"));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "render-tray-icons: cannot read %s\n",
                         qPrintable(file.fileName()));
            return 1;
        }
        QByteArray svg = file.readAll();
        for (int size : sizes) {
            QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
            image.fill(Qt::transparent);
            {
                QPainter painter(&image);
                painter.drawImage(0, 0, render(recoloured(svg, "#1c1b1a", true), size));
                painter.drawImage(0, 0, render(recoloured(svg, "#ffc24a", false), size));
            }
            image = image.convertToFormat(QImage::Format_ARGB32);
            QByteArray bytes;
            bytes.reserve(size * size * 4);
            for (int y = 0; y < size; ++y) {
                const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < size; ++x) {
                    QRgb pixel = line[x];
                    bytes.append(char(qAlpha(pixel))).append(char(qRed(pixel)));
                    bytes.append(char(qGreen(pixel))).append(char(qBlue(pixel)));
                }
            }
            QFile out(output.filePath(QString("%1-%2.argb").arg(symbol).arg(size)));
            if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
                std::fprintf(stderr, "render-tray-icons: cannot write %s\n",
                             qPrintable(out.fileName()));
                return 1;
            }
        }
    }
    return 0;
}
