// Uploads files the way an upload job does, one after another, through the
// Agent's own HTTP and storage clients, and prints how long that took and the
// process's peak resident memory. Driven by bench/upload.sh.
//
//   storage_bench s3 ENDPOINT BUCKET PREFIX FILE...   store objects PREFIX/NAME (path addressing,
//                                                     key pair from S3_ACCESS_KEY_ID / S3_SECRET,
//                                                     default S3RVER / S3RVER; S3_SIGNATURE v2|v4,
//                                                     S3_MULTIPART_THRESHOLD and S3_PART_SIZE in bytes)
//   storage_bench http BASE_URL FILE...               plain PUT of each file to BASE_URL/NAME

#include "foundation/Clock.h"
#include "net/CurlHttpClient.h"
#include "net/HttpClient.h"
#include "upload/storage/S3Client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStringList>

#include <cstdio>
#include <sys/resource.h>

namespace {

using namespace qv;

int usage()
{
    std::fprintf(stderr,
        "usage: storage_bench s3 ENDPOINT BUCKET PREFIX FILE...\n"
        "       storage_bench http BASE_URL FILE...\n");
    return 2;
}

long peakRssKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 3) {
        return usage();
    }
    const QString mode = arguments.takeFirst();

    // Each step starts the next file when the previous one has ended.
    std::function<void(const QString&, std::function<void(bool)>)> upload;
    CurlHttpClient http;
    std::unique_ptr<storage::S3Client> s3;
    if (mode == QLatin1String("s3") && arguments.size() >= 4) {
        storage::S3Config config;
        config.endpoint = arguments.takeFirst();
        config.bucket = arguments.takeFirst();
        const QString prefix = arguments.takeFirst();
        config.secure = false;
        config.addressing = storage::Addressing::Path;
        config.credentials.accessKeyId = qEnvironmentVariable("S3_ACCESS_KEY_ID", QStringLiteral("S3RVER"));
        config.credentials.secret = Secret(qEnvironmentVariable("S3_SECRET", QStringLiteral("S3RVER")));
        if (qEnvironmentVariable("S3_SIGNATURE") == QLatin1String("v4")) {
            config.signature = storage::SignatureVersion::V4;
        }
        if (const qint64 threshold = qEnvironmentVariable("S3_MULTIPART_THRESHOLD").toLongLong();
            threshold > 0) {
            config.multipartThreshold = threshold;
        }
        if (const qint64 partSize = qEnvironmentVariable("S3_PART_SIZE").toLongLong(); partSize > 0) {
            config.partSize = partSize;
        }
        s3 = std::make_unique<storage::S3Client>(config, http, Clock::system());
        upload = [&s3, prefix](const QString& file, std::function<void(bool)> done) {
            s3->putObjectFromFile(
                file, prefix + QLatin1Char('/') + QFileInfo(file).fileName(),
                [done](const HttpResponse&) { done(true); },
                [done, file](const Error& error) {
                    std::fprintf(
                        stderr, "%s: %s (%d)\n", qPrintable(file), qPrintable(error.description), error.code);
                    done(false);
                },
                [](qint64, qint64, qint64) {});
        };
    } else if (mode == QLatin1String("http")) {
        const QString base = arguments.takeFirst();
        upload = [&http, base](const QString& file, std::function<void(bool)> done) {
            HttpRequest request;
            request.method = "PUT";
            request.url = QUrl(base + QLatin1Char('/') + QFileInfo(file).fileName());
            request.bodyFile = file;
            http.send(
                request,
                [done, file](const HttpResponse& response) {
                    const bool ok = !response.transportFailed && response.status / 100 == 2;
                    if (!ok) {
                        std::fprintf(stderr, "%s: %d %s\n", qPrintable(file), response.status,
                            qPrintable(response.errorText));
                    }
                    done(ok);
                },
                [](qint64, qint64) {});
        };
    } else {
        return usage();
    }

    const QStringList files = arguments;
    qint64 bytes = 0;
    for (const QString& file : files) {
        bytes += QFileInfo(file).size();
    }
    int next = 0;
    int failures = 0;
    QElapsedTimer timer;
    std::function<void()> step = [&] {
        if (next == files.size()) {
            app.quit();
            return;
        }
        upload(files[next++], [&](bool ok) {
            failures += ok ? 0 : 1;
            step();
        });
    };
    timer.start();
    QMetaObject::invokeMethod(&app, step, Qt::QueuedConnection);
    app.exec();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("files=%lld bytes=%lld seconds=%.3f failures=%d peak_rss_kib=%ld\n", qlonglong(files.size()),
        qlonglong(bytes), seconds, failures, peakRssKiB());
    return failures == 0 ? 0 : 1;
}
