// Upload throughput while the status menu is validated in a loop on the main
// thread, against the same upload with the main thread idle, in one run.
// Tray upload agents are known to slow down while their menu is open; the
// Agent's transfers run on the HTTP client's network thread, so a busy main
// thread must leave them at >= 0.95 of their speed. Driven by bench/menu-upload.sh.
//
//   menu_upload_bench s3 ENDPOINT BUCKET FILE [ROUNDS]   signed PUTs (path addressing,
//                                                        key pair S3RVER / S3RVER; S3_SIGNATURE=v4
//                                                        for version 4; multipart above 64 MiB)
//   menu_upload_bench http BASE_URL FILE [ROUNDS]        plain PUTs to BASE_URL/NAME
//
// Each round uploads the file three times: with the main thread idle; while a
// zero-interval timer validates the not-in-meeting menu and its settings
// submenu (1,000 upcoming meetings, a main app that answers the meetings
// request at once with the same list, 20 upload jobs); and the same with an
// answer that differs every time, so the Agent stores it every time. The
// order rotates from round to round; the medians are compared.

#include "MenuBenchModel.h"
#include "foundation/Clock.h"
#include "foundation/SystemLog.h"
#include "net/CurlHttpClient.h"
#include "net/HttpClient.h"
#include "platform/UserDefaults.h"
#include "statusmenu/StatusMenu.h"
#include "upload/storage/S3Client.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QMenu>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace {

using namespace qv;
using namespace qv::bench;

int usage()
{
    std::fprintf(stderr,
        "usage: menu_upload_bench s3 ENDPOINT BUCKET FILE [ROUNDS]\n"
        "       menu_upload_bench http BASE_URL FILE [ROUNDS]\n");
    return 2;
}

// Starts one upload of the file; done(ok) runs on the main thread when it ended.
using Upload = std::function<void(int round, std::function<void(bool ok)> done)>;

struct Sample
{
    double seconds = 0;
    qint64 validations = 0;
    qint64 progressReports = 0;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    qv::setSystemLogSink([](const QString&) {});
    QStringList arguments = application.arguments().mid(1);
    if (arguments.size() < 3) {
        return usage();
    }
    const QString mode = arguments.takeFirst();

    qint64 progressReports = 0;
    Upload upload;
    CurlHttpClient http;
    std::unique_ptr<storage::S3Client> s3;
    QString file;
    if (mode == QLatin1String("s3") && arguments.size() >= 3) {
        storage::S3Config config;
        config.endpoint = arguments.takeFirst();
        config.bucket = arguments.takeFirst();
        config.secure = false;
        config.addressing = storage::Addressing::Path;
        config.credentials.accessKeyId = QStringLiteral("S3RVER");
        config.credentials.secret = Secret(QStringLiteral("S3RVER"));
        if (qEnvironmentVariable("S3_SIGNATURE") == QLatin1String("v4")) {
            config.signature = storage::SignatureVersion::V4;
        }
        s3 = std::make_unique<storage::S3Client>(config, http, Clock::system());
        file = arguments.takeFirst();
        upload = [&](int round, std::function<void(bool)> done) {
            s3->putObjectFromFile(
                file, QStringLiteral("bench/round-%1.bin").arg(round),
                [done](const HttpResponse&) { done(true); },
                [done](const Error& error) {
                    std::fprintf(
                        stderr, "upload failed: %s (%d)\n", qPrintable(error.description), error.code);
                    done(false);
                },
                [&progressReports](qint64, qint64, qint64) { ++progressReports; });
        };
    } else if (mode == QLatin1String("http") && arguments.size() >= 2) {
        const QString base = arguments.takeFirst();
        file = arguments.takeFirst();
        upload = [&, base](int round, std::function<void(bool)> done) {
            HttpRequest request;
            request.method = "PUT";
            request.url = QUrl(base + QStringLiteral("/round-%1.bin").arg(round));
            request.bodyFile = file;
            http.send(
                request,
                [done](const HttpResponse& response) {
                    const bool ok = !response.transportFailed && response.status / 100 == 2;
                    if (!ok) {
                        std::fprintf(stderr, "upload failed: %d %s\n", response.status,
                            qPrintable(response.errorText));
                    }
                    done(ok);
                },
                [&progressReports](qint64, qint64) { ++progressReports; });
        };
    } else {
        return usage();
    }
    const int rounds = arguments.isEmpty() ? 3 : std::max(1, arguments.takeFirst().toInt());
    const qint64 bytes = QFileInfo(file).size();

    // The menu as the Agent has it while a user keeps it open.
    QTemporaryDir dir;
    UserDefaults defaults(dir.filePath("defaults.plist"));
    AnsweringApp app;
    app.meetings = makeMeetings(1000);
    BenchModel model(defaults, app);
    StatusMenu menu(model, defaults, QString());
    QMenu* current = menu.currentMenu();

    qint64 validations = 0;
    QTimer validator;
    validator.setInterval(0);
    QObject::connect(&validator, &QTimer::timeout, [&] {
        menu.validateMenu(current);
        menu.validateMenu(menu.settingsMenu());
        ++validations;
    });

    enum class Condition { Idle, MenuOpen, MenuOpenChanging };
    const Condition conditions[] = {Condition::Idle, Condition::MenuOpen, Condition::MenuOpenChanging};
    const char* names[] = {"idle", "menu open", "menu open, answers change"};

    auto measure = [&](int round, Condition condition) -> std::optional<Sample> {
        QEventLoop loop;
        bool ok = false;
        validations = 0;
        progressReports = 0;
        app.changesEachAnswer = condition == Condition::MenuOpenChanging;
        if (condition != Condition::Idle) {
            validator.start();
        }
        QElapsedTimer timer;
        timer.start();
        upload(round, [&](bool succeeded) {
            ok = succeeded;
            loop.quit();
        });
        loop.exec();
        const double seconds = double(timer.nsecsElapsed()) / 1e9;
        validator.stop();
        if (!ok) {
            return std::nullopt;
        }
        return Sample {seconds, validations, progressReports};
    };

    std::vector<double> seconds[3];
    qint64 validationCount[3] = {};
    qint64 progressCount[3] = {};
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            // Each condition takes each place in the order in turn.
            const int index = (round + turn) % 3;
            const std::optional<Sample> sample = measure(round * 3 + turn, conditions[index]);
            if (!sample) {
                return 1;
            }
            std::printf("  round %d %-26s %7.3f s %8.1f MiB/s %6lld progress reports", round + 1,
                names[index], sample->seconds, double(bytes) / 1048576.0 / sample->seconds,
                qlonglong(sample->progressReports));
            if (conditions[index] != Condition::Idle) {
                std::printf("  %lld validations (%.2f ms apart)", qlonglong(sample->validations),
                    sample->validations ? sample->seconds * 1000 / double(sample->validations) : 0.0);
            }
            std::printf("\n");
            seconds[index].push_back(sample->seconds);
            validationCount[index] += sample->validations;
            progressCount[index] += sample->progressReports;
        }
    }
    const double idle = median(seconds[0]);
    for (int index = 0; index < 3; ++index) {
        const double m = median(seconds[index]);
        double total = 0;
        for (double value : seconds[index]) {
            total += value;
        }
        std::printf("  median %-26s %7.3f s %8.1f MiB/s", names[index], m, double(bytes) / 1048576.0 / m);
        if (index > 0) {
            std::printf("  %.0f validations/s  throughput / idle = %.3f (goal >= 0.95)%s",
                double(validationCount[index]) / total, idle / m, idle / m >= 0.95 ? "" : "  BELOW GOAL");
        }
        std::printf("\n");
    }
    return 0;
}
