#include "Status.h"

#include "AppLinkClient.h"
#include "Output.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

namespace qv::agentctl {

const char* const kStatusHelp
    = "Shows what the Agent holds: each upload job (its meeting and user, whether it runs or waits for\n"
      "its retry and until when, the items left and the bytes sent), the multipart uploads recorded\n"
      "for resuming, the analytics events queued, and whether the network is reachable. --json prints\n"
      "the Agent's answer as one JSON object (docs/applink.md lists its keys). Like every command it\n"
      "connects anew, replacing the main app's link.";

namespace {

// How long the Agent may take to answer.
constexpr int kAnswerTimeoutMs = 10000;

QString bytesText(qint64 bytes)
{
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = -1;
    while (value >= 1024 && unit < 3) {
        value /= 1024;
        ++unit;
    }
    return QStringLiteral("%1 %2").arg(value, 0, 'f', 1).arg(QLatin1String(units[unit]));
}

QString durationText(qint64 ms)
{
    const qint64 seconds = (ms + 999) / 1000;
    if (seconds < 60) {
        return QStringLiteral("%1 s").arg(seconds);
    }
    if (seconds < 3600) {
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60);
    }
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60);
}

QString countText(qint64 count, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

class StatusWaiter final : public AppLinkHandler
{
public:
    void agentStatus(const QVariantMap& status) override
    {
        answer = status;
        answered = true;
        QCoreApplication::exit(0);
    }
    QVariantMap answer;
    bool answered = false;
};

} // namespace

QString statusText(const QVariantMap& status)
{
    QStringList lines;
    lines << QStringLiteral("Network: %1")
                 .arg(QLatin1String(
                     status.value(QStringLiteral("reachable")).toBool() ? "reachable" : "not reachable"));
    lines << QStringLiteral("Analytics events queued: %1")
                 .arg(status.value(QStringLiteral("analyticsEvents")).toLongLong());
    const QVariantList jobs = status.value(QStringLiteral("jobs")).toList();
    lines << (jobs.isEmpty() ? QStringLiteral("Upload jobs: none")
                             : QStringLiteral("Upload jobs: %1").arg(jobs.size()));
    for (const QVariant& value : jobs) {
        const QVariantMap job = value.toMap();
        const QString state = job.value(QStringLiteral("state")).toString();
        QString doing;
        if (state == QLatin1String("waiting")) {
            const QDateTime at
                = QDateTime::fromString(job.value(QStringLiteral("retryAt")).toString(), Qt::ISODateWithMs);
            doing = QStringLiteral("waiting for its retry at %1 (in %2)")
                        .arg(at.isValid() ? at.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                          : QStringLiteral("an unknown time"),
                            durationText(job.value(QStringLiteral("retryInMs")).toLongLong()));
        } else if (state == QLatin1String("running")) {
            doing = QStringLiteral("running");
        } else {
            doing = QStringLiteral("starting");
        }
        lines << QStringLiteral("  meeting %1 (user %2): %3, %4 left, %5 of %6 sent")
                     .arg(job.value(QStringLiteral("meetingID")).toString(),
                         job.value(QStringLiteral("userID")).toString(), doing,
                         countText(job.value(QStringLiteral("itemsLeft")).toLongLong(), "item", "items"),
                         bytesText(job.value(QStringLiteral("bytesSent")).toLongLong()),
                         bytesText(job.value(QStringLiteral("bytesTotal")).toLongLong()));
    }
    const QVariantList records = status.value(QStringLiteral("multipartUploads")).toList();
    lines << (records.isEmpty()
            ? QStringLiteral("Multipart uploads recorded: none")
            : QStringLiteral("Multipart uploads recorded: %1 job(s)").arg(records.size()));
    for (const QVariant& value : records) {
        const QVariantMap record = value.toMap();
        lines << QStringLiteral("  %1: %2 open on the service, %3 stored")
                     .arg(record.value(QStringLiteral("jobKey")).toString(),
                         countText(record.value(QStringLiteral("uploads")).toLongLong(), "upload", "uploads"),
                         countText(record.value(QStringLiteral("parts")).toLongLong(), "part", "parts"));
    }
    if (status.value(QStringLiteral("terminating")).toBool()) {
        lines << QStringLiteral("Asked to end: the Agent ends once no upload runs");
    }
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

int runStatus(const LinkOptions& link, QStringList arguments)
{
    const bool json = arguments.removeAll(QStringLiteral("--json")) > 0;
    if (!arguments.isEmpty()) {
        printError(QStringLiteral("status takes only --json (see status --help)"));
        return kUsageError;
    }
    AppLinkClient client;
    StatusWaiter waiter;
    client.setHandler(&waiter);
    if (!client.connectToAgent(link.socketPath) || !client.waitForAccepted(link.acceptTimeoutMs)) {
        printError(client.errorString());
        return kFailure;
    }
    if (!client.requestAgentStatus() || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    QTimer::singleShot(kAnswerTimeoutMs, [] { QCoreApplication::exit(0); });
    QObject::connect(&client, &AppLinkClient::disconnected, [] { QCoreApplication::exit(0); });
    if (!waiter.answered) {
        QCoreApplication::exec();
    }
    client.disconnectFromAgent();
    if (!waiter.answered) {
        printError(QStringLiteral("the Agent did not answer requestAgentStatus within %1 s (an Agent "
                                  "older than this quorvandel-agentctl does not know it; see its log)")
                       .arg(kAnswerTimeoutMs / 1000));
        return kFailure;
    }
    if (json) {
        std::printf("%s",
            QJsonDocument(QJsonObject::fromVariantMap(waiter.answer))
                .toJson(QJsonDocument::Indented)
                .constData());
    } else {
        std::printf("%s", statusText(waiter.answer).toUtf8().constData());
    }
    return 0;
}

} // namespace qv::agentctl
