// The main app's side of bench/rate.sh: hands one file to the running Agent
// over the app link and reports meetings on a schedule, printing the time of
// each step on the monotonic clock (the one the sink stamps its bytes with).
//
//   rate_bench SOCKET FILE [in-meeting] [on@SECONDS|off@SECONDS]...
//
// "in-meeting" starts the meeting before the hand-over; on@1.5 starts one
// 1.5 s after it, off@4 ends it. Prints "handover T", "on T", "off T" and
// "stored T" (or "failed T"), T in seconds; exits when the file is stored.
#include "AppLinkClient.h"
#include "wire/UploadKeys.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <ctime>

namespace {

double monotonicSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

class Handler final : public qv::AppLinkHandler
{
public:
    void uploadSucceeded(const QVariantMap&) override { end("stored", 0); }
    void uploadFailed(const QVariantMap& report) override
    {
        std::fprintf(stderr, "rate_bench: %s\n",
            qPrintable(report.value(QStringLiteral("errorLocalizedDescription")).toString()));
        end("failed", 1);
    }

private:
    static void end(const char* what, int code)
    {
        std::printf("%s %.6f\n", what, monotonicSeconds());
        std::fflush(stdout);
        QCoreApplication::exit(code);
    }
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments().mid(1);
    if (arguments.size() < 2) {
        std::fprintf(stderr, "usage: rate_bench SOCKET FILE [in-meeting] [on@S|off@S]...\n");
        return 2;
    }
    qv::AppLinkClient client;
    Handler handler;
    client.setHandler(&handler);
    if (!client.connectToAgent(arguments[0], 10000) || !client.waitForAccepted(10000)) {
        std::fprintf(stderr, "rate_bench: %s\n", qPrintable(client.errorString()));
        return 1;
    }
    const auto step = [&client](const char* what, bool inMeeting) {
        client.setInMeeting(inMeeting);
        client.flush();
        std::printf("%s %.6f\n", what, monotonicSeconds());
        std::fflush(stdout);
    };
    for (const QString& argument : arguments.mid(2)) {
        if (argument == QLatin1String("in-meeting")) {
            step("on", true);
            continue;
        }
        const QStringList parts = argument.split(QLatin1Char('@'));
        const bool on = parts.value(0) == QLatin1String("on");
        const int ms = int(parts.value(1).toDouble() * 1000);
        QTimer::singleShot(ms, Qt::PreciseTimer, &app, [step, on] { step(on ? "on" : "off", on); });
    }
    const QVariantMap item {
        {QLatin1String(qv::QAgentUploadSourceBookmarkKey), qv::AppLinkClient::makeBookmark(arguments[1])}};
    client.uploadContent({item}, QStringLiteral("bench"), QStringLiteral("rate%1").arg(::getpid()));
    client.flush();
    std::printf("handover %.6f\n", monotonicSeconds());
    std::fflush(stdout);
    return app.exec();
}
