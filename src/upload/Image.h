#pragma once

#include <QByteArray>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QSizeF>

#include <functional>
#include <optional>
#include <vector>

class QIcon;
class QPainter;

namespace qv {

// An image the way the upload side thinks of one: a size in points and a list
// of representations. A bitmap representation is a QImage with its own pixel
// size (which need not match the points); any other representation (an SVG, a
// theme icon) draws itself into a rectangle and only names a nominal pixel
// size. The two kinds are kept apart because the pixel size of an image is
// taken from its bitmaps first.
class Image
{
public:
    // Draws the whole representation into the given rectangle of a painter.
    using Drawer = std::function<void(QPainter& painter, const QRectF& target)>;

    struct Representation
    {
        enum class Kind { Bitmap, NonBitmap };
        Kind kind = Kind::Bitmap;
        QImage bitmap; // Bitmap only
        QSize pixels; // the bitmap's size, or the nominal size of a non-bitmap
        Drawer draw; // NonBitmap only
    };

    // An image with no representations and a size of 0 x 0.
    Image() = default;

    // An image holding one bitmap, sized in points like its pixels.
    static Image fromBitmap(QImage bitmap);
    // An image of SVG data at the given size in points; an empty image when the
    // data is no SVG.
    static Image fromSvg(const QByteArray& svg, QSizeF size);
    // An image of an icon at the given size in points.
    static Image fromIcon(const QIcon& icon, QSizeF size);

    void addBitmap(QImage bitmap);
    void addNonBitmap(QSize nominalPixels, Drawer draw);

    const std::vector<Representation>& representations() const { return m_representations; }
    bool isEmpty() const { return m_representations.empty(); }

    QSizeF size() const { return m_size; }
    void setSize(QSizeF size) { m_size = size; }

    // Draws the part `source` (in points, top-left origin) of the image into
    // `target`. With replace set, the drawing replaces what lies under target.
    void draw(QPainter& painter, const QRectF& target, const QRectF& source, bool replace = true) const;

    // A new image of exactly `size`, filled with the centred part of this one
    // that has the target's proportions ("fill and centre").
    Image resizeImageToSize(QSizeF size) const;

    // A new image with one bitmap: this one scaled, proportions kept, so that it
    // just fits the limits (enlarged when smaller). None for an image without pixels.
    std::optional<Image> scaleImageMAXWidth(qint64 maxWidth, qint64 maxHeight) const;
    std::optional<Image> scaleImage() const; // fits 312 x 112
    std::optional<Image> scaleImageLow() const; // fits 156 x 56

    // The largest pixel width (height) among the bitmaps; when there is no
    // bitmap with pixels, the largest among the other representations; else 0.
    qint64 pixelsWide() const;
    qint64 pixelsHigh() const;
    QSizeF pixelSize() const;

    // The image rendered at its size in points (one pixel per point) and encoded.
    // Empty data for an image that has no size or nothing to draw.
    QByteArray PNGRepresentation() const;
    // JPEG data at a quality from 0.0 to 1.0.
    QByteArray jpegDataWithQuality(double quality) const;

    // The image rendered at its size in points, one pixel per point, with alpha.
    QImage render() const;

private:
    qint64 largestPixelExtent(int (QSize::*extent)() const) const;
    const Representation* bestRepresentation() const;

    QSizeF m_size;
    std::vector<Representation> m_representations;
};

// The fill-and-centre rule as numbers: the part of an image of size `image`
// (points) that resizeImageToSize draws into `target`, in top-left coordinates.
QRectF centredSourceRect(QSizeF image, QSizeF target);

} // namespace qv
