#include "net/CurlHttpClient.h"
#include "support/RgwServer.h"
#include "support/S3FaultProxy.h"
#include "support/TestSupport.h"
#include "upload/storage/S3Client.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// Short-lived keys from a credential process that asks the gateway's STS
// (AssumeRole) for keys of a role, cut down by a session policy to users/u1/*,
// as docs/storage.md recommends.
namespace qv::storage {
namespace {

using test::randomBytes;

class RgwCredentialProcess : public test::RgwTest
{
protected:
    void SetUp() override
    {
        RgwTest::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        ASSERT_TRUE(dir.isValid());
        role = QStringLiteral("uploader-") + bucket;
        QString error;
        ASSERT_TRUE(rgw->makeRole(role, &error)) << error.toStdString();
    }

    // The process: aws sts assume-role for 15 minutes, the least STS gives;
    // its first `shortened` runs print an Expiration 4 minutes away instead,
    // within the 5 minutes before expiry in which the keys are renewed.
    QString credentialProcess(int shortened = 0) const
    {
        const QString policy
            = QStringLiteral(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                             R"("Action":["s3:*"],"Resource":["arn:aws:s3:::%1/users/u1/*"]}]})")
                  .arg(bucket);
        const QByteArray script = "#!/bin/bash\nset -euo pipefail\n"
                                  "echo run >> \"$(dirname \"$0\")/runs\"\n"
                                  "export AWS_ACCESS_KEY_ID='"
            + rgw->accessKeyId().toUtf8() + "' AWS_SECRET_ACCESS_KEY='" + rgw->secret().toUtf8()
            + "'\nexport AWS_DEFAULT_REGION=us-east-1 AWS_CONFIG_FILE=/dev/null "
              "AWS_SHARED_CREDENTIALS_FILE=/dev/null\n"
              "out=$(aws --endpoint-url http://"
            + rgw->httpEndpoint().toUtf8() + " sts assume-role --role-arn arn:aws:iam:::role/" + role.toUtf8()
            + " --role-session-name desktop-u1 --duration-seconds 900 --policy '" + policy.toUtf8()
            + "' --query '{Version: `1`, AccessKeyId: Credentials.AccessKeyId, SecretAccessKey: "
              "Credentials.SecretAccessKey, SessionToken: Credentials.SessionToken, Expiration: "
              "Credentials.Expiration}' --output json)\n"
              "if [ \"$(wc -l < \"$(dirname \"$0\")/runs\")\" -le "
            + QByteArray::number(shortened)
            + " ]; then\n"
              "  out=$(printf '%s' \"$out\" | python3 -c 'import datetime, json, sys; d = "
              "json.load(sys.stdin); "
              "d[\"Expiration\"] = (datetime.datetime.now(datetime.timezone.utc) + "
              "datetime.timedelta(minutes=4)).isoformat(); print(json.dumps(d))')\n"
              "fi\n"
              "printf '%s\\n' \"$out\"\n"
              "echo ended >> \"$(dirname \"$0\")/ended\"\n";
        const QString path = test::writeFile(dir.filePath(QStringLiteral("keys.sh")), script);
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

    S3Config config(SignatureVersion signature, Addressing addressing, bool secure, int shortened = 0) const
    {
        S3Config config = rgw->config(bucket, signature, addressing, secure);
        config.credentials = {};
        config.credentialProcess = credentialProcess(shortened);
        return config;
    }

    struct Outcome
    {
        std::optional<HttpResponse> stored;
        std::optional<Error> error;
        qint64 progressed = 0;
        bool done() const { return stored || error; }
    };

    void put(S3Client& client, const QString& file, const QString& key, Outcome& outcome,
        std::function<void(qint64)> onProgress = {})
    {
        client.putObjectFromFile(
            file, key, [&](const HttpResponse& response) { outcome.stored = response; },
            [&](const Error& error) { outcome.error = error; },
            [&outcome, onProgress](qint64 now, qint64, qint64) {
                outcome.progressed += now;
                if (onProgress) {
                    onProgress(outcome.progressed);
                }
            });
    }

    QTemporaryDir dir;
    CurlHttpClient http;
    QString role;
};

// Keys of one run sign both versions (the gateway checks the session token
// among the signed headers) for a PUT and a multipart upload under the
// prefix; the session policy refuses another user's prefix, and that refusal
// of keys just handed out runs the process no second time.
TEST_F(RgwCredentialProcess, KeysSignBothVersionsWithinThePrefixOnly)
{
    const QByteArray small = randomBytes(3000, 5);
    const QByteArray large = randomBytes(11 * 1024 * 1024, 6);
    const QString smallFile = test::writeFile(dir.filePath(QStringLiteral("small.bin")), small);
    const QString largeFile = test::writeFile(dir.filePath(QStringLiteral("large.bin")), large);
    struct Mode
    {
        const char* name;
        SignatureVersion signature;
        Addressing addressing;
        bool secure;
    };
    for (const Mode& mode : {Mode {"v2", SignatureVersion::V2, Addressing::Path, false},
             Mode {"v4", SignatureVersion::V4, Addressing::VirtualHosted, true}}) {
        SCOPED_TRACE(mode.name);
        S3Config keys = config(mode.signature, mode.addressing, mode.secure);
        keys.multipartThreshold = 6 * 1024 * 1024;
        keys.partSize = 5 * 1024 * 1024;
        S3Client client(keys, http, Clock::system());
        const QString prefix = QStringLiteral("users/u1/") + QLatin1String(mode.name);
        Outcome single;
        Outcome parts;
        Outcome other;
        put(client, smallFile, prefix + QStringLiteral("/small.bin"), single);
        put(client, largeFile, prefix + QStringLiteral("/large.bin"), parts);
        put(client, smallFile, QStringLiteral("users/u2/small.bin"), other);
        ASSERT_TRUE(test::waitFor([&] { return single.done() && parts.done() && other.done(); }, 60000));
        ASSERT_TRUE(single.stored) << single.error->description.toStdString();
        ASSERT_TRUE(parts.stored) << parts.error->description.toStdString();
        ASSERT_TRUE(other.error);
        EXPECT_EQ(other.error->status, 403);
        EXPECT_EQ(other.error->serviceCode, QStringLiteral("AccessDenied"));
        EXPECT_EQ(rgw->objectDigests(bucket,
                      {prefix + QStringLiteral("/small.bin"), prefix + QStringLiteral("/large.bin"),
                          QStringLiteral("users/u2/small.bin")}),
            QStringList({test::digestOf(small), test::digestOf(large), QStringLiteral("missing")}));
        EXPECT_EQ(client.credentialRuns(), 1);
    }
    EXPECT_EQ(test::readFile(dir.filePath(QStringLiteral("runs"))), "run\nrun\n");
}

// Keys within 5 minutes of their expiry are renewed in the background by the
// next request, before they expire; the multipart upload in progress (held
// to 2 MiB/s, so that it outlasts the run) goes on with the new keys.
TEST_F(RgwCredentialProcess, KeysNearTheirExpiryAreRenewedBeforeItAsAnUploadGoesOn)
{
    const QByteArray bytes = randomBytes(26 * 1024 * 1024, 7);
    const QString file = test::writeFile(dir.filePath(QStringLiteral("large.bin")), bytes);
    S3Config keys = config(SignatureVersion::V4, Addressing::Path, false, 1);
    keys.multipartThreshold = 6 * 1024 * 1024;
    keys.partSize = 5 * 1024 * 1024;
    keys.partConcurrency = 2;
    keys.maxRate = 2 * 1024 * 1024;
    S3Client client(keys, http, Clock::system());
    Outcome outcome;
    put(client, file, QStringLiteral("users/u1/renewed.bin"), outcome);
    ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 90000));
    ASSERT_TRUE(outcome.stored) << outcome.error->description.toStdString();
    EXPECT_EQ(client.credentialRuns(), 2);
    // The renewal runs beside the upload; on a loaded machine aws may still
    // be starting when the last part is stored.
    EXPECT_TRUE(test::waitFor(
        [&] { return test::readFile(dir.filePath(QStringLiteral("ended"))) == "ended\nended\n"; }, 30000))
        << test::readFile(dir.filePath(QStringLiteral("ended"))).toStdString();
    EXPECT_EQ(outcome.progressed, bytes.size());
    EXPECT_EQ(rgw->objectDigest(bucket, QStringLiteral("users/u1/renewed.bin")), test::digestOf(bytes));
}

// The role is made again while a multipart upload runs: its session is refused
// from then on (403 AccessDenied). The refused parts are sent again with keys
// of a new run, the caller sees no failure and the progress counts each byte
// once.
TEST_F(RgwCredentialProcess, ASessionRevokedMidUploadIsRenewedOnTheRefusalAndTheUploadCompletes)
{
    const QByteArray bytes = randomBytes(41 * 1024 * 1024, 8);
    const QString file = test::writeFile(dir.filePath(QStringLiteral("large.bin")), bytes);
    S3Config keys = config(SignatureVersion::V2, Addressing::Path, false);
    keys.multipartThreshold = 6 * 1024 * 1024;
    keys.partSize = 5 * 1024 * 1024;
    keys.partConcurrency = 2;
    keys.credentialDeniedAfterMs = 0;
    S3Client client(keys, http, Clock::system());
    Outcome outcome;
    bool revoked = false;
    QString error;
    put(client, file, QStringLiteral("users/u1/revoked.bin"), outcome, [&](qint64 sent) {
        if (!revoked && sent >= 6 * 1024 * 1024) {
            revoked = true;
            EXPECT_TRUE(rgw->remakeRole(role, &error)) << error.toStdString();
        }
    });
    ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 90000));
    ASSERT_TRUE(revoked);
    ASSERT_TRUE(outcome.stored) << outcome.error->description.toStdString();
    EXPECT_GE(client.credentialRuns(), 2);
    EXPECT_EQ(outcome.progressed, bytes.size());
    EXPECT_EQ(rgw->objectDigest(bucket, QStringLiteral("users/u1/revoked.bin")), test::digestOf(bytes));
}

QByteArray refusal(const char* status, const char* code)
{
    const QByteArray body = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>") + code
        + "</Code><Message>The keys are no longer good</Message></Error>";
    return QByteArray("HTTP/1.1 ") + status + "\r\nContent-Type: application/xml\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The gateway never answers ExpiredToken, InvalidAccessKeyId or
// TokenRefreshRequired, as AWS does: a proxy in front of it answers one of
// them once in its place, to a part or to a single PUT. The refused request
// goes again signed with the keys of a new run, and the file is stored.
TEST_F(RgwCredentialProcess, RequestsRefusedAsExpiredGoAgainWithNewKeys)
{
    const QByteArray small = randomBytes(2000, 9);
    const QByteArray large = randomBytes(11 * 1024 * 1024, 10);
    struct Case
    {
        const char* status;
        const char* code;
        QByteArray target; // of the refused PUT
        const QByteArray* bytes;
    };
    const Case cases[] {
        {"400 Bad Request", "ExpiredToken", "partNumber=2", &large},
        {"403 Forbidden", "InvalidAccessKeyId", "/a.bin", &small},
        {"400 Bad Request", "TokenRefreshRequired", "/a.bin", &small},
    };
    const quint16 port = quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        test::S3FaultProxy proxy(port);
        proxy.answerInstead("PUT", c.target, 1, 1, refusal(c.status, c.code));
        S3Config keys = config(SignatureVersion::V2, Addressing::Path, false);
        keys.endpoint = proxy.endpoint();
        keys.multipartThreshold = 6 * 1024 * 1024;
        keys.partSize = 5 * 1024 * 1024;
        S3Client client(keys, http, Clock::system());
        const QString file = test::writeFile(dir.filePath(QStringLiteral("file.bin")), *c.bytes);
        const QString key = QStringLiteral("users/u1/") + QLatin1String(c.code) + QStringLiteral("/a.bin");
        Outcome outcome;
        put(client, file, key, outcome);
        ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 60000));
        ASSERT_TRUE(outcome.stored) << outcome.error->description.toStdString();
        EXPECT_EQ(outcome.progressed, c.bytes->size());
        EXPECT_EQ(rgw->objectDigest(bucket, key), test::digestOf(*c.bytes));
        EXPECT_EQ(client.credentialRuns(), 2);
        const QList<test::S3FaultProxy::Request> sent = proxy.requests("PUT", c.target);
        ASSERT_EQ(sent.size(), 2);
        EXPECT_FALSE(sent[0].forwarded);
        EXPECT_TRUE(sent[1].forwarded);
        EXPECT_FALSE(sent[1].header("x-amz-security-token").isEmpty());
        EXPECT_NE(sent[0].header("x-amz-security-token"), sent[1].header("x-amz-security-token"));
    }
}

} // namespace
} // namespace qv::storage
