#include "upload/Image.h"

#include <QBuffer>
#include <QIcon>
#include <QImageWriter>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <memory>

namespace qv {
namespace {

QByteArray encode(const QImage& image, const char* format, int quality)
{
    if (image.isNull()) {
        return {};
    }
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        return {};
    }
    return data;
}

} // namespace

Image Image::fromBitmap(QImage bitmap)
{
    Image image;
    image.m_size = QSizeF(bitmap.size());
    image.addBitmap(std::move(bitmap));
    return image;
}

Image Image::fromSvg(const QByteArray& svg, QSizeF size)
{
    auto renderer = std::make_shared<QSvgRenderer>(svg);
    if (!renderer->isValid()) {
        return {};
    }
    Image image;
    image.m_size = size;
    image.addNonBitmap(renderer->defaultSize(),
        [renderer](QPainter& painter, const QRectF& target) { renderer->render(&painter, target); });
    return image;
}

Image Image::fromIcon(const QIcon& icon, QSizeF size)
{
    if (icon.isNull()) {
        return {};
    }
    Image image;
    image.m_size = size;
    const QSize nominal = icon.actualSize(size.toSize());
    image.addNonBitmap(nominal, [icon](QPainter& painter, const QRectF& target) {
        // Icons are drawn from a pixmap of the size they are asked for, so the
        // picture stays sharp at any size.
        const QRect rect = target.toAlignedRect();
        painter.drawPixmap(target, icon.pixmap(rect.size()), QRectF());
    });
    return image;
}

void Image::addBitmap(QImage bitmap)
{
    Representation rep;
    rep.kind = Representation::Kind::Bitmap;
    rep.pixels = bitmap.size();
    rep.bitmap = std::move(bitmap);
    m_representations.push_back(std::move(rep));
}

void Image::addNonBitmap(QSize nominalPixels, Drawer draw)
{
    Representation rep;
    rep.kind = Representation::Kind::NonBitmap;
    rep.pixels = nominalPixels;
    rep.draw = std::move(draw);
    m_representations.push_back(std::move(rep));
}

const Image::Representation* Image::bestRepresentation() const
{
    const Representation* best = nullptr;
    for (const Representation& rep : m_representations) {
        if (rep.kind == Representation::Kind::Bitmap && !rep.bitmap.isNull()
            && (!best || best->kind != Representation::Kind::Bitmap
                || rep.pixels.width() > best->pixels.width())) {
            best = &rep;
        }
    }
    if (best) {
        return best;
    }
    for (const Representation& rep : m_representations) {
        if (rep.kind == Representation::Kind::NonBitmap && rep.draw) {
            return &rep;
        }
    }
    return nullptr;
}

void Image::draw(QPainter& painter, const QRectF& target, const QRectF& source, bool replace) const
{
    const Representation* rep = bestRepresentation();
    if (!rep || target.isEmpty() || source.isEmpty() || m_size.isEmpty()) {
        return;
    }
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (rep->kind == Representation::Kind::Bitmap) {
        const double sx = rep->pixels.width() / m_size.width();
        const double sy = rep->pixels.height() / m_size.height();
        const QRectF pixelSource(source.x() * sx, source.y() * sy, source.width() * sx, source.height() * sy);
        painter.setCompositionMode(
            replace ? QPainter::CompositionMode_Source : QPainter::CompositionMode_SourceOver);
        painter.drawImage(target, rep->bitmap, pixelSource);
    } else {
        if (replace) {
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            painter.fillRect(target, Qt::transparent);
            painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        }
        // Place the whole picture so that `source` lands on `target`, and clip.
        const double sx = target.width() / source.width();
        const double sy = target.height() / source.height();
        const QRectF whole(target.x() - source.x() * sx, target.y() - source.y() * sy, m_size.width() * sx,
            m_size.height() * sy);
        painter.setClipRect(target, Qt::IntersectClip);
        rep->draw(painter, whole);
    }
    painter.restore();
}

QRectF centredSourceRect(QSizeF image, QSizeF target)
{
    const double w = image.width();
    const double h = image.height();
    const float heightFactor = static_cast<float>(target.height() / h);
    const float widthFactor = static_cast<float>(target.width() / w);
    double sourceWidth = w;
    double sourceHeight = h;
    if (heightFactor >= widthFactor) {
        sourceWidth = std::floor(target.width() / static_cast<double>(heightFactor));
    } else {
        sourceHeight = std::floor(target.height() / static_cast<double>(widthFactor));
    }
    const double left = std::floor((w - sourceWidth) * 0.5);
    const double bottom = std::floor((h - sourceHeight) * 0.5);
    // The rule counts from the bottom edge; the painter counts from the top.
    return QRectF(left, h - sourceHeight - bottom, sourceWidth, sourceHeight);
}

Image Image::resizeImageToSize(QSizeF size) const
{
    const QSize pixels(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
    QImage canvas(pixels, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) {
        return {};
    }
    canvas.fill(Qt::transparent);
    if (!m_size.isEmpty()) {
        QPainter painter(&canvas);
        draw(painter, QRectF(QPointF(0, 0), size), centredSourceRect(m_size, size));
    }
    Image result;
    result.m_size = size;
    result.addBitmap(std::move(canvas));
    return result;
}

std::optional<Image> Image::scaleImageMAXWidth(qint64 maxWidth, qint64 maxHeight) const
{
    const qint64 pw = pixelsWide();
    const qint64 ph = pixelsHigh();
    if (pw <= 0 || ph <= 0 || maxWidth <= 0 || maxHeight <= 0) {
        return std::nullopt;
    }
    const float factor = std::min(static_cast<float>(static_cast<double>(maxWidth) / static_cast<double>(pw)),
        static_cast<float>(static_cast<double>(maxHeight) / static_cast<double>(ph)));
    const float newWidth = static_cast<float>(static_cast<double>(pw) * static_cast<double>(factor));
    const float newHeight = static_cast<float>(static_cast<double>(ph) * static_cast<double>(factor));
    const int bitmapWidth = static_cast<int>(newWidth);
    const int bitmapHeight = static_cast<int>(newHeight);
    if (bitmapWidth <= 0 || bitmapHeight <= 0) {
        return std::nullopt;
    }
    QImage bitmap(bitmapWidth, bitmapHeight, QImage::Format_ARGB32_Premultiplied);
    if (bitmap.isNull()) {
        return std::nullopt;
    }
    bitmap.fill(Qt::transparent);
    {
        QPainter painter(&bitmap);
        draw(painter, QRectF(0, 0, newWidth, newHeight), QRectF(QPointF(0, 0), m_size));
    }
    Image result;
    result.addBitmap(std::move(bitmap));
    result.m_size = QSizeF(newWidth, newHeight);
    return result;
}

std::optional<Image> Image::scaleImage() const
{
    return scaleImageMAXWidth(312, 112);
}

std::optional<Image> Image::scaleImageLow() const
{
    return scaleImageMAXWidth(156, 56);
}

qint64 Image::largestPixelExtent(int (QSize::*extent)() const) const
{
    // The largest bitmap representation counts; without one, the largest other one.
    qint64 bitmapMax = 0;
    qint64 otherMax = 0;
    for (const Representation& rep : m_representations) {
        qint64& slot = rep.kind == Representation::Kind::Bitmap ? bitmapMax : otherMax;
        slot = std::max<qint64>(slot, (rep.pixels.*extent)());
    }
    return bitmapMax != 0 ? bitmapMax : otherMax;
}

qint64 Image::pixelsWide() const
{
    return largestPixelExtent(&QSize::width);
}

qint64 Image::pixelsHigh() const
{
    return largestPixelExtent(&QSize::height);
}

QSizeF Image::pixelSize() const
{
    return QSizeF(static_cast<double>(pixelsWide()), static_cast<double>(pixelsHigh()));
}

QImage Image::render() const
{
    const QSize pixels(
        static_cast<int>(std::ceil(m_size.width())), static_cast<int>(std::ceil(m_size.height())));
    if (pixels.isEmpty() || !bestRepresentation()) {
        return {};
    }
    // A single bitmap already at one pixel per point is its own rendering.
    if (m_representations.size() == 1 && m_representations.front().kind == Representation::Kind::Bitmap
        && m_representations.front().pixels == pixels) {
        return m_representations.front().bitmap;
    }
    QImage canvas(pixels, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull()) {
        return {};
    }
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    draw(painter, QRectF(QPointF(0, 0), m_size), QRectF(QPointF(0, 0), m_size));
    painter.end();
    return canvas;
}

QByteArray Image::PNGRepresentation() const
{
    return encode(render(), "png", -1);
}

QByteArray Image::jpegDataWithQuality(double quality) const
{
    const float q = std::clamp(static_cast<float>(quality), 0.0F, 1.0F);
    QImage flat = render();
    if (flat.isNull()) {
        return {};
    }
    // JPEG has no alpha: transparent parts come out white, not black.
    QImage opaque(flat.size(), QImage::Format_RGB32);
    opaque.fill(Qt::white);
    {
        QPainter painter(&opaque);
        painter.drawImage(0, 0, flat);
    }
    return encode(opaque, "jpeg", static_cast<int>(std::lround(q * 100.0F)));
}

} // namespace qv
