#include "support/TestSupport.h"
#include "upload/ExampleCredentials.h"
#include "upload/storage/SignatureV4.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTimeZone>

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::storage;

namespace {

// The example time and scope of the service's Signature Version 4 documentation.
const QDateTime kExampleTime(QDate(2013, 5, 24), QTime(0, 0), QTimeZone::utc());
const V4Scope kExampleScope {QStringLiteral("us-east-1")};

struct Example
{
    const char* name;
    V4Request request;
    const char* signedHeaders;
    const char* signature;
};

} // namespace

TEST(SignatureV4, MatchesThePublishedExamples)
{
    const QByteArray welcomeHash = sha256Hex("Welcome to Amazon S3.");
    ASSERT_EQ(welcomeHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    const Example examples[] = {
        {"GET object with a range",
            {"GET", "/test.txt", "",
                {{"Host", "examplebucket.s3.amazonaws.com"}, {"Range", "bytes=0-9"},
                    {"x-amz-content-sha256", kEmptyPayloadSha256}, {"x-amz-date", "20130524T000000Z"}},
                kEmptyPayloadSha256},
            "host;range;x-amz-content-sha256;x-amz-date",
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"PUT object",
            {"PUT", encodePath(QStringLiteral("/test$file.text")), "",
                {{"Host", "examplebucket.s3.amazonaws.com"}, {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                    {"x-amz-date", "20130524T000000Z"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                    {"x-amz-content-sha256", welcomeHash}},
                welcomeHash},
            "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"GET bucket lifecycle",
            {"GET", "/", "lifecycle",
                {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
                    {"x-amz-content-sha256", kEmptyPayloadSha256}},
                kEmptyPayloadSha256},
            "host;x-amz-content-sha256;x-amz-date",
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"GET bucket list",
            {"GET", "/", "max-keys=2&prefix=J",
                {{"Host", "examplebucket.s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
                    {"x-amz-content-sha256", kEmptyPayloadSha256}},
                kEmptyPayloadSha256},
            "host;x-amz-content-sha256;x-amz-date",
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
        {"PUT in chunks (seed signature)",
            {"PUT", "/examplebucket/chunkObject.txt", "",
                {{"Host", "s3.amazonaws.com"}, {"x-amz-date", "20130524T000000Z"},
                    {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                    {"x-amz-content-sha256", "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
                    {"Content-Encoding", "aws-chunked"}, {"x-amz-decoded-content-length", "66560"},
                    {"Content-Length", "66824"}},
                "STREAMING-AWS4-HMAC-SHA256-PAYLOAD"},
            "content-encoding;content-length;host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-"
            "length;"
            "x-amz-storage-class",
            "4f232c4386841ef735655705268965c44a0e4690baa4adea153f7db9fa80a0a9"},
    };
    for (const Example& example : examples) {
        const V4Signature signature
            = signV4(example.request, kExampleCredentials, kExampleScope, kExampleTime);
        EXPECT_EQ(signature.signature, QByteArray(example.signature))
            << example.name << "\n"
            << signature.canonicalRequest.constData();
        EXPECT_EQ(signature.authorization,
            QByteArray("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
                       "SignedHeaders=")
                + example.signedHeaders + ",Signature=" + example.signature)
            << example.name;
        EXPECT_EQ(signature.amzDate, "20130524T000000Z");
    }
}

TEST(SignatureV4, PathsAreEncodedOnceAndTheSameTextIsSigned)
{
    const struct
    {
        const char* key;
        const char* encoded;
    } cases[] = {
        {"/bucket/users/u1/meetings/m1/files/F/Team+Photo_thumb.png",
            "/bucket/users/u1/meetings/m1/files/F/Team%2BPhoto_thumb.png"},
        {"/a b/c~d_e.f-g", "/a%20b/c~d_e.f-g"},
        {"/Œuvre/été.png", "/%C5%92uvre/%C3%A9t%C3%A9.png"},
        {"/x?y#z&=", "/x%3Fy%23z%26%3D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodePath(QString::fromUtf8(c.key)), QByteArray(c.encoded)) << c.key;
    }
    const V4Request request {
        "PUT", encodePath(QStringLiteral("/b/a b")), "", {{"host", "h"}}, kUnsignedPayload};
    const V4Signature signature = signV4(request, kExampleCredentials, kExampleScope, kExampleTime);
    EXPECT_TRUE(signature.canonicalRequest.startsWith("PUT\n/b/a%20b\n\nhost:h\n\nhost\nUNSIGNED-PAYLOAD"))
        << signature.canonicalRequest.constData();
}

TEST(SignatureV4, QueryAndHeadersAreCanonicalWhateverTheirOrder)
{
    const V4Request a {"POST", "/k", "uploadId=abc%2Bd&partNumber=2",
        {{"Host", "h"}, {"X-Amz-Date", "20130524T000000Z"}, {"x-amz-acl", "  public-read  "}}, "x"};
    const V4Request b {"POST", "/k", "partNumber=2&uploadId=abc%2bd",
        {{"x-amz-acl", "public-read"}, {"x-amz-date", "20130524T000000Z"}, {"host", "h"}}, "x"};
    const V4Signature sa = signV4(a, kExampleCredentials, kExampleScope, kExampleTime);
    EXPECT_EQ(sa.signature, signV4(b, kExampleCredentials, kExampleScope, kExampleTime).signature);
    EXPECT_TRUE(sa.canonicalRequest.contains("\npartNumber=2&uploadId=abc%2Bd\n"));
    // A value-less query name ("uploads") signs as "uploads=".
    const V4Request create {"POST", "/k", "uploads", {{"host", "h"}}, "x"};
    EXPECT_TRUE(signV4(create, kExampleCredentials, kExampleScope, kExampleTime)
                    .canonicalRequest.contains("\nuploads=\n"));
}

// botocore's signer (Debian's python3-botocore) signs the same table of
// requests; both must agree for keys with spaces, "+", unicode folders and
// both addressing styles.
TEST(SignatureV4, AgreesWithBotocore)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()
        || QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import botocore")}) != 0) {
        GTEST_SKIP() << "python3-botocore is not installed";
    }
    struct Case
    {
        QByteArray method;
        QByteArray host;
        QString path; // decoded; spaces already sent as "+"
        QByteArray query;
        QByteArray payloadHash;
    };
    const QString key = QStringLiteral("users/u1/meetings/m1/files/F/Team+Photo_thumb.png");
    const QList<Case> cases {
        {"PUT", "quorvandel.s3.amazonaws.com", QLatin1Char('/') + key, "", kUnsignedPayload},
        {"PUT", "s3.eu-central-1.amazonaws.com", QStringLiteral("/quorvandel/") + key, "", kUnsignedPayload},
        {"PUT", "127.0.0.1:4568", QStringLiteral("/quorvandel/users/u+1/Ünïcødé 文件/a+b.jpg"), "",
            sha256Hex("body")},
        {"DELETE", "quorvandel.s3.amazonaws.com", QStringLiteral("/users/u1/meetingLogos/L/highX.jpg"), "",
            kEmptyPayloadSha256},
        {"POST", "quorvandel.s3.amazonaws.com", QStringLiteral("/big file.mov"), "uploads",
            kEmptyPayloadSha256},
        {"PUT", "quorvandel.s3.amazonaws.com", QStringLiteral("/big file.mov"),
            "partNumber=3&uploadId=a%2Fb~c", kUnsignedPayload},
    };
    QJsonArray input;
    QList<V4Signature> ours;
    const QDateTime when(QDate(2026, 12, 18), QTime(9, 30, 5), QTimeZone::utc());
    const V4Scope scope {QStringLiteral("eu-central-1")};
    for (const Case& c : cases) {
        const QByteArray path = encodePath(c.path);
        const V4Request request {c.method, path, c.query,
            {{"Host", c.host}, {"x-amz-acl", "public-read"}, {"x-amz-content-sha256", c.payloadHash},
                {"x-amz-date", amzDate(when)}},
            c.payloadHash};
        ours << signV4(request, kExampleCredentials, scope, when);
        input.append(QJsonObject {{QStringLiteral("method"), QString::fromLatin1(c.method)},
            {QStringLiteral("url"),
                QStringLiteral("https://") + QString::fromLatin1(c.host) + QString::fromLatin1(path)
                    + (c.query.isEmpty() ? QString() : QStringLiteral("?") + QString::fromLatin1(c.query))},
            {QStringLiteral("host"), QString::fromLatin1(c.host)},
            {QStringLiteral("hash"), QString::fromLatin1(c.payloadHash)},
            {QStringLiteral("date"), QString::fromLatin1(amzDate(when))}});
    }
    const QString script = QStringLiteral(R"(
import json, sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
auth = S3SigV4Auth(Credentials('AKIAIOSFODNN7EXAMPLE', 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'), 's3', 'eu-central-1')
for case in json.load(sys.stdin):
    r = AWSRequest(method=case['method'], url=case['url'],
                   headers={'x-amz-acl': 'public-read', 'x-amz-content-sha256': case['hash'], 'X-Amz-Date': case['date']})
    r.headers['host'] = case['host']
    r.context['timestamp'] = case['date']
    print(auth.signature(auth.string_to_sign(r, auth.canonical_request(r)), r))
)");
    QProcess process;
    process.start(python, {QStringLiteral("-c"), script});
    process.write(QJsonDocument(input).toJson());
    process.closeWriteChannel();
    ASSERT_TRUE(process.waitForFinished(30000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
    const QList<QByteArray> theirs = process.readAllStandardOutput().trimmed().split('\n');
    ASSERT_EQ(theirs.size(), ours.size());
    for (qsizetype i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(ours[i].signature, theirs[i]) << ours[i].canonicalRequest.constData();
    }
}
