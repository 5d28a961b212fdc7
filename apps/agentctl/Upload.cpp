#include "Upload.h"

#include "AppLinkClient.h"
#include "HandOver.h"
#include "Output.h"
#include "UploadWatcher.h"
#include "foundation/Settings.h"
#include "wire/UploadKeys.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>
#include <vector>

namespace qv::agentctl {

const char* const kUploadHelp
    = "Hands FILEs, screen notes and logos over for USER's MEETING in one uploadContent:forUserID:\n"
      "meetingID:. --screen-note ID=FILE[,thumb=FILE] uploads FILE's bytes as the picture of screen\n"
      "note ID (a number when it reads as one), with an optional thumbnail; --logo ID=FILE[,path=TEXT]\n"
      "uploads a logo (TEXT is its source path on the app's side; one containing \"high\" names the\n"
      "high-resolution logo). Both may be given more than once. While the Agent works, a progress bar\n"
      "with the time left runs on standard error (from the Agent's reports and the progress file in\n"
      "the shared container, DIR or the Agent's own; --quiet leaves it out). Each stored\n"
      "item prints a line on standard output: its local name, then the URL of each stored object.\n"
      "A failure names the item, the store's answer (its error code and message) and the setting to\n"
      "check, and says whether the Agent retries (and when) or has given up. Ctrl-C ends only this\n"
      "command: the Agent goes on with the upload (quorvandel-agentctl status shows it, cancel\n"
      "withdraws it). Exit status 0 only when every object of every item was stored (thumbnails\n"
      "included).";
const char* const kCancelHelp
    = "Withdraws the upload of MEETING: the Agent stops its job (running or waiting for its retry)\n"
      "and deletes what it had stored. A meeting with no upload in the Agent is an error (exit\n"
      "status 1); quorvandel-agentctl status lists the uploads.";

namespace {

// After the link went: how long a cancel from elsewhere may take to withdraw the files.
constexpr qint64 kWithdrawalGraceMs = 2000;

int usage(const QString& message)
{
    printError(message + QStringLiteral(" (see upload --help)"));
    return kUsageError;
}

QString takeValue(QStringList& arguments, const char* option, bool* missing)
{
    const qsizetype at = arguments.indexOf(QLatin1String(option));
    if (at < 0) {
        return {};
    }
    if (at + 1 >= arguments.size()) {
        *missing = true;
        return {};
    }
    const QString value = arguments[at + 1];
    arguments.remove(at, 2);
    return value;
}

QStringList takeValues(QStringList& arguments, const char* option, bool* missing)
{
    QStringList values;
    while (arguments.contains(QLatin1String(option))) {
        values << takeValue(arguments, option, missing);
        if (*missing) {
            break;
        }
    }
    return values;
}

// The Agent's shared container: its application group (app.application_group) in the data folder.
QString defaultContainer()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    if (data.isEmpty() || !QDir::isAbsolutePath(data)) {
        data = QDir::homePath() + QStringLiteral("/.local/share");
    }
    return data + QLatin1Char('/') + Settings::load().string(QStringLiteral("app.application_group"));
}

bool connectAccepted(AppLinkClient& client, const LinkOptions& link)
{
    if (!client.connectToAgent(link.socketPath) || !client.waitForAccepted(link.acceptTimeoutMs)) {
        printError(client.errorString());
        return false;
    }
    return true;
}

// Where the upload's progress file is and whether to draw the bar.
struct Following
{
    QString user;
    QString meeting;
    QString container;
    bool quiet = false;
};

QString durationText(qint64 ms)
{
    return timeLeftText(quint64((std::max<qint64>(ms, 0) + 999) / 1000)).chopped(5); // without " left"
}

// What the Agent does with the failed items, from its own account: asks it
// for its status over this link and looks for the meeting's job.
QString whatTheAgentDoes(AppLinkClient& client, UploadWatcher& watcher, const Following& following)
{
    const QString cancel = QStringLiteral("quorvandel-agentctl cancel %1").arg(following.meeting);
    watcher.askedStatus();
    if (client.requestAgentStatus() && client.flush()) {
        QTimer::singleShot(5000, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
    if (!watcher.status()) {
        return QStringLiteral(
            "the Agent did not say whether it retries them: see quorvandel-agentctl status");
    }
    for (const QVariant& value : watcher.status()->value(QStringLiteral("jobs")).toList()) {
        const QVariantMap job = value.toMap();
        if (job.value(QStringLiteral("meetingID")).toString() != following.meeting
            || job.value(QStringLiteral("userID")).toString() != following.user) {
            continue;
        }
        if (job.value(QStringLiteral("state")).toString() == QLatin1String("waiting")) {
            const QDateTime at
                = QDateTime::fromString(job.value(QStringLiteral("retryAt")).toString(), Qt::ISODateWithMs);
            return QStringLiteral("the Agent keeps the files and tries them again at %1 (in %2), and at its "
                                  "next start if it ends first; quorvandel-agentctl status shows the job, %3 "
                                  "withdraws it")
                .arg(at.toLocalTime().toString(QStringLiteral("HH:mm:ss")),
                    durationText(job.value(QStringLiteral("retryInMs")).toLongLong()), cancel);
        }
        return QStringLiteral("the Agent is trying them again now; quorvandel-agentctl status shows the job, "
                              "%1 withdraws it")
            .arg(cancel);
    }
    return QStringLiteral("the Agent keeps no job for them and does not try them again: fix what the "
                          "errors above name, then run upload again");
}

// Ctrl-C ends this command only; the message is made before the handler is set.
QByteArray g_interruptMessage;
void interrupted(int)
{
    const ssize_t written
        = ::write(STDERR_FILENO, g_interruptMessage.constData(), size_t(g_interruptMessage.size()));
    (void)written;
    ::_exit(130);
}

// Hands the content over and follows the upload to its end; the exit code.
int sendAndFollow(const LinkOptions& link, HandOver& handOver, const Following& following)
{
    std::vector<Item>& items = handOver.items;
    AppLinkClient client;
    UploadWatcher watcher(items, following.meeting, following.quiet);
    client.setHandler(&watcher);
    if (!connectAccepted(client, link)) {
        return kFailure;
    }
    if (!client.uploadContent(handOver.content, following.user, following.meeting) || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    g_interruptMessage = QStringLiteral("\r\033[K\nquorvandel-agentctl: interrupted: the Agent goes on with "
                                        "the upload of meeting %1 without this command; quorvandel-agentctl "
                                        "status shows it, quorvandel-agentctl cancel %1 withdraws it\n")
                             .arg(following.meeting)
                             .toUtf8();
    if (::isatty(STDERR_FILENO) != 1) {
        g_interruptMessage.remove(0, 4); // no terminal: no line to clear
    }
    ::signal(SIGINT, &interrupted);
    watcher.startClock();
    const QString progressFolder = following.container + QStringLiteral("/UploadProgress");
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        watcher.pollProgressFile(progressFolder, following.user + QLatin1Char('+') + following.meeting);
    });
    poll.start(250);

    bool linkLost = false;
    QObject::connect(&client, &AppLinkClient::disconnected, [&] {
        linkLost = true;
        QCoreApplication::exit(0);
    });
    if (!watcher.allEnded()) {
        QCoreApplication::exec();
    }
    poll.stop();
    watcher.clearBar();
    const qsizetype stored
        = std::count_if(items.begin(), items.end(), [](const Item& i) { return i.succeeded; });
    if (!following.quiet) {
        std::fprintf(stderr, "%lld of %zu items stored\n", static_cast<long long>(stored), items.size());
    }
    ::signal(SIGINT, SIG_DFL);
    const QString jobKey = following.user + QLatin1Char('+') + following.meeting;
    if (watcher.cancelled()) {
        printError(QStringLiteral("the upload of meeting %1 was cancelled (by cancel, or by the main app); "
                                  "the Agent deletes what it had stored of it")
                       .arg(following.meeting));
        return kFailure;
    }
    if (linkLost && !watcher.allEnded()) {
        // The job's bookmark file lists its files while the Agent still has
        // them to send. A cancel from another shell takes the link first and
        // withdraws the files a moment later: that moment is waited for.
        const QString bookmarks = following.container + QStringLiteral("/UploadContent/") + jobKey;
        QElapsedTimer since;
        since.start();
        while (QFile::exists(bookmarks) && !since.hasExpired(kWithdrawalGraceMs)) {
            QThread::msleep(50);
        }
        const bool listed = QFile::exists(bookmarks);
        printError(listed
                ? QStringLiteral("the link to the Agent was lost before the upload's last report (another "
                                 "connection replaced it, or the Agent ended); the Agent still lists the "
                                 "upload and goes on with it: see quorvandel-agentctl status")
                : QStringLiteral("the link to the Agent was lost before the upload's last report, and the "
                                 "Agent no longer lists the upload's files (it was cancelled, or it ended): "
                                 "see quorvandel-agentctl status and the Agent's log"));
        return kFailure;
    }
    if (watcher.reportsWentElsewhere()) {
        printError(QStringLiteral("the upload's bytes all went, but its reports did not come here: another "
                                  "connection to the Agent replaced this one (each command connects anew; "
                                  "see the Agent's log for the outcome)"));
        return kFailure;
    }
    const qsizetype thumbnailsFailed = std::count_if(items.begin(), items.end(), [](const Item& i) {
        return i.thumbnailFailed;
    }) + watcher.unmatchedThumbnailFailures();
    const qsizetype itemsFailed = std::count_if(
        items.begin(), items.end(), [](const Item& i) { return !i.succeeded && !i.thumbnailFailed; });
    if (itemsFailed > 0 || thumbnailsFailed > 0) {
        QStringList what;
        if (itemsFailed > 0) {
            what << QStringLiteral("%1 of %2 items").arg(itemsFailed).arg(items.size());
        }
        if (thumbnailsFailed > 0) {
            what << QStringLiteral("%1 thumbnail(s)").arg(thumbnailsFailed);
        }
        printError(
            QStringLiteral("%1 could not be stored; %2")
                .arg(what.join(QStringLiteral(" and ")), whatTheAgentDoes(client, watcher, following)));
    }
    if (stored != qsizetype(items.size()) || thumbnailsFailed > 0) {
        return kFailure;
    }
    return 0;
}

} // namespace

int runUpload(const LinkOptions& link, QStringList arguments)
{
    bool missing = false;
    Following following;
    following.user = takeValue(arguments, "--user", &missing);
    following.meeting = takeValue(arguments, "--meeting", &missing);
    const QStringList notes = takeValues(arguments, "--screen-note", &missing);
    const QStringList logos = takeValues(arguments, "--logo", &missing);
    following.container = takeValue(arguments, "--container", &missing);
    following.quiet = arguments.removeAll(QStringLiteral("--quiet")) > 0;
    if (missing) {
        return usage(QStringLiteral("an option lacks its value"));
    }
    if (following.user.isEmpty() || following.meeting.isEmpty()) {
        return usage(QStringLiteral("upload needs --user and --meeting"));
    }
    for (const QString& argument : std::as_const(arguments)) {
        if (argument.startsWith(QLatin1String("--"))) {
            return usage(QStringLiteral("unknown option %1").arg(argument));
        }
    }
    if (following.container.isEmpty()) {
        following.container = defaultContainer();
    }
    HandOver handOver;
    auto problem = addFiles(handOver, arguments);
    if (!problem) {
        problem = addScreenNotes(handOver, notes);
    }
    if (!problem) {
        problem = addLogos(handOver, logos);
    }
    if (problem) {
        if (problem->usage) {
            return usage(problem->message);
        }
        printError(problem->message);
        return kFailure;
    }
    if (handOver.items.empty()) {
        return usage(QStringLiteral("upload needs at least one FILE, --screen-note or --logo"));
    }
    return sendAndFollow(link, handOver, following);
}

int runCancel(const LinkOptions& link, QStringList arguments)
{
    if (arguments.size() != 1 || arguments[0].startsWith(QLatin1String("--"))) {
        printError(QStringLiteral("cancel takes one MEETING (see cancel --help)"));
        return kUsageError;
    }
    const QString meeting = arguments[0];
    AppLinkClient client;
    bool answered = false;
    std::optional<QVariantMap> status;
    QObject::connect(
        &client, &AppLinkClient::callReceived, [&](const QString& selector, const QVariantMap& args) {
            if (selector == QLatin1String("agentStatus:") && !status) {
                status = args.value(QStringLiteral("agentStatus")).toMap();
                QCoreApplication::exit(0);
            }
            if (selector == QLatin1String("uploadCancelled:")
                && args.value(QStringLiteral("uploadCancelled")).toMap().value(QAgentUploadUUIDKey)
                    == meeting) {
                answered = true;
                QCoreApplication::exit(0);
            }
        });
    if (!connectAccepted(client, link)) {
        return kFailure;
    }
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, [] { QCoreApplication::exit(0); });
    QObject::connect(&client, &AppLinkClient::disconnected, [] { QCoreApplication::exit(0); });
    // First what the Agent holds: a meeting it has no job of is no cancellation.
    if (!client.requestAgentStatus() || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    timeout.start(10000);
    QCoreApplication::exec();
    if (!status) {
        printError(QStringLiteral("the Agent did not say which uploads it holds; nothing was cancelled "
                                  "(see the Agent's log)"));
        return kFailure;
    }
    qsizetype jobs = 0;
    for (const QVariant& job : status->value(QStringLiteral("jobs")).toList()) {
        jobs += job.toMap().value(QStringLiteral("meetingID")).toString() == meeting ? 1 : 0;
    }
    if (jobs == 0) {
        printError(QStringLiteral("the Agent has no upload of meeting %1: nothing to cancel "
                                  "(quorvandel-agentctl status lists the uploads)")
                       .arg(meeting));
        return kFailure;
    }
    if (!client.cancelUploadForMeetingID(meeting) || !client.flush()) {
        printError(client.errorString());
        return kFailure;
    }
    timeout.start(10000);
    if (!answered) {
        QCoreApplication::exec();
    }
    if (!answered) {
        printError(QStringLiteral("the Agent did not answer the cancellation within 10 s (see its log)"));
        return kFailure;
    }
    std::printf("cancelled the upload of meeting %s; the Agent deletes what it had stored of it\n",
        meeting.toUtf8().constData());
    return 0;
}

} // namespace qv::agentctl
