// Thumbnails of a hand-over, timed: the Agent's way of making a job's thumbnail
// map (previews on every core, then fill and centre and PNG), for the peers
// that bench/thumbnails.sh runs beside it.
//
//   thumbnails_bench handover FILE...   a job made of these files (bookmarks,
//                                       thumbnails), as the Agent makes it
//   thumbnails_bench each FILE...       one thumbnail after the other, on one thread
//
// Prints "ms TOTAL count N maxrss_kb K".

#include "foundation/SystemLog.h"
#include "upload/QAgentUpload.h"
#include "upload/Thumbnails.h"
#include "wire/Bookmark.h"
#include "wire/UploadKeys.h"

#include <QElapsedTimer>
#include <QGuiApplication>

#include <cstdio>
#include <sys/resource.h>

namespace {

long maxRssKb()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 2) {
        std::fprintf(stderr, "usage: thumbnails_bench handover|each FILE...\n");
        return 2;
    }
    qv::setSystemLogSink([](const QString&) {});
    const QString mode = args.first();
    const QStringList files = args.mid(1);

    QElapsedTimer timer;
    qsizetype made = 0;
    if (mode == QLatin1String("handover")) {
        QVariantList content;
        for (const QString& file : files) {
            content << QVariantMap {
                {QLatin1String(qv::QAgentUploadSourceBookmarkKey), qv::bookmark::make(file)}};
        }
        timer.start();
        const qv::QAgentUpload job(nullptr, content, qv::upload::SharedContainer(qv::Settings()));
        made = job.contentThumbnails.size();
    } else if (mode == QLatin1String("each")) {
        timer.start();
        for (const QString& file : files) {
            if (const auto image = qv::upload::thumbnailAtPath(file)) {
                made += image->PNGRepresentation().isEmpty() ? 0 : 1;
            }
        }
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    std::printf("ms %.1f count %lld maxrss_kb %ld\n", ms, static_cast<long long>(made), maxRssKb());
    return made == files.size() ? 0 : 1;
}
