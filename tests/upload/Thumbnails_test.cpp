#include "support/TestSupport.h"
#include "upload/Image.h"
#include "upload/QAgentUpload.h"
#include "upload/Thumbnails.h"
#include "upload/UploadFixtures.h"

#include <QFile>
#include <QPainter>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test::upload;

namespace {

QImage decodePng(const QByteArray& png)
{
    EXPECT_TRUE(png.startsWith("\x89PNG"));
    return QImage::fromData(png, "PNG");
}

// Whether a thumbnail is all `inner`, from edge to edge. The margin allows for
// the smoothing at the borders: a preview that libvips shrank on load (JPEG
// 2000 by its resolution levels) has a soft pixel where the bands meet, and the
// enlargement doubles it.
void expectFilledWith(const QImage& image, QColor inner, const char* what, int margin = 1)
{
    ASSERT_EQ(image.size(), QSize(300, 300)) << what;
    for (int y = margin; y < 300 - margin; y += 37) {
        for (int x = margin; x < 300 - margin; x += 37) {
            EXPECT_TRUE(near(image.pixelColor(x, y), inner)) << what << " at " << x << "," << y;
        }
    }
    for (const QPoint p :
        {QPoint(margin, 150), QPoint(299 - margin, 150), QPoint(150, margin), QPoint(150, 299 - margin)}) {
        EXPECT_TRUE(near(image.pixelColor(p), inner)) << what << " at edge " << p.x() << "," << p.y();
    }
}

} // namespace

TEST(FillAndCentre, CutsTheMiddleOutOfEveryShape)
{
    // A 300 x 150 preview loses 75 units left and right, 150 x 300 top and bottom.
    const Image wide = Image::fromBitmap(bandedImage(300, 150, 75, Qt::red, Qt::green));
    const Image tall = Image::fromBitmap(bandedImage(150, 300, 75, Qt::blue, Qt::green));
    expectFilledWith(decodePng(wide.resizeImageToSize({300, 300}).PNGRepresentation()), Qt::green, "wide");
    expectFilledWith(decodePng(tall.resizeImageToSize({300, 300}).PNGRepresentation()), Qt::green, "tall");

    // A square keeps all four quadrants, scaled whole.
    const QImage square
        = decodePng(Image::fromBitmap(quadrantImage(100)).resizeImageToSize({300, 300}).PNGRepresentation());
    ASSERT_EQ(square.size(), QSize(300, 300));
    EXPECT_TRUE(near(square.pixelColor(2, 2), Qt::red));
    EXPECT_TRUE(near(square.pixelColor(297, 2), Qt::green));
    EXPECT_TRUE(near(square.pixelColor(2, 297), Qt::blue));
    EXPECT_TRUE(near(square.pixelColor(297, 297), Qt::yellow));

    // The rule in numbers, in top-left coordinates.
    EXPECT_EQ(centredSourceRect({300, 150}, {300, 300}), QRectF(75, 0, 150, 150));
    EXPECT_EQ(centredSourceRect({150, 300}, {300, 300}), QRectF(0, 75, 150, 150));
    EXPECT_EQ(centredSourceRect({200, 200}, {300, 300}), QRectF(0, 0, 200, 200));
    EXPECT_EQ(centredSourceRect({640, 480}, {120, 80}), QRectF(0, 27, 640, 426));
}

TEST(ImageHelpers, ScaleToLimitsAndPixelSizes)
{
    const auto wide = Image::fromBitmap(bandedImage(624, 112, 10, Qt::red, Qt::green)).scaleImage();
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->pixelSize(), QSizeF(312, 56));
    EXPECT_EQ(wide->representations().size(), 1U);
    const auto small = Image::fromBitmap(quadrantImage(100)).scaleImage();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->pixelSize(), QSizeF(112, 112));
    EXPECT_TRUE(near(small->render().pixelColor(100, 100), Qt::yellow));
    EXPECT_EQ(Image::fromBitmap(bandedImage(624, 112, 10, Qt::red, Qt::green)).scaleImageLow()->pixelSize(),
        QSizeF(156, 28));
    EXPECT_FALSE(Image().scaleImage());

    // Bitmaps count first; other representations only when there is no bitmap.
    const Image::Drawer nothing = [](QPainter&, const QRectF&) {};
    Image mixed;
    mixed.addBitmap(QImage(100, 50, QImage::Format_ARGB32));
    mixed.addNonBitmap(QSize(400, 300), nothing);
    EXPECT_EQ(mixed.pixelsWide(), 100);
    EXPECT_EQ(mixed.pixelsHigh(), 50);
    Image vectorOnly;
    vectorOnly.addNonBitmap(QSize(400, 300), nothing);
    EXPECT_EQ(vectorOnly.pixelsWide(), 400);
    EXPECT_EQ(Image().pixelsWide(), 0);
}

TEST(ImageHelpers, EncodesAtTheSizeInPoints)
{
    Image image = Image::fromBitmap(quadrantImage(200));
    image.setSize({50, 50});
    const QImage png = decodePng(image.PNGRepresentation());
    EXPECT_EQ(png.size(), QSize(50, 50));
    EXPECT_TRUE(near(png.pixelColor(45, 45), Qt::yellow));
    const QByteArray jpeg = image.jpegDataWithQuality(0.8);
    EXPECT_TRUE(jpeg.startsWith("\xff\xd8"));
    EXPECT_EQ(QImage::fromData(jpeg, "JPEG").size(), QSize(50, 50));
}

class Thumbnails : public ::testing::Test
{
protected:
    qv::test::ScratchHome home;
};

TEST_F(Thumbnails, EveryImageFormatGivesAFilledSquare)
{
    QStringList paths;
    for (const char* extension : {"jpg", "jpeg", "png", "gif", "tif", "tiff", "jp2"}) {
        const QString path = home.file(QStringLiteral("wide.") + QLatin1String(extension));
        ASSERT_TRUE(savePicture(bandedImage(600, 300, 150, Qt::red, Qt::green), path)) << extension;
        paths << path;
    }
    const QString tall = home.file(QStringLiteral("tall [1].png")); // "[...]" is no libvips option here
    ASSERT_TRUE(savePicture(bandedImage(200, 600, 200, Qt::blue, Qt::green), tall));
    paths << tall;

    const auto pngs = upload::thumbnailPNGs(paths, 3);
    for (const QString& path : paths) {
        ASSERT_TRUE(pngs.contains(path)) << path.toStdString();
        expectFilledWith(decodePng(pngs.value(path)), Qt::green, qPrintable(path), 6);
        // One file at a time gives the same picture.
        EXPECT_EQ(QAgentUpload::thumbnailAtPath(path)->PNGRepresentation(), pngs.value(path))
            << path.toStdString();
    }
}

TEST_F(Thumbnails, NonImagesMissingFilesAndUnreadablePictures)
{
    const QString pdf = qv::test::writeFile(home.file(QStringLiteral("doc.pdf")), "%PDF-1.4\n");
    const QString missing = home.file(QStringLiteral("vanished.pdf"));
    const QString broken = qv::test::writeFile(home.file(QStringLiteral("broken.jpg")), "no picture at all");
    const auto pngs = upload::thumbnailPNGs({pdf, missing, broken});

    EXPECT_FALSE(pngs.contains(pdf));
    EXPECT_FALSE(QAgentUpload::thumbnailAtPath(pdf));
    // A missing file shows the caution picture at its own size, whatever its extension.
    ASSERT_TRUE(pngs.contains(missing));
    EXPECT_EQ(decodePng(pngs.value(missing)).size(), QSize(64, 64));
    EXPECT_EQ(pngs.value(missing), upload::cautionImage().PNGRepresentation());
    // A picture libvips can't read still gets a 300 x 300 thumbnail of its icon.
    ASSERT_TRUE(pngs.contains(broken));
    const QImage icon = decodePng(pngs.value(broken));
    EXPECT_EQ(icon.size(), QSize(300, 300));
    EXPECT_GT(qAlpha(icon.pixel(150, 150)), 0) << "the icon draws something";

    EXPECT_FALSE(QAgentUpload::thumbnailAtPath(QString()));
    EXPECT_FALSE(QAgentUpload::iconAtPath(QString(), {300, 300}));
    const auto sized = QAgentUpload::iconAtPath(pdf, {120, 80});
    ASSERT_TRUE(sized);
    EXPECT_EQ(decodePng(sized->PNGRepresentation()).size(), QSize(120, 80));
}

TEST_F(Thumbnails, TheJobMapsEachResolvedImageFile)
{
    const QString photo = home.file(QStringLiteral("photo.JPG"));
    ASSERT_TRUE(savePicture(quadrantImage(64), photo));
    const QString pdf = qv::test::writeFile(home.file(QStringLiteral("doc.pdf")), "%PDF-1.4\n");
    const QVariantMap note {{QAgentUploadSourceScreenNoteIDKey, 1}};
    const QVariantMap gone = fileItem(home.file(QStringLiteral("gone.png")));
    QAgentUpload upload(nullptr, {fileItem(photo), fileItem(pdf), note, gone, fileItem(photo)},
        upload::SharedContainer(Settings()));
    EXPECT_EQ(upload.contentThumbnails.keys(), QStringList {photo});
    EXPECT_EQ(decodePng(upload.contentThumbnails.value(photo)).size(), QSize(300, 300));
}
