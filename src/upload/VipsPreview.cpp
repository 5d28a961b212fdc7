// File previews through libvips, as a module (libquorvandel-preview.so) that
// the Agent loads with its first preview, so that libvips and the many image
// libraries behind it stay out of an Agent that makes none (see Thumbnails.cpp).
#include <QImage>

#include <atomic>
#include <mutex>
#include <vips/vips8>

namespace {

// More pixels than a preview is made of (a 100-megapixel camera's picture);
// a header that claims more is refused before anything is decoded, so that a
// few bytes claiming 100,000 x 100,000 pixels cost neither minutes nor memory.
constexpr guint64 kMaxPreviewPixels = 100'000'000;

// Set once libvips is started: a thread that made no preview (every file it
// was given could not be opened) has nothing of libvips to free.
std::atomic<bool> g_started {false};

void ensureVips()
{
    static std::once_flag once;
    std::call_once(once, [] {
        vips_init("quorvandel-agent");
        g_started = true;
        // Previews are never reused across jobs; keeping none also keeps the
        // memory of a hand-over to the images in flight.
        vips_cache_set_max(0);
        // One thread per preview: the previews of a job are spread over the
        // cores instead, which is faster and needs half the memory of
        // libvips' own threads inside each preview.
        vips_concurrency_set(1);
        // Only the loaders fit for files from anywhere (no ImageMagick, no
        // PDF, SVG or MATLAB files, whatever the name says), and JPEG 2000,
        // which the Agent previews; each keeps its own limits (PNG's
        // "unlimited" stays off).
        vips_block_untrusted_set(TRUE);
        vips_operation_block_set("VipsForeignLoadJp2k", FALSE);
    });
}

QImage toQImage(vips::VImage image)
{
    if (image.interpretation() != VIPS_INTERPRETATION_sRGB || image.format() != VIPS_FORMAT_UCHAR) {
        image = image.colourspace(VIPS_INTERPRETATION_sRGB);
    }
    if (image.format() != VIPS_FORMAT_UCHAR) {
        image = image.cast(VIPS_FORMAT_UCHAR);
    }
    if (image.bands() == 3) {
        image = image.bandjoin_const({255.0});
    } else if (image.bands() > 4) {
        image = image.extract_band(0, vips::VImage::option()->set("n", 4));
    }
    if (image.bands() != 4) {
        return {};
    }
    size_t size = 0;
    void* memory = image.write_to_memory(&size);
    const int width = image.width();
    const int height = image.height();
    QImage result;
    if (memory && size == static_cast<size_t>(width) * static_cast<size_t>(height) * 4U) {
        result = QImage(static_cast<const uchar*>(memory), width, height, width * 4, QImage::Format_RGBA8888)
                     .copy();
    }
    g_free(memory);
    return result;
}

} // namespace

// The preview of the file open at fd (a regular file, read from its start;
// the descriptor stays the caller's), fitted inside width x height
// (shrink-on-load), as non-premultiplied RGBA; false when libvips cannot read
// it, when it is damaged or truncated, or when its header claims more than
// kMaxPreviewPixels pixels.
extern "C" __attribute__((visibility("default"))) bool qv_preview_image(
    int fd, int width, int height, QImage* out)
{
    ensureVips();
    bool made = false;
    try {
        // A source of the descriptor the Agent opened (libvips reads a dup of it):
        // the file is never opened again by its name.
        vips::VSource source = vips::VSource::new_from_descriptor(fd);
        // The header alone first: its pixel count decides whether the
        // picture is decoded at all.
        const vips::VImage header = vips::VImage::new_from_source(source, "",
            vips::VImage::option()
                ->set("access", VIPS_ACCESS_SEQUENTIAL)
                ->set("fail_on", VIPS_FAIL_ON_ERROR));
        if (header.width() <= 0 || header.height() <= 0
            || guint64(header.width()) * guint64(header.height()) > kMaxPreviewPixels) {
            vips_error_clear();
            return false;
        }
        // A truncated or damaged picture is no preview (libvips would fill the
        // missing part and go on).
        vips::VImage thumb = vips::VImage::thumbnail_source(source, width,
            vips::VImage::option()
                ->set("height", height)
                ->set("size", VIPS_SIZE_DOWN)
                ->set("option_string", "fail_on=error"));
        QImage image = toQImage(thumb);
        if (!image.isNull()) {
            *out = std::move(image);
            made = true;
        }
    } catch (const vips::VError&) {
        made = false;
    }
    vips_error_clear();
    return made;
}

// A thread that made previews ends: libvips frees what it kept for it.
extern "C" __attribute__((visibility("default"))) void qv_preview_thread_end()
{
    if (g_started) {
        vips_thread_shutdown();
    }
}
