#include "upload/Thumbnails.h"

#include "foundation/Module.h"
#include "foundation/ReadOnlyFile.h"
#include "foundation/SystemLog.h"
#include "helpers/StringAdditions.h"

#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QMimeDatabase>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

// Resources of a static library must be registered by name from the global namespace.
static void registerUploadResources()
{
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(upload); });
}

namespace qv::upload {
namespace {

using PreviewFunction = bool (*)(int fd, int width, int height, QImage* out);
using ThreadEndFunction = void (*)();

// libvips and the image libraries behind it come from a module
// (libquorvandel-preview.so), loaded with the first preview and kept.
struct PreviewModule
{
    Module module {"quorvandel-preview"};
    PreviewFunction preview = nullptr;
    ThreadEndFunction threadEnd = nullptr;
};

const PreviewModule& previewModule()
{
    static const PreviewModule* loaded = [] {
        auto* m = new PreviewModule;
        QString error;
        if (m->module.load(&error)) {
            m->preview = reinterpret_cast<PreviewFunction>(m->module.symbol("qv_preview_image"));
            m->threadEnd = reinterpret_cast<ThreadEndFunction>(m->module.symbol("qv_preview_thread_end"));
        }
        if (!m->preview) {
            systemLog(QStringLiteral("AGENT: no file previews: ") + error);
        }
        return m;
    }();
    return *loaded;
}

QByteArray readResource(const char* path)
{
    registerUploadResources();
    QFile file(QString::fromLatin1(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

Image previewOrIcon(const QString& path, QSizeF size)
{
    if (auto preview = previewImage(path, size.toSize())) {
        return Image::fromBitmap(std::move(*preview));
    }
    return fileIcon(path, size);
}

const QSizeF kThumbnailSize(kThumbnailSide, kThumbnailSide);

// The type of the file at path by its name and its first bytes, read from the
// file opened as any other content file; by its name alone when it cannot be.
QMimeType mimeTypeOf(const QString& path)
{
    const QMimeDatabase database;
    const ReadOnlyFile file = openReadOnly(path, FileOrigin::Named);
    if (!file.isOpen()) {
        return database.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    }
    // As much as the type's magic looks at.
    constexpr qint64 kSniffedBytes = 16 * 1024;
    const auto head = readUpTo(file.descriptor.get(), kSniffedBytes, file.status.st_size);
    return database.mimeTypeForFileNameAndData(path, head.value_or(QByteArray()));
}

} // namespace

std::optional<QImage> previewImage(const QString& path, QSize maxSize)
{
    if (path.isEmpty() || maxSize.isEmpty()) {
        return std::nullopt;
    }
    const PreviewModule& previews = previewModule();
    if (!previews.preview) {
        return std::nullopt;
    }
    const ReadOnlyFile file = openReadOnly(path, FileOrigin::Named);
    QImage image;
    if (!file.isOpen()
        || !previews.preview(file.descriptor.get(), maxSize.width(), maxSize.height(), &image)) {
        return std::nullopt;
    }
    return image;
}

Image fileIcon(const QString& path, QSizeF size)
{
    const QMimeType mime = mimeTypeOf(path);
    QIcon icon = QIcon::fromTheme(mime.iconName());
    if (icon.isNull()) {
        icon = QIcon::fromTheme(mime.genericIconName());
    }
    if (!icon.isNull()) {
        Image image = Image::fromIcon(icon, size);
        if (!image.isEmpty()) {
            return image;
        }
    }
    return Image::fromSvg(readResource(":/images/upload/document.svg"), size);
}

Image cautionImage()
{
    return Image::fromSvg(readResource(":/images/upload/caution.svg"), QSizeF(64.0, 64.0));
}

std::optional<Image> iconAtPath(const QString& path, QSizeF size)
{
    if (path.isEmpty()) {
        return std::nullopt;
    }
    Image image = previewOrIcon(path, size);
    if (image.isEmpty()) {
        return std::nullopt;
    }
    return image.resizeImageToSize(size);
}

std::optional<Image> thumbnailAtPath(const QString& path)
{
    if (path.isEmpty()) {
        return std::nullopt;
    }
    if (!QFileInfo::exists(path)) {
        return cautionImage();
    }
    if (!qv::strings::isImagePath(path)) {
        return std::nullopt;
    }
    return iconAtPath(path, kThumbnailSize);
}

namespace {

// PNG thumbnails of image files from their previews, made by `workers`
// threads at once (0: one a core, up to eight); empty where libvips could
// not read the file.
std::vector<QByteArray> previewPNGs(const std::vector<QString>& previewPaths, int workers)
{
    std::vector<QByteArray> pngs(previewPaths.size());
    if (previewPaths.empty()) {
        return pngs;
    }
    const int cores = static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
    // Beyond eight previews at once a hand-over gets no faster on a 16-core
    // machine (memory bandwidth), only bigger: about 25 MiB per 24 MP TIFF in flight.
    const int defaultWorkers = std::min(cores, 8);
    const int count
        = std::min<int>(workers > 0 ? workers : defaultWorkers, static_cast<int>(previewPaths.size()));
    std::atomic<size_t> next {0};
    auto work = [&] {
        for (size_t i = next++; i < previewPaths.size(); i = next++) {
            if (auto preview = previewImage(previewPaths[i], kThumbnailSize.toSize())) {
                pngs[i] = Image::fromBitmap(std::move(*preview))
                              .resizeImageToSize(kThumbnailSize)
                              .PNGRepresentation();
            }
        }
        if (const auto threadEnd = previewModule().threadEnd) {
            threadEnd();
        }
    };
    std::vector<std::thread> threads;
    for (int t = 1; t < count; ++t) {
        threads.emplace_back(work);
    }
    work();
    for (std::thread& thread : threads) {
        thread.join();
    }
    return pngs;
}

} // namespace

QHash<QString, QByteArray> thumbnailPNGs(const QStringList& paths, int workers)
{
    QStringList unique;
    for (const QString& path : paths) {
        if (!path.isEmpty() && !unique.contains(path)) {
            unique << path;
        }
    }
    // Previews of existing image files go to the workers; the rest, and every
    // file libvips cannot read, are finished here.
    std::vector<QString> previewPaths;
    for (const QString& path : unique) {
        if (QFileInfo::exists(path) && qv::strings::isImagePath(path)) {
            previewPaths.push_back(path);
        }
    }
    const std::vector<QByteArray> pngs = previewPNGs(previewPaths, workers);
    QHash<QString, QByteArray> result;
    size_t previewIndex = 0;
    for (const QString& path : unique) {
        QByteArray png;
        if (previewIndex < previewPaths.size() && previewPaths[previewIndex] == path) {
            png = pngs[previewIndex++];
        }
        if (png.isEmpty()) {
            if (auto image = thumbnailAtPath(path)) {
                png = image->PNGRepresentation();
            }
        }
        if (!png.isEmpty()) {
            result.insert(path, png);
        }
    }
    return result;
}

} // namespace qv::upload
