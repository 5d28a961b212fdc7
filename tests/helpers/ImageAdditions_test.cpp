/*
 * Pins how a file path or image name becomes a bundled picture. The first test checks only the
 * names chosen from a path's extension and needs no artwork. The second goes on to the resources
 * under :/images, using two test pictures for the successful lookups, then checks that the file,
 * link and generic lookups give a null icon exactly when their image name has no resource.
 */
#include "helpers/ImageAdditions.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(ImageAdditions, FileImageNameByExtension)
{
    // An empty second entry means no image name is expected. Only the last extension counts, in
    // any letter case, so "/x/Report.PDF" matches while "a.pdf.", "a.pdf/" and a bare "pdf" do
    // not. Near misses stay unmatched too: "aif" is listed but "aiff" is not.
    const std::pair<const char*, const char*> cases[] = {
        {"budget.numbers", "NumbersFile"},
        {"a.xls", "ExcellFile"},
        {"a.XLSX", "ExcellFile"},
        {"a.doc", "WordFile"},
        {"a.docx", "WordFile"},
        {"a.ppt", "PowerpointFile"},
        {"a.pptx", "PowerpointFile"},
        {"a.pps", "PowerpointFile"},
        {"a.ppsx", "PowerpointFile"},
        {"talk.key", "KeynoteFile"},
        {"a.pages", "PagesFile"},
        {"/x/Report.PDF", "PdfFile"},
        {"a.mp4", "MovieFile"},
        {"a.mov", "MovieFile"},
        {"a.mpeg", "MovieFile"},
        {"a.mpg", "MovieFile"},
        {"a.wmv", "MovieFile"},
        {"a.avi", "MovieFile"},
        {"a.m4v", "MovieFile"},
        {"a.m4a", "AudioFile"},
        {"a.mp3", "AudioFile"},
        {"a.wav", "AudioFile"},
        {"a.wma", "AudioFile"},
        {"a.aif", "AudioFile"},
        {"notes.txt", ""},
        {"README", ""},
        {"a.pdf.", ""},
        {"pdf", ""},
        {"a.pdf/", ""},
        {"a.aiff", ""},
        {"photo.jpg", ""},
        {"", ""},
    };
    for (const auto& [path, base] : cases) {
        // The suffix is added only to a non-empty base, so an unmatched path must give an empty
        // name and not a bare "OnDark".
        const QString expectedDark = *base ? QLatin1String(base) + QStringLiteral("OnDark") : QString();
        const QString expectedLight = *base ? QLatin1String(base) + QStringLiteral("OnLight") : QString();
        EXPECT_EQ(images::fileImageNameForPath(QString::fromUtf8(path), true), expectedDark) << path;
        EXPECT_EQ(images::fileImageNameForPath(QString::fromUtf8(path), false), expectedLight) << path;
    }
    EXPECT_EQ(images::linkImageName(true), QStringLiteral("UrlOnDark"));
    EXPECT_EQ(images::linkImageName(false), QStringLiteral("UrlOnLight"));
    EXPECT_EQ(images::genericFileImageName(true), QStringLiteral("GenericFileOnDark"));
    EXPECT_EQ(images::genericFileImageName(false), QStringLiteral("GenericFileOnLight"));
}

TEST(ImageAdditions, ImagesAreResourcesByNameAndNoneWhenMissing)
{
    // Pictures this test program carries (tests/helpers/TestImages.qrc).
    EXPECT_EQ(images::resourcePathForImageNamed(QStringLiteral("QvTestRaster")),
        QStringLiteral(":/images/QvTestRaster.png"));
    EXPECT_EQ(images::resourcePathForImageNamed(QStringLiteral("QvTestVector")),
        QStringLiteral(":/images/QvTestVector.svg"));
    // A name that already carries its extension must resolve as it stands, without a second
    // ".svg".
    EXPECT_EQ(images::resourcePathForImageNamed(QStringLiteral("QvTestVector.svg")),
        QStringLiteral(":/images/QvTestVector.svg"));
    for (const char* name : {"QvTestRaster", "QvTestVector"}) {
        const QIcon icon = images::imageNamed(QLatin1String(name));
        // Stops the test here, since a pixmap from a null icon would say nothing more. Rendering
        // one then shows that the picture data can be decoded, not just found.
        ASSERT_FALSE(icon.isNull()) << name;
        EXPECT_FALSE(icon.pixmap(16, 16).isNull()) << name;
    }

    // A name must not act as a path: "../images/QvTestRaster" would lead back to an existing
    // picture if it were joined to the folder and normalised.
    for (const char* name : {"NoSuchImage", "", "..", "../images/QvTestRaster", "/QvTestRaster"}) {
        EXPECT_TRUE(images::resourcePathForImageNamed(QLatin1String(name)).isEmpty()) << name;
        EXPECT_TRUE(images::imageNamed(QLatin1String(name)).isNull()) << name;
    }
    // No file-type image for these paths, whatever the artwork.
    for (const char* path : {"notes.txt", "README", "photo.", ""}) {
        EXPECT_TRUE(images::quorvandelFileImageWithPath(QLatin1String(path), true).isNull()) << path;
        EXPECT_TRUE(images::quorvandelFileImageWithPath(QLatin1String(path), false).isNull()) << path;
    }
    // The link and generic lookups agree with the resources, present or not.
    for (const bool dark : {true, false}) {
        // Comparing the two outcomes, not fixed values, lets this hold whether or not the program
        // carries the artwork.
        EXPECT_EQ(images::quorvandelLinkImageOnDarkBackground(dark).isNull(),
            images::resourcePathForImageNamed(images::linkImageName(dark)).isEmpty());
        EXPECT_EQ(images::quorvandelGenericFileImageOnDarkBackground(dark).isNull(),
            images::resourcePathForImageNamed(images::genericFileImageName(dark)).isEmpty());
        EXPECT_EQ(images::quorvandelFileImageWithPath(QStringLiteral("a.PDF"), dark).isNull(),
            images::resourcePathForImageNamed(images::fileImageNameForPath(QStringLiteral("a.pdf"), dark))
                .isEmpty());
    }
}
