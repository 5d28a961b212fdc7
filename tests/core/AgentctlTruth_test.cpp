/*
 * Drives the command-line program as a separate process against a running Agent and compares its
 * exit status and wording with what the Agent holds. Most tests pick a store first, because the
 * store decides the job's fate: a tight rate limit keeps a job running, a dead port leaves it
 * waiting. They then start the Agent in a scratch home, wait until it serves, and hand files over
 * either as the main app would or through the upload command. Commands follow only once the job's
 * state or the Agent's log shows that the moment under test has come. The help test at the end
 * needs no Agent.
 */
#include "core/AgentHarness.h"
#include "support/LoopbackHttpServer.h"
#include "support/RgwServer.h"
#include "support/S3Server.h"

#include <QDir>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <csignal>
#include <gtest/gtest.h>

// quorvandel-agentctl against the real Agent and s3rver: what status shows
// of a running and a waiting job, how terminate --wait ends, and what each
// command says when something goes wrong.
namespace qv::test {
namespace {

using AgentctlTest = AgentWithS3ServerTest;

// The base for the other stores: a working bucket with valid keys. Callers take the returned
// environment and insert single variables over it, since insert replaces a value that is already
// there.
QProcessEnvironment storeEnvironment(const S3Server& server)
{
    QProcessEnvironment environment = bucketEnvironment(server.endpoint(), server.bucket(),
        QLatin1String(S3Server::kAccessKeyId), QLatin1String(S3Server::kSecret));
    // 3,600,000 ms is one hour, so a job that has failed stays in the waiting state for the rest
    // of a test instead of flipping back to running while it is being looked at.
    environment.insert(QStringLiteral("QUORVANDEL_UPLOAD_RETRY_DELAY_MS"), QStringLiteral("3600000"));
    return environment;
}

// Slow enough to run for minutes: 2 MiB at 16 KiB/s.
QProcessEnvironment slowStore(const S3Server& server)
{
    QProcessEnvironment environment = storeEnvironment(server);
    // 2,097,152 bytes at 16,384 bytes per second take 128 s. Tests that need a running job count
    // on this, so a smaller file or a higher rate would let the job end under them.
    environment.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QStringLiteral("16k"));
    return environment;
}

// Nobody listens there: every item fails, and the job waits an hour for its retry.
QProcessEnvironment deadStore(const S3Server& server)
{
    QProcessEnvironment environment = storeEnvironment(server);
    // Only the endpoint differs from the working store, so a failure here comes from the
    // connection and not from the keys or the bucket. The port is picked anew on each call.
    environment.insert(
        QStringLiteral("QUORVANDEL_S3_ENDPOINT"), QStringLiteral("127.0.0.1:%1").arg(freeLoopbackPort()));
    return environment;
}

// Puts the option ahead of the command word. It is for commands started through a bare QProcess,
// which have to be told which scratch home's Agent to talk to.
QStringList withSocket(const ScratchHome& home, const QStringList& arguments)
{
    return QStringList {QStringLiteral("--socket"), AgentRun::socketPath(home)} + arguments;
}

// Each call runs the status command once. Output that is no JSON object yields an empty object,
// whose missing keys read as empty arrays and zeros, so a polling caller simply tries again.
QJsonObject statusJson(const ScratchHome& home)
{
    Agentctl status(home, {QStringLiteral("status"), QStringLiteral("--json")});
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and compiles only in
    // functions that return void.
    EXPECT_EQ(status.exitCode(), 0) << status.errors().toStdString();
    return QJsonDocument::fromJson(status.output().toUtf8()).object();
}

// Starts an upload of the files and waits until its job has the state.
void startUpload(const ScratchHome& home, AgentRun& agent, const QStringList& files, const QString& state)
{
    // This link lives only until the function returns; the job has to carry on in the Agent
    // without the app that handed it over.
    MainAppPeer app(AgentRun::socketPath(home));
    // The hand-over waits for the Agent's own word that it takes uploads, not just for the
    // connection.
    ASSERT_TRUE(app.waitForCall(QStringLiteral("readyForAppUploads"))) << agent.output().toStdString();
    QVariantList content;
    for (const QString& file : files) {
        content << fileItem(file);
    }
    // The arguments are pairs of name and value, one for each label of the selector and in the
    // selector's order.
    app.call(QStringLiteral("uploadContent:forUserID:meetingID:"),
        {{QStringLiteral("uploadContent"), content}, {QStringLiteral("forUserID"), QStringLiteral("u1")},
            {QStringLiteral("meetingID"), QStringLiteral("m1")}});
    // Only the first job in the list is looked at, so this fits an Agent that holds a single job.
    // The check for an empty array comes first because the job may not be listed yet at the first
    // polls.
    const bool reached = waitFor([&] {
        const QJsonArray jobs = statusJson(home).value(QStringLiteral("jobs")).toArray();
        return !jobs.isEmpty() && jobs[0].toObject().value(QStringLiteral("state")).toString() == state;
    });
    ASSERT_TRUE(reached) << agent.output().toStdString();
}

// A running job and a waiting one, as JSON and as text; the events queued
// while offline and the reachability come along.
TEST_F(AgentctlTest, StatusShowsARunningAndAWaitingJobAsTextAndJson)
{
    const struct
    {
        const char* name;
        // A function rather than a finished environment, because the endpoint and bucket come from
        // the fixture's server, which the table can only pass on when the case runs.
        QProcessEnvironment (*store)(const S3Server&);
        const char* state;
        const char* text;
    } cases[] = {
        {"running", slowStore, "running", "meeting m1 (user u1): running, 1 item left, "},
        {"waiting", deadStore, "waiting", "meeting m1 (user u1): waiting for its retry at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A home for each case, used in place of the fixture's, so that neither a job nor a queued
        // event is carried over: both cases expect exactly one of each.
        ScratchHome own;
        AgentRun agent(own, c.store(server));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        const QString file
            = writeFile(own.file(QStringLiteral("files/Recording.mov")), randomBytes(2 << 20, 5));
        // Puts the one event in the queue that analyticsEvents and the text form are checked for
        // below.
        Agentctl track(own, {QStringLiteral("track"), QStringLiteral("Opened Menu")});
        ASSERT_EQ(track.exitCode(), 0) << track.errors().toStdString();
        startUpload(own, agent, {file}, QLatin1String(c.state));

        const QJsonObject status = statusJson(own);
        EXPECT_EQ(status.value(QStringLiteral("analyticsEvents")).toInt(), 1);
        // The default of true makes a missing key fail the check; with the usual default of false,
        // a status without the key would pass as not reachable.
        EXPECT_EQ(status.value(QStringLiteral("reachable")).toBool(true), false);
        const QJsonObject job = status.value(QStringLiteral("jobs")).toArray().at(0).toObject();
        EXPECT_EQ(job.value(QStringLiteral("meetingID")).toString(), QStringLiteral("m1"));
        EXPECT_EQ(job.value(QStringLiteral("userID")).toString(), QStringLiteral("u1"));
        EXPECT_EQ(job.value(QStringLiteral("itemsLeft")).toInt(), 1);
        EXPECT_EQ(job.value(QStringLiteral("bytesTotal")).toInteger(), 2 << 20);
        if (QLatin1String(c.state) == QLatin1String("waiting")) {
            // The retry delay is 3,600,000 ms and counts down from the failure. The lower bound
            // leaves 100 s for the steps between the failure and this status; the upper one says
            // the wait is never longer than the delay.
            const qint64 inMs = job.value(QStringLiteral("retryInMs")).toInteger();
            EXPECT_GT(inMs, 3500000);
            EXPECT_LE(inMs, 3600000);
            const QDateTime at
                = QDateTime::fromString(job.value(QStringLiteral("retryAt")).toString(), Qt::ISODateWithMs);
            // The same moment told in two ways: the remaining time added to the present must land
            // on the absolute time. The few seconds of slack cover the time that has passed since
            // the status command asked.
            EXPECT_LT(std::abs(QDateTime::currentDateTimeUtc().addMSecs(inMs).secsTo(at)), 5);
        } else {
            EXPECT_FALSE(job.contains(QStringLiteral("retryAt")));
        }

        // A second run of the command, made a little later than the JSON one. The bytes sent may
        // have moved on in between, so only the parts of the text that stay fixed are compared.
        Agentctl text(own, {QStringLiteral("status")});
        EXPECT_EQ(text.exitCode(), 0) << text.errors().toStdString();
        const QString shown = text.output();
        EXPECT_TRUE(shown.contains(QLatin1String(c.text))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("of 2.0 MiB sent"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("Analytics events queued: 1"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("Network: not reachable"))) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QStringLiteral("Multipart uploads recorded: none")))
            << shown.toStdString();
    }
}

// itemsLeft counts items, not objects: a picture whose file and thumbnail
// both fail is one item left; one whose file is stored and whose thumbnail
// is refused is stored, and no item left.
TEST_F(AgentctlTest, ItemsLeftCountsEachItemNotStoredOnce)
{
    LoopbackHttpServer proxy(true);
    proxy.forwardTo(server.port());
    proxy.setResponder([](const RecordedRequest& request, int) {
        RecordedAnswer answer;
        // Refuses every PUT whose path ends in .png and forwards everything else to the real
        // server. The thumbnails are PNG files too, so the JPEG itself is stored while its
        // thumbnail is not.
        answer.forward = !(request.method == "PUT" && request.path.endsWith(".png"));
        if (!answer.forward) {
            // A complete answer with an empty body; the server behind the proxy does not see the
            // refused request.
            answer.raw
                = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        return answer;
    });
    QProcessEnvironment environment = storeEnvironment(server);
    environment.insert(QStringLiteral("QUORVANDEL_S3_ENDPOINT"), proxy.hostAndPort());
    AgentRun agent(home, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    // Every PNG is refused: the first picture's file and both thumbnails.
    const QStringList pictures {
        home.file(QStringLiteral("files/Refused.png")), home.file(QStringLiteral("files/Kept.jpg"))};
    // QImage::save does not create missing folders.
    QDir().mkpath(home.file(QStringLiteral("files")));
    for (const QString& path : pictures) {
        // Real pictures, not random bytes: a thumbnail can only be made of something that decodes
        // as an image. The format written follows from the suffix of the path.
        QImage picture(400, 300, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        ASSERT_TRUE(picture.save(path));
    }
    // Once the job is waiting, its first pass is over and the next one is an hour away, so the
    // request counts below no longer change.
    startUpload(home, agent, pictures, QStringLiteral("waiting"));

    const QJsonObject job = statusJson(home).value(QStringLiteral("jobs")).toArray().at(0).toObject();
    EXPECT_EQ(job.value(QStringLiteral("itemsLeft")).toInt(), 1);
    Agentctl text(home, {QStringLiteral("status")});
    EXPECT_EQ(text.exitCode(), 0) << text.errors().toStdString();
    EXPECT_TRUE(text.output().contains(QStringLiteral(", 1 item left, "))) << text.output().toStdString();
    EXPECT_EQ(proxy.requests("PUT", "_thumb.png").size(), 2);
    // Three is Refused.png itself plus the two thumbnails counted above, whose names end in .png
    // as well. Exact counts also show that no refused PUT was repeated within the pass.
    EXPECT_EQ(proxy.requests("PUT", ".png").size(), 3);
}

using RgwAgentctlTest = RgwTest;

// A multipart upload under way is in the status as its job's record, with the
// parts stored so far (parts of 5 MiB, one at a time, at 1 MiB/s).
TEST_F(RgwAgentctlTest, StatusShowsTheMultipartRecordOfAnUploadUnderWay)
{
    ScratchHome own;
    QProcessEnvironment environment
        = bucketEnvironment(rgw->httpEndpoint(), bucket, rgw->accessKeyId(), rgw->secret());
    environment.insert(QStringLiteral("QUORVANDEL_S3_MULTIPART_THRESHOLD"), QStringLiteral("5MiB"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_PART_SIZE"), QStringLiteral("5MiB"));
    // With one part at a time the first is complete after about 5 s of the 20 s the file takes,
    // which leaves some 15 s to see the record. Four parts sharing the rate would all end near the
    // end of the upload.
    environment.insert(QStringLiteral("QUORVANDEL_S3_PARTS_IN_FLIGHT"), QStringLiteral("1"));
    environment.insert(QStringLiteral("QUORVANDEL_S3_MAX_RATE"), QStringLiteral("1MiB"));
    AgentRun agent(own, environment);
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QString file = writeFile(own.file(QStringLiteral("files/Recording.mov")), randomBytes(20 << 20, 3));
    startUpload(own, agent, {file}, QStringLiteral("running"));
    QJsonObject record;
    ASSERT_TRUE(waitFor(
        [&] {
            const QJsonArray records = statusJson(own).value(QStringLiteral("multipartUploads")).toArray();
            // The record is declared outside the lambda so that the checks below read the very one
            // that ended the wait. An empty object counts as 0 parts and keeps the polling going.
            record = records.isEmpty() ? QJsonObject() : records[0].toObject();
            return record.value(QStringLiteral("parts")).toInt() >= 1;
        },
        30000))
        << agent.output().toStdString();
    // The key is the user ID and the meeting ID joined by a plus sign.
    EXPECT_EQ(record.value(QStringLiteral("jobKey")).toString(), QStringLiteral("u1+m1"));
    EXPECT_EQ(record.value(QStringLiteral("uploads")).toInt(), 1);
    Agentctl text(own, {QStringLiteral("status")});
    EXPECT_EQ(text.exitCode(), 0) << text.errors().toStdString();
    EXPECT_TRUE(text.output().contains(QStringLiteral("u1+m1: 1 upload open on the service, ")))
        << text.output().toStdString();
}

// terminate --wait --timeout 5: a job waiting for its retry does not hold
// the Agent; a newer connection taking the link of a wait that a running job
// holds ends it with its own status, the Agent still running.
TEST_F(AgentctlTest, TerminateWaitWithATimeoutEndsOnAWaitingJobAndOnAReplacedLink)
{
    const QStringList terminate {QStringLiteral("terminate"), QStringLiteral("--wait"),
        QStringLiteral("--timeout"), QStringLiteral("5")};
    {
        SCOPED_TRACE("a waiting job");
        ScratchHome own;
        AgentRun agent(own, deadStore(server));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        startUpload(own, agent, {writeFile(own.file(QStringLiteral("files/a.txt")), "abc")},
            QStringLiteral("waiting"));
        Agentctl waiting(own, terminate);
        // The retry is an hour away, so an Agent that held on for this job would outlast the
        // timeout and the command could not report success.
        EXPECT_EQ(waiting.exitCode(), 0) << waiting.errors().toStdString();
        EXPECT_EQ(agent.waitForExit(), 0) << agent.output().toStdString();
    }
    {
        SCOPED_TRACE("a replaced link");
        ScratchHome own;
        AgentRun agent(own, slowStore(server));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        startUpload(own, agent, {writeFile(own.file(QStringLiteral("files/b.mov")), randomBytes(2 << 20, 7))},
            QStringLiteral("running"));
        // Counts the Agent's log messages that name the request to end, which is how the test
        // knows that the request has arrived.
        const auto asked
            = [&] { return agent.logMessages().filter(QStringLiteral("terminateWhenPossible")).size(); };
        Agentctl waiting(own, terminate);
        // The newer command may start only after the Agent has the request. Otherwise it could
        // link first, and there would be no wait for it to displace.
        ASSERT_TRUE(waitFor([&] { return asked() > 0; })) << agent.output().toStdString();
        Agentctl newer(own, {QStringLiteral("login")});
        EXPECT_EQ(newer.exitCode(), 0) << newer.errors().toStdString();
        // A status of its own, distinct from the 0 of an Agent that has ended, so a script can
        // tell that the wait was cut off and not fulfilled.
        EXPECT_EQ(waiting.exitCode(), 4) << waiting.errors().toStdString();
        EXPECT_TRUE(waiting.errors().contains(QStringLiteral("a newer connection")))
            << waiting.errors().toStdString();
        // A wait of 0 only asks whether the Agent has ended by now; nullopt means there is no exit
        // status to give.
        EXPECT_EQ(agent.waitForExit(0), std::nullopt) << "the upload still runs, and so does the Agent";
    }
}

// What each command says and its exit status, on what goes wrong and on what
// it used to say nothing of.
TEST_F(AgentctlTest, EachCommandSaysWhatHappenedWhatTheAgentDoesAndWhatToCheck)
{
    // A relative name, which the command resolves against its working directory; the loop below
    // sets that to the scratch home and writes the file there.
    const QString file = QStringLiteral("a.txt");
    const struct
    {
        const char* name;
        QProcessEnvironment (*store)(const S3Server&);
        QStringList arguments;
        // Fed to the command's standard input; empty for the commands that take everything from
        // their arguments.
        QByteArray input;
        int exitCode;
        QStringList said; // on standard output and standard error together
        // Wording that would mislead in this case, such as a promise to retry files of a job that
        // the Agent does not keep.
        QStringList notSaid;
    } cases[] = {
        {"cancel of a meeting with no upload", storeEnvironment, {"cancel", "nosuch"}, {}, 1,
            {"the Agent has no upload of meeting nosuch"}, {"cancelled nosuch"}},
        {"a negative storage figure", storeEnvironment, {"storage", "-5", "10"}, {}, 2, {"USED of 0 or more"},
            {}},
        {"--socket without its path", storeEnvironment, {"--socket"}, {}, 2, {"--socket needs a PATH"},
            {"unknown option"}},
        {"the handshake's answer", storeEnvironment, {"handshake"}, {}, 0, {"AGENT: -[QAgent handshake]"},
            {}},
        {"a session waits for the Agent's last answer", storeEnvironment, {"session"},
            "login\nlog \"hello from the test\"\n", 0, {"agentLog:debug:error: \"hello from the test\""}, {}},
        {"an ID no job can have", storeEnvironment, {"upload", "--user", "u/x", "--meeting", "m1", file}, {},
            1, {"The user ID cannot be used", "check --user and --meeting", "keeps no job for them"},
            {"retries the failed files later"}},
        {"a wrong secret key",
            [](const S3Server& s) {
                // The lambda captures nothing, which is what lets it convert to the plain function
                // pointer of the table.
                QProcessEnvironment e = storeEnvironment(s);
                // The endpoint stays the working one, so the refusal is an answer from the store
                // itself, unlike the case with nobody listening, where no answer comes.
                e.insert(QStringLiteral("QUORVANDEL_S3_SECRET_ACCESS_KEY"), QStringLiteral("not-the-secret"));
                return e;
            },
            {"upload", "--user", "u1", "--meeting", "m1", file}, {}, 1,
            {"(403)", "the store said ", "check s3.access_key_id and s3.secret_access_key",
                "tries them again at "},
            {"run upload again for the others"}},
        {"nobody listening", deadStore, {"upload", "--user", "u1", "--meeting", "m1", file}, {}, 1,
            {"check s3.endpoint", "tries them again at ", "quorvandel-agentctl cancel m1"},
            {"not sent again", "(-1004)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome own;
        AgentRun agent(own, c.store(server));
        ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
        writeFile(own.file(file), "abc");
        QProcess ctl;
        // The command gets only the scratch home's variables. The store's settings went to the
        // Agent alone, so what the command says about the store does not come from its own
        // environment.
        ctl.setProcessEnvironment(own.environment());
        ctl.setWorkingDirectory(own.file(QStringLiteral(".")));
        QStringList arguments = c.arguments;
        // The case that passes a bare --socket must reach the program as it stands; the others are
        // pointed at this case's Agent.
        if (arguments.first() != QLatin1String("--socket")) {
            arguments = withSocket(own, arguments);
        }
        ctl.start(QStringLiteral(QV_AGENTCTL_BINARY), arguments);
        ASSERT_TRUE(ctl.waitForStarted(10000));
        ctl.write(c.input);
        // Ends the input once the pending bytes are written. The session case reads its two lines
        // and then needs the end of input to finish.
        ctl.closeWriteChannel();
        ASSERT_TRUE(ctl.waitForFinished(30000));
        // Standard output comes first and errors after it, whatever the order in which they were
        // written, so the table can ask for wording but not for its order across the two.
        const QString said
            = QString::fromUtf8(ctl.readAllStandardOutput()) + QString::fromUtf8(ctl.readAllStandardError());
        EXPECT_EQ(ctl.exitCode(), c.exitCode) << said.toStdString();
        for (const QString& text : c.said) {
            EXPECT_TRUE(said.contains(text)) << text.toStdString() << " in: " << said.toStdString();
        }
        for (const QString& text : c.notSaid) {
            EXPECT_FALSE(said.contains(text)) << text.toStdString() << " in: " << said.toStdString();
        }
    }
}

// Ctrl-C during an upload ends the command only, and says so and how to see the upload.
TEST_F(AgentctlTest, CtrlCDuringAnUploadSaysTheUploadGoesOnAndHowToSeeIt)
{
    AgentRun agent(home, slowStore(server));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QString file = writeFile(home.file(QStringLiteral("files/Recording.mov")), randomBytes(2 << 20, 9));
    Agentctl upload(home,
        {QStringLiteral("upload"), QStringLiteral("--user"), QStringLiteral("u1"),
            QStringLiteral("--meeting"), QStringLiteral("m1"), file});
    // The log line shows that the Agent has begun on this file. An interrupt sent earlier could
    // hit the command before it had handed anything over.
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("fromPath ") + file)) << agent.output().toStdString();
    upload.signal(SIGINT);
    // 130 is 128 plus 2, the number of SIGINT, as shells report a command ended by Ctrl-C.
    EXPECT_EQ(upload.exitCode(), 130) << upload.errors().toStdString();
    EXPECT_TRUE(upload.errors().contains(QStringLiteral("goes on with the upload of meeting m1")))
        << upload.errors().toStdString();
    EXPECT_TRUE(upload.errors().contains(QStringLiteral("quorvandel-agentctl status")))
        << upload.errors().toStdString();
    // Asks the Agent itself, after the command is gone, so the claim that the upload goes on is
    // checked and not just its wording.
    const QJsonArray jobs = statusJson(home).value(QStringLiteral("jobs")).toArray();
    ASSERT_EQ(jobs.size(), 1);
    EXPECT_EQ(jobs[0].toObject().value(QStringLiteral("state")).toString(), QStringLiteral("running"));
}

// A cancel from another shell takes the upload's link: the upload says the
// Agent no longer has it, not that it goes on; the cancel says what it did.
TEST_F(AgentctlTest, AnUploadCancelledFromAnotherShellSaysSo)
{
    AgentRun agent(home, slowStore(server));
    ASSERT_TRUE(agent.waitUntilServing()) << agent.output().toStdString();
    const QString file
        = writeFile(home.file(QStringLiteral("files/Recording.mov")), randomBytes(2 << 20, 11));
    Agentctl upload(home,
        {QStringLiteral("upload"), QStringLiteral("--user"), QStringLiteral("u1"),
            QStringLiteral("--meeting"), QStringLiteral("m1"), file});
    // The job must exist before the cancel is sent; for a meeting without an upload the cancel
    // command ends with status 1 and says so.
    ASSERT_TRUE(agent.waitForLog(QStringLiteral("fromPath ") + file)) << agent.output().toStdString();
    Agentctl cancel(home, {QStringLiteral("cancel"), QStringLiteral("m1")});
    EXPECT_EQ(cancel.exitCode(), 0) << cancel.errors().toStdString();
    EXPECT_TRUE(cancel.output().contains(QStringLiteral("cancelled the upload of meeting m1")))
        << cancel.output().toStdString();
    EXPECT_EQ(upload.exitCode(), 1);
    EXPECT_TRUE(upload.errors().contains(QStringLiteral("no longer lists the upload's files")))
        << upload.errors().toStdString();
    // This is the wording of the Ctrl-C case. Losing the link looks much alike from the upload's
    // side, but here the job is gone and the promise would be untrue.
    EXPECT_FALSE(upload.errors().contains(QStringLiteral("goes on"))) << upload.errors().toStdString();
}

// --help: one line in words for every command.
TEST(AgentctlHelp, ListsEveryCommandWithALineInWords)
{
    QProcess ctl;
    ctl.start(QStringLiteral(QV_AGENTCTL_BINARY), {QStringLiteral("--help")});
    ASSERT_TRUE(ctl.waitForFinished(10000));
    const QString help = QString::fromUtf8(ctl.readAllStandardOutput());
    // Takes what follows the heading, up to the first blank line. Without the heading the result
    // is empty, and the count of lines below fails.
    const QString commands
        = help.section(QStringLiteral("Commands:\n"), 1).section(QStringLiteral("\n\n"), 0, 0);
    const QStringList lines = commands.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_GE(lines.size(), 15) << help.toStdString();
    // Two spaces, the command in lower case, spaces, then words that begin and end with a
    // lower-case letter. A line such as "  cancel MEETING" does not match, since an argument in
    // capitals is no description; digits and a closing full stop are turned down too.
    static const QRegularExpression inWords(QStringLiteral("^  [a-z-]+ +[a-z][A-Za-z ,'-]+[a-z]$"));
    for (const QString& line : lines) {
        EXPECT_TRUE(inWords.match(line).hasMatch()) << line.toStdString();
    }
    // The space after the name keeps a longer command that merely starts with status from passing
    // for it. The leading newline means that status has to stand below another command in the
    // list.
    EXPECT_TRUE(commands.contains(QStringLiteral("\n  status "))) << help.toStdString();
}

} // namespace
} // namespace qv::test
