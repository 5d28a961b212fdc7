/*
 * Tests bookmarks, property lists that hold a file's path and a scope, from making them to
 * resolving them and starting access. Valid data comes from bookmark::make; a small helper writes
 * the dictionary directly to get data that make would not produce. Files live in a scratch folder
 * of each test, since resolving looks at the real file system. The last two tests cover paths
 * whose bytes are not UTF-8, first as pure conversions and then with a real file.
 */
#include "support/TestSupport.h"
#include "wire/Bookmark.h"
#include "wire/PropertyList.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qv;

namespace {

// An invalid QVariant leaves its key out, and a value of another type goes in unchanged. That is
// how the tests get dictionaries with a missing path or scope, or with a number where a string
// belongs.
QByteArray rawBookmark(const QVariant& path, const QVariant& scope)
{
    QVariantMap dict;
    if (path.isValid()) {
        dict.insert(QLatin1String(bookmark::kPathKey), path);
    }
    if (scope.isValid()) {
        dict.insert(QLatin1String(bookmark::kScopeKey), scope);
    }
    return *plist::serialize(dict, plist::Format::Binary);
}

} // namespace

TEST(Bookmark, MakesTheDocumentedFormat)
{
    test::ScratchHome home;
    const QString file = test::writeFile(home.file(QStringLiteral("Team Photo.jpg")), "jpeg");
    const QByteArray data = bookmark::make(file, bookmark::Scope::Security);
    ASSERT_TRUE(data.startsWith("bplist00"));
    const auto dict = plist::parseDictionary(data);
    ASSERT_TRUE(dict);
    // Comparing the whole dictionary also shows that a path in valid UTF-8 gets no extra key. The
    // keys are spelled out here rather than taken from the constants, so a changed constant fails.
    EXPECT_EQ(*dict,
        (QVariantMap {{QStringLiteral("QBookmarkPath"), file},
            {QStringLiteral("QBookmarkScope"), QStringLiteral("security")}}));
    EXPECT_EQ(plist::parseDictionary(bookmark::make(file))->value(QStringLiteral("QBookmarkScope")),
        QVariant(QStringLiteral("plain")));

    // A relative path is taken from the current folder.
    const QString before = QDir::currentPath();
    // The current folder belongs to the whole process, so it is put back before anything is
    // checked. Resolving then runs from the old folder and succeeds only if make stored an
    // absolute path.
    QDir::setCurrent(home.path());
    const QByteArray relative = bookmark::make(QStringLiteral("Team Photo.jpg"));
    QDir::setCurrent(before);
    EXPECT_EQ(bookmark::resolve(relative), file);
}

TEST(Bookmark, ResolvesExistingFilesOnly)
{
    test::ScratchHome home;
    const QString file = test::writeFile(home.file(QStringLiteral("notes.pdf")), "pdf");
    const QString linkToFile = home.file(QStringLiteral("link.pdf"));
    QFile::link(file, linkToFile);
    const QString fifo = home.file(QStringLiteral("pipe"));
    ::mkfifo(QFile::encodeName(fifo).constData(), 0600);

    EXPECT_EQ(bookmark::resolve(bookmark::make(file)), file);
    EXPECT_EQ(bookmark::resolve(bookmark::make(file, bookmark::Scope::Security)), file);
    // A link resolves to its own path, not to that of its target.
    EXPECT_EQ(bookmark::resolve(bookmark::make(linkToFile)), linkToFile);
    EXPECT_EQ(bookmark::resolve(rawBookmark(file, QStringLiteral("plain"))), file);
    EXPECT_EQ(*bookmark::scope(bookmark::make(file, bookmark::Scope::Security)), bookmark::Scope::Security);
    EXPECT_EQ(*bookmark::scope(bookmark::make(file)), bookmark::Scope::Plain);

    const QByteArray xml
        = *plist::serialize(plist::parseDictionary(bookmark::make(file)).value(), plist::Format::Xml);
    // Data that must not resolve, each for the reason in its label. The garbage row passes its
    // length, 3 + 7 = 10 bytes, because a leading NUL would otherwise end it at once. The folder,
    // the pipe and the device exist but are not regular files, and make itself accepts a path
    // where nothing exists.
    const std::pair<const char*, QByteArray> none[] = {
        {"empty", QByteArray()},
        {"garbage", QByteArray("\x00\xff\x13garbage", 10)},
        {"truncated", bookmark::make(file).left(20)},
        {"not a dictionary", *plist::serialize(QVariantList {file}, plist::Format::Binary)},
        {"relative path", rawBookmark(QStringLiteral("notes.pdf"), QStringLiteral("plain"))},
        {"folder", bookmark::make(home.path())},
        {"missing file", bookmark::make(home.file(QStringLiteral("gone.pdf")))},
        {"pipe", bookmark::make(fifo)},
        {"device", rawBookmark(QStringLiteral("/dev/zero"), QStringLiteral("plain"))},
        {"path is data", rawBookmark(QByteArray("/etc/hostname"), QStringLiteral("plain"))},
        {"path is a number", rawBookmark(qint64(7), QStringLiteral("plain"))},
        {"scope is a boolean", rawBookmark(file, true)},
        {"unknown scope", rawBookmark(file, QStringLiteral("app"))},
        {"no scope", rawBookmark(file, QVariant())},
        {"no path", rawBookmark(QVariant(), QStringLiteral("plain"))},
    };
    for (const auto& [what, data] : none) {
        EXPECT_FALSE(bookmark::resolve(data)) << what;
        EXPECT_FALSE(bookmark::startAccessing(data)) << what;
    }
    // The XML form of the same dictionary is a property list as well.
    EXPECT_EQ(bookmark::resolve(xml), file);
}

TEST(Bookmark, StartAccessingNeedsASecurityScopeAndAReadableFile)
{
    test::ScratchHome home;
    const QString file = test::writeFile(home.file(QStringLiteral("deck.pptx")), "pptx");
    // Access needs both conditions: the same file fails with a plain scope, and a folder fails
    // even with the security scope.
    EXPECT_TRUE(bookmark::startAccessing(bookmark::make(file, bookmark::Scope::Security)));
    EXPECT_FALSE(bookmark::startAccessing(bookmark::make(file, bookmark::Scope::Plain)));
    EXPECT_FALSE(bookmark::startAccessing(bookmark::make(home.path(), bookmark::Scope::Security)));

    if (::geteuid() != 0) { // root reads every file
        // Without read permission the file can still be found but not opened, which separates the
        // two functions: access fails while resolving succeeds.
        QFile::setPermissions(file, QFileDevice::WriteOwner);
        EXPECT_FALSE(bookmark::startAccessing(bookmark::make(file, bookmark::Scope::Security)));
        // It still resolves: the file is there.
        EXPECT_EQ(bookmark::resolve(bookmark::make(file, bookmark::Scope::Security)), file);
    }
}

TEST(Bookmark, PathBytesThatAreNotUtf8RoundTripThroughText)
{
    // A bad sequence shows one U+FFFD for each of its bytes, not one for the whole: the overlong
    // c0 af gives two, the encoded surrogate ed a0 80 gives three. Valid characters beside it are
    // kept.
    const struct
    {
        QByteArray bytes;
        QString shown; // each byte of no valid sequence as U+FFFD
    } cases[] = {
        {"/plain/Team Photo.jpg", QStringLiteral("/plain/Team Photo.jpg")},
        {"/caf\xc3\xa9/\xf0\x9f\x93\x8e.txt", QStringLiteral("/caf\u00e9/\U0001F4CE.txt")},
        {"/bad\xffname.txt", QStringLiteral("/bad\uFFFDname.txt")},
        {"/overlong\xc0\xaf", QStringLiteral("/overlong\uFFFD\uFFFD")},
        {"/cut short\xe2\x82", QStringLiteral("/cut short\uFFFD\uFFFD")},
        {"/surrogate\xed\xa0\x80", QStringLiteral("/surrogate\uFFFD\uFFFD\uFFFD")},
        {"/latin-1 caf\xe9/\xf0\x9f\x93\x8e", QStringLiteral("/latin-1 caf\uFFFD/\U0001F4CE")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes.toStdString());
        const QString text = bookmark::localPath(c.bytes);
        // The text from localPath must therefore carry the odd bytes in some form of its own; had
        // it used U+FFFD, the byte could not be recovered.
        EXPECT_EQ(bookmark::localBytes(text), c.bytes);
        EXPECT_EQ(bookmark::displayPath(text), c.shown);
    }
}

TEST(Bookmark, AFileWhoseNameIsNotUtf8ResolvesToAnAliasThatReadsIt)
{
    test::ScratchHome home;
    const QByteArray bytes = QFile::encodeName(home.path()) + "/bad\xffname.txt";
    {
        // Created with plain system calls, since the name has to reach the disk with its single ff
        // byte.
        const int fd = ::open(bytes.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "contents", 8), 8);
        ::close(fd);
    }
    const QString path = bookmark::localPath(bytes);
    EXPECT_TRUE(bookmark::isReadableFile(path));
    const QByteArray data = bookmark::make(path, bookmark::Scope::Security);
    const auto dict = plist::parseDictionary(data);
    ASSERT_TRUE(dict);
    // Such a bookmark holds the path twice: as readable text, and as the exact bytes under a key
    // of its own. Resolving depends on the bytes, as the check with the text alone shows below.
    EXPECT_EQ(dict->value(QStringLiteral("QBookmarkPath")), QVariant(bookmark::displayPath(path)));
    EXPECT_EQ(dict->value(QStringLiteral("QBookmarkPathBytes")), QVariant(bytes));
    EXPECT_TRUE(bookmark::startAccessing(data));

    const auto alias = bookmark::resolve(data);
    ASSERT_TRUE(alias);
    // The result is a path with the readable name which Qt can open, and reading it gives the
    // contents of the original.
    EXPECT_EQ(QFileInfo(*alias).fileName(), QStringLiteral("bad\uFFFDname.txt"));
    QFile read(*alias);
    ASSERT_TRUE(read.open(QIODevice::ReadOnly));
    EXPECT_EQ(read.readAll(), QByteArray("contents"));
    // Changing the scope must keep the path bytes, and resolving again gives the same alias.
    EXPECT_EQ(bookmark::resolve(bookmark::withScope(data, bookmark::Scope::Plain)), alias);

    // The text alone names no file.
    EXPECT_FALSE(bookmark::resolve(rawBookmark(bookmark::displayPath(path), QStringLiteral("plain"))));
    ::unlink(bytes.constData());
    // Once the original is gone the bookmark no longer resolves, although it did a moment ago.
    EXPECT_FALSE(bookmark::resolve(data));
}
