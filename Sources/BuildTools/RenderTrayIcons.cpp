// Build step: draws the tray's fallback pixmaps from its full-colour theme icons, at the panel
// sizes, as the StatusNotifierItem sends them (ARGB32, network byte order), so that the
// resident program needs no image code to send them.
// Usage: render-tray-icons THEME_ICON_DIRECTORY OUTPUT_DIRECTORY
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>
#include <cstdlib>

namespace {

// Each SVG is read once and rasterised anew for every size, then its pixels are packed into a file
// without a header. Five symbols at six sizes make 30 files. The first icon that cannot be read,
// drawn or written ends the run with status 1, and files written before it stay.
const char* symbols[] = {"sun.max", "sunset", "moon.stars", "sunrise", "pause.circle"};
const int sizes[] = {16, 22, 24, 32, 48, 64};

// The size is set before the read, so the vector is drawn at that size rather than a bitmap being
// stretched. A failed read gives a null image, which stays null through the conversion; main
// detects it by its size.
QImage render(const QByteArray& svg, int size) {
    QBuffer buffer;
    buffer.setData(svg);
    QImageReader reader(&buffer, "svg");
    reader.setScaledSize(QSize(size, size));
    return reader.read().convertToFormat(QImage::Format_ARGB32);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render-tray-icons THEME_ICON_DIRECTORY OUTPUT_DIRECTORY\n");
        return 2;
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QGuiApplication application(argc, argv);
    QDir input(argv[1]), output(argv[2]);
    QDir().mkpath(output.path());
    for (const char* symbol : symbols) {
        // Only the input name swaps dots for dashes: "sun.max" is read from zelvane-sun-max.svg
        // but written as sun.max-16.argb.
        QString icon = "zelvane-" + QString(symbol).replace('.', '-') + ".svg";
        QFile file(input.filePath(icon));
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "render-tray-icons: cannot read %s\n",
                         qPrintable(file.fileName()));
            return 1;
        }
        QByteArray svg = file.readAll();
        for (int size : sizes) {
            QImage image = render(svg, size);
            if (image.size() != QSize(size, size)) {
                std::fprintf(stderr, "render-tray-icons: cannot draw %s\n", qPrintable(icon));
                return 1;
            }
            QByteArray bytes;
            bytes.reserve(size * size * 4);
            for (int y = 0; y < size; ++y) {
                const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
                for (int x = 0; x < size; ++x) {
                    QRgb pixel = line[x];
                    // Appending channel by channel fixes the order on any host: 0x80FF0000 becomes
                    // 80 FF 00 00, where copying a little-endian machine's memory would give 00 00
                    // FF 80.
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
