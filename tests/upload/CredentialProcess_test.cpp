#include "net/CurlHttpClient.h"
#include "support/TestSupport.h"
#include "upload/storage/CredentialProcess.h"
#include "upload/storage/RequestSigner.h"
#include "upload/storage/S3Client.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace qv::storage {
namespace {

const QDateTime kNow(QDate(2026, 12, 19), QTime(6, 0), QTimeZone::utc());
const QByteArray kSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

QByteArray output(const QByteArray& members)
{
    return "{\"Version\": 1, " + members + "}";
}

// What a credential process prints, against what the Agent makes of it: the
// expiration of keys it takes, or a part of the reason it refuses them. No
// reason holds the secret.
TEST(CredentialOutput, IsCheckedWithinBoundsAndNeverQuoted)
{
    const QByteArray keys = "\"AccessKeyId\": \"ASIAEXAMPLE\", \"SecretAccessKey\": \"" + kSecret + "\"";
    struct Case
    {
        QByteArray output;
        QString expires; // ISO in UTC; "never"; empty: refused
        const char* why = "";
    };
    const QList<Case> cases {
        // aws sts assume-role's form (nanoseconds), Python's (an offset), none at all
        {output(keys + ", \"SessionToken\": \"FwoG+/=\", \"Expiration\": \"2026-12-19T06:15:00.724946838Z\""),
            "2026-12-19T06:15:00Z"},
        {output(keys + ", \"SessionToken\": \"t\", \"Expiration\": \"2026-12-19T08:15:00+02:00\""),
            "2026-12-19T06:15:00Z"},
        {output(keys + ", \"Other\": [1, 2]"), "never"},
        {"", "", "printed no JSON object"},
        {"[1]", "", "printed no JSON object"},
        {"{\"Version\": 1, " + keys, "", "printed no JSON object"},
        {"{\"Version\": 2, " + keys + "}", "", "no Version 1"},
        {"{\"Version\": \"1\", " + keys + "}", "", "no Version 1"},
        {output("\"SecretAccessKey\": \"" + kSecret + "\""), "", "printed no AccessKeyId"},
        {output("\"AccessKeyId\": \"ASIA\""), "", "printed no SecretAccessKey"},
        {output("\"AccessKeyId\": 7, \"SecretAccessKey\": \"" + kSecret + "\""), "", "not a string"},
        {output("\"AccessKeyId\": \"AS IA\", \"SecretAccessKey\": \"" + kSecret + "\""), "",
            "AccessKeyId with characters"},
        {output("\"AccessKeyId\": \"\", \"SecretAccessKey\": \"" + kSecret + "\""), "", "AccessKeyId of 0"},
        {output("\"AccessKeyId\": \"" + QByteArray(129, 'A') + "\", \"SecretAccessKey\": \"s\""), "",
            "AccessKeyId of 129"},
        {output("\"AccessKeyId\": \"A\", \"SecretAccessKey\": \"" + kSecret + "\\n\""), "",
            "SecretAccessKey with characters"},
        {output(keys + ", \"SessionToken\": \"a\\r\\nx-amz-acl: private\""), "",
            "SessionToken with characters"},
        {output(keys + ", \"SessionToken\": \"" + QByteArray(16 * 1024 + 1, 'T') + "\""), "",
            "SessionToken of 16385"},
        {output(keys + ", \"SessionToken\": null"), "", "not a string"},
        {output(keys + ", \"Expiration\": \"tomorrow\""), "", "not an ISO 8601 time"},
        {output(keys + ", \"Expiration\": \"2026-12-19T06:15:00\""), "", "not an ISO 8601 time"},
        {output(keys + ", \"Expiration\": \"2026-12-19T05:59:59Z\""), "", "already expired"},
        {output(keys + ", \"Pad\": \"" + QByteArray(kMaxCredentialOutput, ' ') + "\""), "",
            "more than 65536 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.left(160).toStdString());
        const Result<ProcessCredentials> parsed = parseCredentialOutput(c.output, kNow);
        if (c.expires.isEmpty()) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().code, HttpErrorCode::kUserAuthenticationRequired);
            EXPECT_TRUE(parsed.error().description.contains(QLatin1String(c.why)))
                << parsed.error().description.toStdString();
            EXPECT_FALSE(parsed.error().description.contains(QLatin1String("wJalr")));
            continue;
        }
        ASSERT_TRUE(parsed) << parsed.error().description.toStdString();
        EXPECT_EQ(parsed->credentials.accessKeyId, QStringLiteral("ASIAEXAMPLE"));
        EXPECT_EQ(parsed->credentials.secret.reveal(), QString::fromLatin1(kSecret));
        if (c.expires == QLatin1String("never")) {
            EXPECT_FALSE(parsed->expiration);
            EXPECT_TRUE(parsed->credentials.sessionToken.isEmpty());
        } else {
            ASSERT_TRUE(parsed->expiration);
            EXPECT_EQ(parsed->expiration->toUTC().toString(Qt::ISODate), c.expires);
        }
    }
}

// A script as the credential process: it appends a line to DIR/runs, then runs `body`.
QString writeProcess(const QTemporaryDir& dir, const QByteArray& body)
{
    const QString path = dir.filePath(QStringLiteral("keys.sh"));
    test::writeFile(
        path, "#!/bin/sh\necho run >> '" + QFile::encodeName(dir.path()) + "/runs'\n" + body + '\n');
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

int runsOf(const QTemporaryDir& dir)
{
    return int(test::readFile(dir.filePath(QStringLiteral("runs"))).count('\n'));
}

// The process is run without a shell, its word splitting the only quoting;
// a second request while it runs waits for the same run.
TEST(CredentialProcess, RunsOnceForRequestsAtOnceWithoutAShell)
{
    QTemporaryDir dir;
    const QString script = writeProcess(dir,
        "printf '%s' \"$1\" > \"$(dirname \"$0\")/argument\"\nsleep 0.3\n"
        "echo '{\"Version\": 1, \"AccessKeyId\": \"ASIA\", \"SecretAccessKey\": \"s3cr3t\"}'");
    // A shell would expand $HOME and run the second command.
    CredentialProcess process(QLatin1Char('"') + script + QStringLiteral("\" \"a b$HOME;touch ")
            + dir.filePath(QStringLiteral("x")) + QLatin1Char('"'),
        [] { return kNow; });
    QList<Result<ProcessCredentials>> results;
    process.run([&](const Result<ProcessCredentials>& r) { results << r; });
    process.run([&](const Result<ProcessCredentials>& r) { results << r; });
    EXPECT_TRUE(results.isEmpty());
    ASSERT_TRUE(test::waitFor([&] { return results.size() == 2; }));
    ASSERT_TRUE(results[0]) << results[0].error().description.toStdString();
    EXPECT_EQ(results[0]->credentials.accessKeyId, QStringLiteral("ASIA"));
    EXPECT_EQ(test::readFile(dir.filePath(QStringLiteral("argument"))),
        "a b$HOME;touch " + QFile::encodeName(dir.filePath(QStringLiteral("x"))));
    EXPECT_EQ(runsOf(dir), 1);
    EXPECT_EQ(process.runs(), 1);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("x"))));
}

// Every way a run can fail ends it with a reason, within its bounds.
TEST(CredentialProcess, AFailedRunSaysWhyWithoutWhatItPrinted)
{
    struct Case
    {
        QByteArray body;
        const char* why;
    };
    const QList<Case> cases {
        {"echo '{\"SecretAccessKey\": \"wJalr\"}'; exit 3", "exited with status 3"},
        {"exec sleep 30", "did not finish within 0.5 s"},
        {"head -c 100000 /dev/zero | tr '\\0' x; sleep 30", "printed more than 65536 bytes"},
        {"kill -9 $$", "was ended by a signal"},
        {"echo '{\"Version\": 1, \"SecretAccessKey\": \"wJalr\"}'", "printed no AccessKeyId"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        QTemporaryDir dir;
        CredentialProcess process(
            writeProcess(dir, c.body), [] { return kNow; }, 500);
        std::optional<Result<ProcessCredentials>> result;
        QElapsedTimer timer;
        timer.start();
        process.run([&](const Result<ProcessCredentials>& r) { result = r; });
        ASSERT_TRUE(test::waitFor([&] { return result.has_value(); }, 10000));
        EXPECT_LT(timer.elapsed(), 5000);
        ASSERT_FALSE(*result);
        EXPECT_TRUE(result->error().description.contains(QLatin1String(c.why)))
            << result->error().description.toStdString();
        EXPECT_FALSE(result->error().description.contains(QLatin1String("wJalr")));
        EXPECT_FALSE(process.isRunning());
    }
    std::optional<Result<ProcessCredentials>> missing;
    CredentialProcess none(QStringLiteral("/nonexistent/keys --flag"), [] { return kNow; });
    none.run([&](const Result<ProcessCredentials>& r) { missing = r; });
    ASSERT_TRUE(test::waitFor([&] { return missing.has_value(); }));
    EXPECT_EQ(missing->error().description, QStringLiteral("s3.credential_process could not be started"));
}

// A process that fails leaves every request waiting for it unsent, failed
// with its reason as a request without its secret is; the next request soon
// after fails the same way without another run.
TEST(CredentialProcess, RequestsWaitingForAFailedRunFailUnsentAndDoNotRunItAgainAtOnce)
{
    QTemporaryDir dir;
    S3Config config;
    config.endpoint = QStringLiteral("127.0.0.1:9"); // nothing may reach it
    config.secure = false;
    config.addressing = Addressing::Path;
    config.credentialProcess = writeProcess(dir, "exit 1");
    const QString file = test::writeFile(dir.filePath(QStringLiteral("a.txt")), "abc");
    CurlHttpClient http;
    S3Client client(config, http, Clock::system());
    QList<Error> errors;
    auto put = [&](const char* key) {
        client.putObjectFromFile(
            file, QLatin1String(key), [](const HttpResponse&) { ADD_FAILURE() << "stored"; },
            [&](const Error& e) { errors << e; });
    };
    put("a");
    put("b");
    ASSERT_TRUE(test::waitFor([&] { return errors.size() == 2; }));
    put("c");
    ASSERT_TRUE(test::waitFor([&] { return errors.size() == 3; }));
    for (const Error& error : errors) {
        EXPECT_EQ(error.code, HttpErrorCode::kUserAuthenticationRequired);
        EXPECT_EQ(error.description, QStringLiteral("not sent: s3.credential_process exited with status 1"));
        EXPECT_TRUE(isLastingRefusal(error));
    }
    EXPECT_EQ(runsOf(dir), 1);
    EXPECT_EQ(client.credentialRuns(), 1);
}

// Keys with a session token, signed by both signers, against botocore's
// signers of the same requests (HmacV1Auth, S3SigV4Auth): the token is sent
// as x-amz-security-token and is part of both signatures.
TEST(SessionToken, IsSignedInBothVersionsAsBotocoreSignsIt)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()
        || QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import botocore")}) != 0) {
        GTEST_SKIP() << "python3-botocore is not installed";
    }
    const Credentials keys {QStringLiteral("ASIAEXAMPLE"), Secret(QString::fromLatin1(kSecret)),
        Secret(QStringLiteral("FwoGZXIvYXdzEJr//////////wEaDM+token=="))};
    const QUrl url(
        QStringLiteral("https://quorvandel.s3.amazonaws.com/users/u1/a%20b.png?partNumber=2&uploadId=xyz"));
    auto request = [&] {
        HttpRequest r;
        r.method = "PUT";
        r.url = url;
        r.body = "body";
        r.headers.append(qMakePair(QByteArray("x-amz-acl"), QByteArray("public-read")));
        return r;
    };
    HttpRequest v2 = request();
    SignatureV2Signer(keys, QStringLiteral("quorvandel"))
        .sign(v2, QStringLiteral("/users/u1/a%20b.png"), kNow);
    HttpRequest v4 = request();
    SignatureV4Signer(keys, QStringLiteral("us-east-1"), true).sign(v4, {}, kNow);
    auto header = [](const HttpRequest& r, const char* name) {
        for (const auto& [key, value] : r.headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                return value;
            }
        }
        return QByteArray();
    };
    ASSERT_EQ(header(v2, "x-amz-security-token"), keys.sessionToken.reveal().toUtf8());
    ASSERT_EQ(header(v4, "x-amz-security-token"), keys.sessionToken.reveal().toUtf8());
    const QString script = QStringLiteral(R"(
import sys
from urllib.parse import urlsplit
from botocore.auth import HmacV1Auth, S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
keys = Credentials('ASIAEXAMPLE', sys.argv[1], 'FwoGZXIvYXdzEJr//////////wEaDM+token==')
url, date, amzdate = sys.argv[2], sys.argv[3], sys.argv[4]
import botocore.auth
botocore.auth.formatdate = lambda usegmt=True: date  # HmacV1Auth signs the time it is run at
r = AWSRequest(method='PUT', url=url, data=b'body', headers={'x-amz-acl': 'public-read', 'Date': date})
r.headers['x-amz-security-token'] = keys.token
split = urlsplit(url)
print('AWS ASIAEXAMPLE:' + HmacV1Auth(keys).get_signature('PUT', split, r.headers, auth_path='/quorvandel' + split.path))
r = AWSRequest(method='PUT', url=url, data=b'body', headers={'x-amz-acl': 'public-read'})
r.context['timestamp'] = amzdate
r.context['payload_signing_enabled'] = True
auth = S3SigV4Auth(keys, 's3', 'us-east-1')
auth._modify_request_before_signing(r)
print(auth.signature(auth.string_to_sign(r, auth.canonical_request(r)), r))
)");
    QProcess process;
    process.start(python,
        {QStringLiteral("-c"), script, QString::fromLatin1(kSecret), url.toString(QUrl::FullyEncoded),
            QString::fromLatin1(header(v2, "Date")), QString::fromLatin1(header(v4, "x-amz-date"))});
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    const QList<QByteArray> theirs = process.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(theirs.size(), 2);
    EXPECT_EQ(header(v2, "Authorization"), theirs[0]);
    EXPECT_TRUE(header(v4, "Authorization").endsWith("Signature=" + theirs[1]))
        << header(v4, "Authorization").constData();
    EXPECT_TRUE(header(v4, "Authorization").contains(";x-amz-security-token"));
}

} // namespace
} // namespace qv::storage
