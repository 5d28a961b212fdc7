#pragma once

#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QColor>
#include <QDir>
#include <QDirIterator>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <QSet>
#include <QVariantMap>

#include <vips/vips8>

// Small fixtures for the upload tests: content items and coloured pictures.
namespace qv::test::upload {

inline QVariantMap fileItem(const QString& path)
{
    return {{QAgentUploadSourceBookmarkKey, bookmark::make(path)}};
}

inline const QString kUuid = QStringLiteral("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");

// A picture in three bands across its long side: `outer` for the first and
// last `band` pixels, `inner` between them. Wide pictures get vertical bands,
// tall ones horizontal bands.
inline QImage bandedImage(int width, int height, int band, QColor outer, QColor inner)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(inner);
    QPainter painter(&image);
    if (width >= height) {
        painter.fillRect(0, 0, band, height, outer);
        painter.fillRect(width - band, 0, band, height, outer);
    } else {
        painter.fillRect(0, 0, width, band, outer);
        painter.fillRect(0, height - band, width, band, outer);
    }
    return image;
}

// Four quadrants: red, green / blue, yellow.
inline QImage quadrantImage(int side)
{
    QImage image(side, side, QImage::Format_RGB32);
    QPainter painter(&image);
    const int half = side / 2;
    painter.fillRect(0, 0, half, half, Qt::red);
    painter.fillRect(half, 0, side - half, half, Qt::green);
    painter.fillRect(0, half, half, side - half, Qt::blue);
    painter.fillRect(half, half, side - half, side - half, Qt::yellow);
    return image;
}

// Saves a picture in the format its extension names, through libvips (which
// writes TIFF and JPEG 2000, which Qt may not).
inline bool savePicture(const QImage& image, const QString& path)
{
    static const int initialised = vips_init("tests");
    if (initialised != 0) {
        return false;
    }
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    // new_from_memory needs rows without padding.
    if (rgb.bytesPerLine() != rgb.width() * 3) {
        return false;
    }
    try {
        vips::VImage picture = vips::VImage::new_from_memory(const_cast<uchar*>(rgb.constBits()),
            static_cast<size_t>(rgb.sizeInBytes()), rgb.width(), rgb.height(), 3, VIPS_FORMAT_UCHAR);
        // JPEG 2000 lossless, so that no ringing blurs the bands' edges.
        const QByteArray options = path.endsWith(QLatin1String(".jp2")) ? "[lossless]" : "";
        picture.write_to_file((QFile::encodeName(path) + options).constData());
    } catch (const vips::VError&) {
        return false;
    }
    return true;
}

inline bool near(QColor a, QColor b, int tolerance = 40)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
        && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Every file below a folder, relative to it.
inline QSet<QString> filesBelow(const QString& root)
{
    QSet<QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.insert(QDir(root).relativeFilePath(it.next()));
    }
    return files;
}

} // namespace qv::test::upload
