#include "net/CurlHttpClient.h"
#include "support/LoopbackHttpServer.h"
#include "support/RgwServer.h"
#include "support/S3FaultProxy.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"
#include "upload/storage/ContentTypes.h"
#include "upload/storage/S3Client.h"
#include "upload/storage/SignatureV2.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace qv::storage {
namespace {

using test::LoopbackHttpServer;
using test::randomBytes;
using test::S3Server;
using test::S3ServerTest;

const QString kThumbKey = QStringLiteral("users/u1/meetings/m7/files/F/Team Photo_thumb.png");

using RecordedAnswerFor = test::RecordedAnswer;

test::RecordedAnswer ok(const QByteArray& body)
{
    return {200, body, false};
}

S3Config awsConfig()
{
    S3Config config;
    config.credentials = {QStringLiteral("AKIAIOSFODNN7EXAMPLE"),
        Secret(QStringLiteral("wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"))};
    return config;
}

// The example configuration aimed at a server on loopback: plain HTTP, path addressing.
S3Config loopbackConfig(const LoopbackHttpServer& server)
{
    S3Config config = awsConfig();
    config.endpoint = server.hostAndPort();
    config.secure = false;
    config.addressing = Addressing::Path;
    return config;
}

QByteArray headerValue(const HttpRequest& request, const char* name)
{
    for (const auto& [key, value] : request.headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

bool hasHeader(const HttpRequest& request, const char* name)
{
    return std::any_of(request.headers.begin(), request.headers.end(),
        [&](const auto& header) { return header.first.compare(name, Qt::CaseInsensitive) == 0; });
}

TEST(S3ClientRules, KeysBecomePathsWithPlusForSpaceAndEscapedUrls)
{
    S3Config path = awsConfig();
    path.addressing = Addressing::Path;
    path.secure = false;
    path.endpoint = QStringLiteral("127.0.0.1:4568");
    struct Case
    {
        QString key;
        const char* path;
        const char* virtualUrl;
        const char* pathUrl;
    };
    const Case cases[] = {
        {kThumbKey, "/users/u1/meetings/m7/files/F/Team+Photo_thumb.png",
            "https://quorvandel.s3.amazonaws.com/users/u1/meetings/m7/files/F/Team+Photo_thumb.png",
            "http://127.0.0.1:4568/quorvandel/users/u1/meetings/m7/files/F/Team+Photo_thumb.png"},
        {QStringLiteral("a/100% sure?#1.txt"), "/a/100%+sure?#1.txt",
            "https://quorvandel.s3.amazonaws.com/a/100%25+sure%3F%231.txt",
            "http://127.0.0.1:4568/quorvandel/a/100%25+sure%3F%231.txt"},
        {QStringLiteral("u/Grüße (1).png"), "/u/Grüße+(1).png",
            "https://quorvandel.s3.amazonaws.com/u/Gr%C3%BC%C3%9Fe+(1).png",
            "http://127.0.0.1:4568/quorvandel/u/Gr%C3%BC%C3%9Fe+(1).png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key.toStdString());
        EXPECT_EQ(objectPath(c.key), QString::fromUtf8(c.path));
        EXPECT_EQ(objectUrl(awsConfig(), c.key).toEncoded(), c.virtualUrl);
        EXPECT_EQ(objectUrl(path, c.key).toEncoded(), c.pathUrl);
    }
}

TEST(S3ClientRules, FailureDescriptionsUseTheLowerCaseReasonPhrase)
{
    const std::pair<int, const char*> cases[] = {
        {403, "Request failed: forbidden (403)"},
        {404, "Request failed: not found (404)"},
        {500, "Request failed: internal server error (500)"},
        {503, "Request failed: service unavailable (503)"},
        {304, "Request failed: not modified (304)"},
        {599, "Request failed: server error (599)"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(requestFailedDescription(status), QString::fromUtf8(text));
    }
}

// What a refusal carries besides its description, and which refusals sending
// the same request again will not change by itself.
TEST(S3ClientRules, RefusalsThatLastAreToldFromThoseThatPass)
{
    const auto answer = [](int status, const char* code = nullptr) {
        HttpResponse response;
        response.status = status;
        if (code) {
            response.body = QByteArray("<?xml version=\"1.0\"?><Error><Code>") + code
                + "</Code><Message>no</Message></Error>";
        }
        return response;
    };
    HttpResponse timedOut;
    timedOut.transportFailed = true;
    timedOut.errorCode = HttpErrorCode::kTimedOut;
    HttpResponse notSent;
    notSent.transportFailed = true;
    notSent.errorCode = HttpErrorCode::kUserAuthenticationRequired;
    HttpResponse longCode = answer(403);
    longCode.body = "<Error><Code>" + QByteArray(65, 'X') + "</Code></Error>";
    const struct
    {
        const char* name;
        HttpResponse response;
        const char* serviceCode;
        bool lasting;
    } cases[] = {
        {"forbidden", answer(403, "SignatureDoesNotMatch"), "SignatureDoesNotMatch", true},
        {"forbidden without a body", answer(403), "", true},
        {"bad request", answer(400, "InvalidArgument"), "InvalidArgument", true},
        {"a slow sender's bad request", answer(400, "RequestTimeout"), "RequestTimeout", false},
        {"no such bucket", answer(404, "NoSuchBucket"), "NoSuchBucket", true},
        {"not found without a body", answer(404), "", true},
        {"an upload the service dropped", answer(404, "NoSuchUpload"), "NoSuchUpload", false},
        {"the gateway's dropped upload", answer(404, "NoSuchKey"), "NoSuchKey", false},
        {"server error", answer(500, "InternalError"), "InternalError", false},
        {"slow down", answer(503, "SlowDown"), "SlowDown", false},
        {"too many requests", answer(429), "", false},
        {"a code longer than any of the service's", longCode, "", true},
        {"a time-out", timedOut, "", false},
        {"not sent for want of the secret", notSent, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result<void> outcome = S3Client::outcomeOf(c.response);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().status, c.response.status);
        EXPECT_EQ(outcome.error().serviceCode, QLatin1String(c.serviceCode));
        EXPECT_EQ(isLastingRefusal(outcome.error()), c.lasting);
    }
    // A failure of this machine's own is never one.
    EXPECT_FALSE(isLastingRefusal(Error {HttpErrorCode::kFileNoPermission, QStringLiteral("no")}));
}

TEST(S3ClientRules, RequestsCarryTheAclAndTheSignatureOfTheirPathOnly)
{
    test::ManualClock clock(QDateTime(QDate(2019, 3, 5), QTime(14, 7, 9), QTimeZone::utc()));
    CurlHttpClient http;
    S3Config pathStyle = awsConfig();
    pathStyle.addressing = Addressing::Path;
    const S3Client virtualClient(awsConfig(), http, clock);
    const S3Client pathClient(pathStyle, http, clock);

    const QByteArray expected
        = signV2({"PUT", {{"x-amz-acl", "public-read"}, {"Content-Type", "image/png"}}, "quorvandel",
                     "/users/u1/meetings/m7/files/F/Team+Photo_thumb.png", "Tue, 05 Mar 2019 14:07:09 GMT"},
            awsConfig().credentials)
              .authorization;
    for (const S3Client* client : {&virtualClient, &pathClient}) {
        const HttpRequest put = client->putObjectRequest(QStringLiteral("/tmp/photo.png"), kThumbKey);
        EXPECT_EQ(put.method, "PUT");
        EXPECT_EQ(put.bodyFile, QStringLiteral("/tmp/photo.png"));
        EXPECT_EQ(headerValue(put, "x-amz-acl"), "public-read");
        EXPECT_EQ(headerValue(put, "Date"), "Tue, 05 Mar 2019 14:07:09 GMT");
        EXPECT_EQ(headerValue(put, "Authorization"), expected) << "the type is signed";
        EXPECT_EQ(headerValue(put, "Content-Type"), "image/png");
        EXPECT_FALSE(hasHeader(put, "Content-MD5"));

        const HttpRequest remove = client->deleteObjectRequest(kThumbKey);
        EXPECT_EQ(remove.method, "DELETE");
        EXPECT_EQ(remove.url, put.url);
        EXPECT_EQ(headerValue(remove, "x-amz-acl"), "public-read");
        EXPECT_TRUE(remove.bodyFile.isEmpty());
        EXPECT_FALSE(hasHeader(remove, "Content-Type"));
    }

    // Without both halves of the key pair nothing is signed.
    S3Config anonymous = awsConfig();
    anonymous.credentials.secret = Secret();
    const HttpRequest unsigned_ = S3Client(anonymous, http, clock).putObjectRequest("/tmp/x", "x");
    EXPECT_FALSE(hasHeader(unsigned_, "Authorization"));
    EXPECT_FALSE(hasHeader(unsigned_, "Date"));
}

// An object's type comes from its key's extension by a fixed table; only the
// requests that make an object carry it.
TEST(S3ClientRules, ObjectsAreTypedByTheirKeysExtension)
{
    const std::pair<const char*, const char*> cases[] = {
        {"users/u1/meetings/m7/files/F/Team Photo_thumb.png", "image/png"},
        {"a/B.JPG", "image/jpeg"},
        {"a/b.jpeg", "image/jpeg"},
        {"a/Agenda (final).pdf", "application/pdf"},
        {"a/Slides.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"a/notes.tar.gz", "application/gzip"},
        {"a/minutes.qvx", "application/octet-stream"},
        {"a/README", "application/octet-stream"},
        {"a.d/README", "application/octet-stream"},
        {"a/.profile", "application/octet-stream"},
        {"a/trailing.", "application/octet-stream"},
        {"a/page.html", "application/octet-stream"},
        {"a/drawing.svg", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) {
        EXPECT_EQ(contentTypeForKey(QString::fromUtf8(key)), type) << key;
    }

    CurlHttpClient http;
    const S3Client client(awsConfig(), http, Clock::system());
    const QString key = QStringLiteral("a/Agenda.pdf");
    EXPECT_EQ(headerValue(client.signedRequest({"POST", key, "uploads"}), "Content-Type"), "application/pdf");
    for (const S3Client::RequestParts& parts : {S3Client::RequestParts("PUT", key, "partNumber=1&uploadId=x"),
             S3Client::RequestParts("POST", key, "uploadId=x"), S3Client::RequestParts("DELETE", key)}) {
        EXPECT_FALSE(hasHeader(client.signedRequest(parts), "Content-Type")) << parts.method.toStdString();
    }
}

// Over TLS a version 4 store streams its body unsigned; what is signed is the
// Host sent, the acl, the payload marker and the date.
TEST(S3ClientRules, VersionFourRequestsOverTlsSignTheirHeadersAndNotTheStreamedBody)
{
    test::ManualClock clock(QDateTime(QDate(2026, 12, 18), QTime(9, 30, 5), QTimeZone::utc()));
    CurlHttpClient http;
    S3Config config = awsConfig();
    config.signature = SignatureVersion::V4;
    config.region = QStringLiteral("eu-central-1");
    config.endpoint = QStringLiteral("s3.eu-central-1.amazonaws.com");
    const S3Client client(config, http, clock);
    const HttpRequest put = client.putObjectRequest(QStringLiteral("/tmp/photo.png"), kThumbKey);
    EXPECT_EQ(put.url.toEncoded(),
        "https://quorvandel.s3.eu-central-1.amazonaws.com/users/u1/meetings/m7/files/F/"
        "Team%2BPhoto_thumb.png");
    EXPECT_EQ(headerValue(put, "Host"), "quorvandel.s3.eu-central-1.amazonaws.com");
    EXPECT_EQ(headerValue(put, "x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
    EXPECT_EQ(headerValue(put, "x-amz-date"), "20261218T093005Z");
    EXPECT_EQ(headerValue(put, "x-amz-acl"), "public-read");
    EXPECT_TRUE(headerValue(put, "Authorization")
                    .startsWith("AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20261218/eu-central-1/s3/"
                                "aws4_request,SignedHeaders=content-type;host;x-amz-acl;x-amz-content-sha256;"
                                "x-amz-date,Signature="));
    EXPECT_FALSE(hasHeader(put, "Date"));
    EXPECT_EQ(headerValue(put, "Content-Type"), "image/png");
    EXPECT_FALSE(client.wantsBodyFileHash());
    config.secure = false;
    EXPECT_TRUE(S3Client(config, http, clock).wantsBodyFileHash());

    S3Config anonymous = config;
    anonymous.credentials.secret = Secret();
    EXPECT_FALSE(hasHeader(S3Client(anonymous, http, clock).deleteObjectRequest("x"), "Authorization"));
}

TEST(S3ClientRules, ConfigurationComesFromTheSettings)
{
    QTemporaryDir dir;
    const QString secretFile = test::writeFile(dir.filePath(QStringLiteral("secret")), "from-a-file\n");
    Settings settings;
    settings.set(QStringLiteral("s3.access_key_id"), QStringLiteral("AKIDEXAMPLE"));
    settings.set(QStringLiteral("s3.secret_access_key_file"), secretFile);
    settings.set(QStringLiteral("s3.endpoint"), QStringLiteral("storage.example.test:9000"));
    settings.set(QStringLiteral("s3.secure"), QStringLiteral("false"));
    settings.set(QStringLiteral("s3.addressing"), QStringLiteral("path"));
    settings.set(QStringLiteral("s3.ca_file"), QStringLiteral("/etc/private-ca.pem"));

    const S3Config config = S3Config::fromSettings(settings);
    EXPECT_EQ(config.credentials.accessKeyId, QStringLiteral("AKIDEXAMPLE"));
    EXPECT_EQ(config.credentials.secret.reveal(), QStringLiteral("from-a-file"));
    EXPECT_EQ(config.bucket, QStringLiteral("quorvandel"));
    EXPECT_EQ(objectUrl(config, QStringLiteral("k")).toString(),
        QStringLiteral("http://storage.example.test:9000/quorvandel/k"));
    EXPECT_EQ(config.caFile, QStringLiteral("/etc/private-ca.pem"));

    EXPECT_EQ(config.signature, SignatureVersion::V2);
    settings.set(QStringLiteral("s3.signature"), QStringLiteral("v4"));
    settings.set(QStringLiteral("s3.region"), QStringLiteral("eu-central-1"));
    settings.set(QStringLiteral("s3.multipart_threshold"), QStringLiteral("100MiB"));
    settings.set(QStringLiteral("s3.part_size"), QStringLiteral("1MiB"));
    const S3Config v4 = S3Config::fromSettings(settings);
    EXPECT_EQ(v4.signature, SignatureVersion::V4);
    EXPECT_EQ(v4.region, QStringLiteral("eu-central-1"));
    EXPECT_EQ(v4.multipartThreshold, 100 << 20);
    EXPECT_EQ(v4.partSize, 5 << 20); // the service's minimum

    // The parts in flight, and the connections that carry them (those of
    // every request the uploads may have in flight at once, 8 at least).
    struct Connections
    {
        const char* parts;
        const char* items;
        int partsInFlight;
        int hostConnections;
    };
    const Connections connections[] = {
        {"8", "1", 8, 8}, {"3", "1", 3, 8}, {"16", "1", 16, 16}, {"8", "4", 8, 32}, {"1", "16", 1, 32},
        {"0", "0", 8, 32}, // out of bounds: the defaults, 4 items of 8 parts
    };
    for (const Connections& c : connections) {
        SCOPED_TRACE(std::string(c.parts) + " parts, " + c.items + " items");
        settings.set(QStringLiteral("s3.parts_in_flight"), QLatin1String(c.parts));
        settings.set(QStringLiteral("s3.items_in_flight"), QLatin1String(c.items));
        EXPECT_EQ(S3Config::fromSettings(settings).partConcurrency, c.partsInFlight);
        EXPECT_EQ(httpHostConnections(settings), c.hostConnections);
    }

    const S3Config defaults = S3Config::fromSettings(Settings());
    EXPECT_EQ(defaults.signature, SignatureVersion::V2);
    EXPECT_EQ(defaults.region, QStringLiteral("us-east-1"));
    EXPECT_EQ(defaults.multipartThreshold, 64 << 20);
    EXPECT_EQ(defaults.partSize, 16 << 20);
    EXPECT_EQ(defaults.partConcurrency, 8);
    EXPECT_EQ(objectUrl(defaults, QStringLiteral("k")).toString(),
        QStringLiteral("https://quorvandel.s3.amazonaws.com/k"));
}

// What reached the wire: the raw request as a local server recorded it.
TEST(S3ClientWire, StoreRequestSendsTheFileWithItsTypeAndNoMd5OrExpect)
{
    QTemporaryDir dir;
    const QByteArray bytes = randomBytes(70000);
    const QString file = test::writeFile(dir.filePath(QStringLiteral("photo.png")), bytes);
    LoopbackHttpServer server;
    CurlHttpClient http;
    S3Config config = loopbackConfig(server);
    S3Client client(config, http, Clock::system());

    std::optional<QUrl> storedAt;
    client.putObjectFromFile(
        file, kThumbKey, [&](const HttpResponse& response) { storedAt = response.url; },
        [&](const Error& error) { ADD_FAILURE() << error.description.toStdString(); });
    ASSERT_TRUE(test::waitFor([&] { return storedAt.has_value(); }));

    const QByteArray head = server.requests().value(0).head;
    EXPECT_TRUE(
        head.startsWith("PUT /quorvandel/users/u1/meetings/m7/files/F/Team+Photo_thumb.png HTTP/1.1\r\n"))
        << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nx-amz-acl: public-read\r\n"));
    EXPECT_TRUE(head.contains("\r\nAuthorization: AWS AKIAIOSFODNN7EXAMPLE:"));
    EXPECT_TRUE(head.contains("\r\nDate: "));
    EXPECT_TRUE(head.contains("\r\nContent-Length: 70000\r\n"));
    EXPECT_EQ(head.toLower().count("\ncontent-type:"), 1) << head.toStdString();
    EXPECT_TRUE(head.contains("\r\nContent-Type: image/png\r\n"));
    for (const char* absent : {"\nexpect:", "\ncontent-md5:"}) {
        EXPECT_FALSE(head.toLower().contains(absent)) << absent;
    }
    EXPECT_TRUE(server.requests().value(0).body == bytes);
    EXPECT_EQ(*storedAt, objectUrl(config, kThumbKey));
}

TEST(S3ClientWire, ServerErrorsAndUnreadableFilesReachTheFailureHandler)
{
    QTemporaryDir dir;
    LoopbackHttpServer failing;
    failing.answerAllRaw(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    CurlHttpClient http;
    S3Config config = awsConfig();
    config.endpoint = failing.hostAndPort();
    config.secure = false;
    config.addressing = Addressing::Path;
    S3Client client(config, http, Clock::system());

    std::optional<Error> error;
    const auto onSuccess = [](const HttpResponse&) { ADD_FAILURE() << "stored"; };
    client.putObjectFromFile(test::writeFile(dir.filePath(QStringLiteral("a")), "abc"), QStringLiteral("a"),
        onSuccess, [&](const Error& e) { error = e; });
    ASSERT_TRUE(test::waitFor([&] { return error.has_value(); }));
    EXPECT_EQ(error->code, -1011);
    EXPECT_EQ(error->description, QStringLiteral("Request failed: internal server error (500)"));

    // A file that is not there fails without a request, and after the call returned.
    error.reset();
    bool returned = false;
    client.putObjectFromFile(
        dir.filePath(QStringLiteral("gone.png")), QStringLiteral("b"), onSuccess, [&](const Error& e) {
            EXPECT_TRUE(returned);
            error = e;
        });
    returned = true;
    ASSERT_TRUE(test::waitFor([&] { return error.has_value(); }));
    EXPECT_EQ(error->code, HttpErrorCode::kFileNoSuchFile);
    EXPECT_TRUE(error->description.contains(QStringLiteral("gone.png")));
    EXPECT_EQ(failing.connections(), 1);

    // Nobody listening.
    error.reset();
    config.endpoint = QStringLiteral("127.0.0.1:%1").arg(test::freeLoopbackPort());
    S3Client unreachable(config, http, Clock::system());
    unreachable.deleteObject(QStringLiteral("a"), onSuccess, [&](const Error& e) { error = e; });
    ASSERT_TRUE(test::waitFor([&] { return error.has_value(); }));
    EXPECT_EQ(error->code, HttpErrorCode::kCannotConnectToHost);
    EXPECT_FALSE(error->description.isEmpty());
}

// Listings are outside input: pages that go on for ever end at the bound,
// markers that do not go forward end the listing, and an answer too large
// or of another kind fails. Only a local server can answer so.
TEST(S3ClientWire, HostileListingsOfUploadsEndWithinTheirBounds)
{
    // Keys in the service's order: p/k00, p/k01, ...
    const auto key = [](int n) { return "p/k" + QByteArray::number(n).rightJustified(2, '0'); };
    const auto page = [&](int n, bool truncated, const QByteArray& nextKey) {
        QByteArray body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListMultipartUploadsResult>";
        body += "<Upload><Key>" + key(n) + "</Key><UploadId>id" + QByteArray::number(n)
            + "</UploadId></Upload>";
        body += "<IsTruncated>" + QByteArray(truncated ? "true" : "false") + "</IsTruncated>";
        body += "<NextKeyMarker>" + nextKey + "</NextKeyMarker><NextUploadIdMarker>id</NextUploadIdMarker>";
        return body + "</ListMultipartUploadsResult>";
    };
    struct Case
    {
        const char* name;
        std::function<RecordedAnswerFor(int index)> answer;
        int requests;
        std::optional<int> code; // the failure's, or none: a listing
        size_t uploads = 0;
        bool complete = false;
    };
    const Case cases[] = {
        {"pages that never end", [&](int i) { return ok(page(i, true, key(i))); }, 20, std::nullopt, 20,
            false},
        {"a marker that does not move", [&](int i) { return ok(page(i, true, key(0))); }, 2, std::nullopt, 2,
            false},
        {"a last page", [&](int i) { return ok(page(i, i < 2, key(i))); }, 3, std::nullopt, 3, true},
        {"an answer over 1 MiB",
            [&](int) { return ok("<ListMultipartUploadsResult>" + QByteArray(1 << 20, ' ')); }, 1,
            HttpErrorCode::kDataLengthExceedsMaximum},
        {"an <Error> with 200", [&](int) { return ok("<Error><Code>InternalError</Code></Error>"); }, 1,
            HttpErrorCode::kCannotParseResponse},
        {"refused",
            [&](int) {
                return test::RecordedAnswer {403, "", false};
            },
            1, HttpErrorCode::kBadServerResponse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        server.setResponder([&](const test::RecordedRequest&, int index) { return c.answer(index); });
        CurlHttpClient http;
        S3Client client(loopbackConfig(server), http, Clock::system());
        std::optional<Result<MultipartUploadListing>> listing;
        client.listMultipartUploads(
            QStringLiteral("p/"), [&](const Result<MultipartUploadListing>& l) { listing = l; });
        ASSERT_TRUE(test::waitFor([&] { return listing.has_value(); }));
        EXPECT_EQ(server.count(), c.requests);
        EXPECT_TRUE(
            server.requests().value(0).path.startsWith("/quorvandel/?uploads&max-uploads=250&prefix=p%2F"))
            << server.requests().value(0).path.constData();
        if (c.code) {
            ASSERT_FALSE(*listing);
            EXPECT_EQ(listing->error().code, *c.code);
            continue;
        }
        ASSERT_TRUE(*listing) << listing->error().description.toStdString();
        EXPECT_EQ((*listing)->uploads.size(), c.uploads);
        EXPECT_EQ((*listing)->complete, c.complete);
        if (c.requests > 1) {
            EXPECT_TRUE(server.requests().value(1).path.contains("&key-marker=p%2Fk00&upload-id-marker=id"))
                << server.requests().value(1).path.constData();
        }
    }
}

// Against a real S3-compatible server.
class S3ClientServerTest : public S3ServerTest
{
protected:
    // Reads an object back through the HTTP client; status and body.
    std::pair<int, QByteArray> fetch(const QUrl& url) { return test::fetch(http, url); }

    QTemporaryDir dir;
    CurlHttpClient http;
};

TEST_F(S3ClientServerTest, StoresReadsBackAndDeletesAnObject)
{
    S3Client client(s_server->config(), http, Clock::system());
    const QByteArray bytes = randomBytes(3 << 20);
    const QString file = test::writeFile(dir.filePath(QStringLiteral("Team Photo.png")), bytes);

    struct Progress
    {
        qint64 step, sent, expected;
        bool mainThread;
    };
    std::vector<Progress> progress;
    std::optional<QUrl> storedAt;
    bool succeededOnMainThread = false;
    client.putObjectFromFile(
        file, kThumbKey,
        [&](const HttpResponse& response) {
            succeededOnMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            storedAt = response.url;
        },
        [&](const Error& error) { ADD_FAILURE() << error.description.toStdString(); },
        [&](qint64 step, qint64 sent, qint64 expected) {
            progress.push_back(
                {step, sent, expected, QThread::currentThread() == QCoreApplication::instance()->thread()});
        });
    ASSERT_TRUE(test::waitFor([&] { return storedAt.has_value(); }));

    EXPECT_TRUE(succeededOnMainThread);
    EXPECT_EQ(storedAt->toString(),
        QStringLiteral("http://%1/quorvandel/users/u1/meetings/m7/files/F/Team+Photo_thumb.png")
            .arg(s_server->endpoint()));
    ASSERT_FALSE(progress.empty());
    qint64 sum = 0;
    for (const Progress& p : progress) {
        sum += p.step;
        EXPECT_EQ(p.sent, sum);
        EXPECT_EQ(p.expected, bytes.size());
        EXPECT_TRUE(p.mainThread);
    }
    EXPECT_EQ(sum, bytes.size());

    // Stored under the key with "+": byte for byte there, and not under a space.
    const auto [status, body] = fetch(*storedAt);
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(body == bytes);
    QUrl withSpace = *storedAt;
    withSpace.setPath(withSpace.path().replace(QLatin1Char('+'), QLatin1Char(' ')));
    EXPECT_EQ(fetch(withSpace).first, 404);

    bool deleted = false;
    client.deleteObject(
        kThumbKey, [&](const HttpResponse&) { deleted = true; },
        [&](const Error& error) { ADD_FAILURE() << error.description.toStdString(); });
    ASSERT_TRUE(test::waitFor([&] { return deleted; }));
    EXPECT_EQ(fetch(*storedAt).first, 404);
}

TEST_F(S3ClientServerTest, AWrongSecretIsForbidden)
{
    S3Config config = s_server->config();
    config.credentials.secret = Secret(QStringLiteral("not-the-secret"));
    S3Client client(config, http, Clock::system());
    std::optional<Error> error;
    client.putObjectFromFile(
        test::writeFile(dir.filePath(QStringLiteral("a.txt")), "abc"), QStringLiteral("a.txt"),
        [](const HttpResponse&) { ADD_FAILURE() << "stored"; }, [&](const Error& e) { error = e; });
    ASSERT_TRUE(test::waitFor([&] { return error.has_value(); }));
    EXPECT_EQ(error->code, -1011);
    EXPECT_EQ(error->description, QStringLiteral("Request failed: forbidden (403)"));
}

TEST_F(S3ClientServerTest, TransfersGoOnWhileTheMainThreadIsBusy)
{
    S3Client client(s_server->config(), http, Clock::system());
    const QString key = QStringLiteral("busy/main thread.bin");
    bool done = false;
    client.putObjectFromFile(
        test::writeFile(dir.filePath(QStringLiteral("busy.bin")), randomBytes(1 << 20)), key,
        [&](const HttpResponse&) { done = true; }, [&](const Error&) { done = true; });

    // No event loop runs here; the object still lands on the server's disk.
    const QString stored = s_server->directory() + QStringLiteral("/quorvandel/busy/main+thread.bin");
    bool landed = false;
    for (int i = 0; i < 300 && !landed; ++i) {
        QThread::msleep(50);
        QDirIterator it(s_server->directory(), QDirIterator::Subdirectories);
        while (it.hasNext()) {
            if (it.next().startsWith(stored)) {
                landed = true;
            }
        }
    }
    EXPECT_TRUE(landed);
    EXPECT_FALSE(done); // handlers wait for the main thread
    EXPECT_TRUE(test::waitFor([&] { return done; }));
}

TEST_F(S3ClientServerTest, TwoStoresAreInFlightAtOnce)
{
    S3Client client(s_server->config(), http, Clock::system());
    const QString file = test::writeFile(dir.filePath(QStringLiteral("two.bin")), randomBytes(8 << 20));
    int finished = 0;
    bool bothStartedBeforeAnyEnded = false;
    std::set<int> started;
    for (int i = 0; i < 2; ++i) {
        client.putObjectFromFile(
            file, QStringLiteral("two/%1.bin").arg(i), [&](const HttpResponse&) { ++finished; },
            [&](const Error& error) { ADD_FAILURE() << error.description.toStdString(); },
            [&, i](qint64, qint64, qint64) {
                started.insert(i);
                if (started.size() == 2 && finished == 0) {
                    bothStartedBeforeAnyEnded = true;
                }
            });
    }
    ASSERT_TRUE(test::waitFor([&] { return finished == 2; }));
    EXPECT_TRUE(bothStartedBeforeAnyEnded);
}

// Against Ceph's RADOS Gateway, which checks every signature as the service does.
class RgwS3Client : public test::RgwTest
{
protected:
    QTemporaryDir dir;
    CurlHttpClient http;
};

// The probe for an object an earlier attempt may have stored: it finds the
// file when the gateway's size and ETag agree; stopped while its HEAD is out
// (the proxy holds the answer), it answers none and starts no hash of the
// file once the HEAD returns.
TEST_F(RgwS3Client, AStoredObjectProbeFindsTheFileAndStoppedDuringItsHeadFindsNone)
{
    const QString file = test::writeFile(dir.filePath(QStringLiteral("photo.png")), randomBytes(1 << 20));
    test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    S3Config config = rgw->config(bucket, SignatureVersion::V4, Addressing::Path);
    config.endpoint = proxy.endpoint();
    S3Client client(config, http, Clock::system());
    std::optional<HttpResponse> stored;
    client.putObjectFromFile(
        file, kThumbKey, [&](const HttpResponse& response) { stored = response; },
        [&](const Error& error) { ADD_FAILURE() << error.description.toStdString(); });
    ASSERT_TRUE(test::waitFor([&] { return stored.has_value(); }));
    proxy.delayAnswers("HEAD", "", 2, 1, 500);
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "stopped during the HEAD" : "left alone");
        const qsizetype heads = proxy.requests("HEAD", {}).size();
        std::optional<std::optional<HttpResponse>> found;
        const auto id = client.findStored(
            file, kThumbKey, [&](const std::optional<HttpResponse>& answer) { found = answer; });
        if (stopped) {
            ASSERT_TRUE(test::waitFor([&] { return proxy.requests("HEAD", {}).size() > heads; }));
            client.stop(id);
        }
        ASSERT_TRUE(test::waitFor([&] { return found.has_value(); }));
        EXPECT_EQ(found->has_value(), !stopped);
        EXPECT_EQ(proxy.requests("HEAD", {}).size(), heads + 1);
    }
}

// Keys with every character a URL path escapes or keeps, in both signature
// versions, both addressing styles, over HTTP and HTTPS (with the test CA):
// stored under the key (read back by botocore), readable without a signature
// (public-read) at the URL the success reports, then deleted.
TEST_F(RgwS3Client, AwkwardKeysAreStoredInEverySignatureAndAddressing)
{
    const QStringList names {
        QStringLiteral("100% sure_thumb.png"),
        QStringLiteral("Q&A #1 [draft]_thumb.png"),
        QStringLiteral("what? yes!.txt"),
        QStringLiteral("Grüße + Ciao (1).png"),
        QStringLiteral("a;b=c,d@e$f'g*h:i.txt"),
        QStringLiteral("{curly} ^caret `tick` |pipe| ~tilde \"quote\" <lt>.txt"),
        QStringLiteral("日本語 メモ.pdf"),
    };
    const QByteArray bytes = randomBytes(40000, 31);
    const QString file = test::writeFile(dir.filePath(QStringLiteral("object.bin")), bytes);
    struct Mode
    {
        const char* name;
        SignatureVersion signature;
        Addressing addressing;
        bool secure;
    };
    const Mode modes[] = {
        {"v2-path-http", SignatureVersion::V2, Addressing::Path, false},
        {"v2-virtual-http", SignatureVersion::V2, Addressing::VirtualHosted, false},
        {"v2-virtual-https", SignatureVersion::V2, Addressing::VirtualHosted, true},
        {"v4-path-http", SignatureVersion::V4, Addressing::Path, false},
        {"v4-virtual-https", SignatureVersion::V4, Addressing::VirtualHosted, true},
    };
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.name);
        const S3Config config = rgw->config(bucket, mode.signature, mode.addressing, mode.secure);
        S3Client client(config, http, Clock::system());
        QStringList keys;
        QStringList stored;
        for (const QString& name : names) {
            keys << QLatin1String(mode.name) + QStringLiteral("/users/u1/") + name;
            stored << objectPath(keys.last()).mid(1);
        }
        std::map<QString, QUrl> urls;
        int ended = 0;
        for (const QString& key : keys) {
            client.putObjectFromFile(
                file, key,
                [&, key](const HttpResponse& response) {
                    urls[key] = response.url;
                    ++ended;
                },
                [&, key](const Error& error) {
                    ADD_FAILURE() << key.toStdString() << ": " << error.description.toStdString();
                    ++ended;
                });
        }
        ASSERT_TRUE(test::waitFor([&] { return ended == keys.size(); }, 60000));
        EXPECT_EQ(rgw->objectDigests(bucket, stored), QStringList(keys.size(), test::digestOf(bytes)));
        for (const auto& [key, url] : urls) {
            const auto [status, body] = test::fetch(http, url, config.caFile);
            EXPECT_EQ(status, 200) << url.toEncoded().toStdString();
            EXPECT_TRUE(body == bytes) << url.toEncoded().toStdString();
        }

        ended = 0;
        for (const QString& key : keys) {
            client.deleteObject(
                key, [&](const HttpResponse&) { ++ended; },
                [&, key](const Error& error) {
                    ADD_FAILURE() << key.toStdString() << ": " << error.description.toStdString();
                    ++ended;
                });
        }
        ASSERT_TRUE(test::waitFor([&] { return ended == keys.size(); }, 60000));
        EXPECT_EQ(rgw->objectDigests(bucket, stored), QStringList(keys.size(), QStringLiteral("missing")));
    }
}

// The refusals for good are told from a failure that may pass (RetryBackoff.h).
TEST_F(RgwS3Client, AWrongSecretIsForbiddenAMissingBucketNotFoundAndAnUnknownCertificateRefused)
{
    const QString file = test::writeFile(dir.filePath(QStringLiteral("a.txt")), "abc");
    struct Case
    {
        const char* name;
        S3Config config;
    };
    S3Config v2 = rgw->config(bucket, SignatureVersion::V2, Addressing::Path);
    v2.credentials.secret = Secret(QStringLiteral("not-the-secret"));
    S3Config v4 = rgw->config(bucket, SignatureVersion::V4, Addressing::VirtualHosted, true);
    v4.credentials.secret = Secret(QStringLiteral("not-the-secret"));
    S3Config noCa = rgw->config(bucket, SignatureVersion::V4, Addressing::Path, true);
    noCa.caFile.clear();
    const S3Config missing
        = rgw->config(bucket + QStringLiteral("-gone"), SignatureVersion::V4, Addressing::Path);
    for (const auto& [name, config] : {Case {"v2", v2}, Case {"v4", v4}, Case {"https without the CA", noCa},
             Case {"no such bucket", missing}}) {
        SCOPED_TRACE(name);
        S3Client client(config, http, Clock::system());
        std::optional<Error> error;
        client.putObjectFromFile(
            file, QStringLiteral("refused.txt"), [](const HttpResponse&) { ADD_FAILURE() << "stored"; },
            [&](const Error& e) { error = e; });
        ASSERT_TRUE(test::waitFor([&] { return error.has_value(); }));
        if (config.secure && config.caFile.isEmpty()) {
            EXPECT_EQ(error->code, HttpErrorCode::kServerCertificateUntrusted)
                << error->description.toStdString();
            EXPECT_FALSE(isLastingRefusal(*error));
        } else if (config.bucket != bucket) {
            EXPECT_EQ(error->description, QStringLiteral("Request failed: not found (404)"));
            EXPECT_EQ(error->serviceCode, QStringLiteral("NoSuchBucket"));
            EXPECT_TRUE(isLastingRefusal(*error));
        } else {
            EXPECT_EQ(error->code, -1011);
            EXPECT_EQ(error->description, QStringLiteral("Request failed: forbidden (403)"));
            EXPECT_EQ(error->status, 403);
            EXPECT_TRUE(isLastingRefusal(*error));
        }
    }
    EXPECT_EQ(rgw->keys(bucket), QStringList());
}

// A file that changes while its single PUT goes out: the body is the file as
// it was opened (never more than its size then), and once the gateway has
// answered the file is found changed: the transfer fails as changed. The
// object is stored as sent, with the size at open, for the caller to
// replace by sending the file again.
TEST_F(RgwS3Client, AFileChangedWhileItsPutGoesOutFailsAsChanged)
{
    constexpr qint64 kSize = 2 << 20;
    const QByteArray original = randomBytes(kSize, 51);
    struct Case
    {
        const char* name;
        std::function<void(QFile&)> change;
    };
    const Case cases[] = {
        {"rewritten in place", [](QFile& f) { f.write(randomBytes(kSize, 52)); }},
        {"grown",
            [](QFile& f) {
                f.seek(kSize);
                f.write(randomBytes(300000, 53));
            }},
        {"shrunk", [](QFile& f) { f.resize(kSize / 2); }},
    };
    S3Config config = rgw->config(bucket, SignatureVersion::V2, Addressing::Path);
    config.maxRate = 1 << 20; // about two seconds
    S3Client client(config, http, Clock::system());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = test::writeFile(dir.filePath(QStringLiteral("notes.bin")), original);
        // An hour old, so that a write now gives it another modification time.
        {
            QFile aged(path);
            ASSERT_TRUE(aged.open(QIODevice::ReadWrite));
            ASSERT_TRUE(aged.setFileTime(
                QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
        }
        const QString key = QStringLiteral("changed/%1.bin")
                                .arg(QString::fromLatin1(c.name).section(QLatin1Char(' '), 0, 0));
        std::optional<HttpResponse> stored;
        std::optional<Error> error;
        qint64 expected = 0;
        bool changed = false;
        client.putObjectFromFile(
            path, key, [&](const HttpResponse& response) { stored = response; },
            [&](const Error& e) { error = e; },
            [&](qint64, qint64 sent, qint64 total) {
                expected = total;
                if (!changed && sent > 0) {
                    changed = true;
                    QFile file(path);
                    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
                    c.change(file);
                }
            });
        ASSERT_TRUE(test::waitFor([&] { return stored || error; }, 60000));
        ASSERT_TRUE(changed);
        ASSERT_TRUE(error) << "stored, " << stored->storedSize << " bytes";
        EXPECT_EQ(error->code, HttpErrorCode::kFileChanged) << error->description.toStdString();
        EXPECT_EQ(error->description, QStringLiteral("The file \"%1\" changed while it was sent").arg(path));
        EXPECT_EQ(expected, kSize);
        const QString digest = rgw->objectDigest(bucket, key);
        if (digest != QLatin1String("missing")) { // a body cut short by the shrink is not stored
            EXPECT_TRUE(digest.startsWith(QStringLiteral("%1 ").arg(kSize))) << digest.toStdString();
        }
    }
}

// HEAD gives an object's size and ETag, or none for a key with no object; a
// refused one is an error. In both signature versions.
TEST_F(RgwS3Client, HeadObjectGivesTheSizeAndETagOrMissing)
{
    const QByteArray bytes = randomBytes(70001, 54);
    const QString file = test::writeFile(dir.filePath(QStringLiteral("a.bin")), bytes);
    for (const SignatureVersion signature : {SignatureVersion::V2, SignatureVersion::V4}) {
        SCOPED_TRACE(signature == SignatureVersion::V2 ? "v2" : "v4");
        const S3Config config = rgw->config(bucket, signature, Addressing::Path);
        S3Client client(config, http, Clock::system());
        const QString key = QStringLiteral("head/Q&A #1 (%1).bin").arg(int(signature));
        std::optional<HttpResponse> stored;
        client.putObjectFromFile(
            file, key, [&](const HttpResponse& response) { stored = response; },
            [&](const Error& error) { ADD_FAILURE() << error.description.toStdString(); });
        ASSERT_TRUE(test::waitFor([&] { return stored.has_value(); }));
        EXPECT_EQ(stored->storedSize, bytes.size());

        const auto head = [&](S3Client& with, const QString& name) {
            std::optional<Result<std::optional<ObjectHead>>> answer;
            with.headObject(name, [&](const Result<std::optional<ObjectHead>>& h) { answer = h; });
            EXPECT_TRUE(test::waitFor([&] { return answer.has_value(); }));
            return answer.value_or(Error {});
        };
        const auto found = head(client, key);
        ASSERT_TRUE(found);
        ASSERT_TRUE(found->has_value());
        EXPECT_EQ((*found)->size, bytes.size());
        EXPECT_EQ((*found)->etag, stored->header("ETag"));
        EXPECT_EQ(
            (*found)->etag, '"' + QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() + '"');

        const auto missing = head(client, QStringLiteral("head/nothing here"));
        ASSERT_TRUE(missing);
        EXPECT_FALSE(missing->has_value());

        S3Config wrong = config;
        wrong.credentials.secret = Secret(QStringLiteral("not-the-secret"));
        S3Client refused(wrong, http, Clock::system());
        const auto forbidden = head(refused, key);
        ASSERT_FALSE(forbidden);
        EXPECT_EQ(forbidden.error().code, HttpErrorCode::kBadServerResponse);
    }
}

// The uploads in progress under a prefix, with keys a URL escapes, as an
// independent client lists them; none of another prefix.
TEST_F(RgwS3Client, ListMultipartUploadsGivesTheUploadsInProgressUnderAPrefix)
{
    S3Client maker(rgw->config(bucket, SignatureVersion::V2, Addressing::Path), http, Clock::system());
    const QStringList keys {QStringLiteral("users/u1/a b.mov"), QStringLiteral("users/u1/100% sure?.mov"),
        QStringLiteral("users/u1/Grüße.mov"), QStringLiteral("users/u1/a b.mov"),
        QStringLiteral("users/u2/other.mov")};
    for (const QString& key : keys) {
        std::optional<HttpResponse> created;
        http.send(maker.signedRequest(S3Client::RequestParts("POST", key, "uploads")),
            [&](const HttpResponse& response) { created = response; });
        ASSERT_TRUE(test::waitFor([&] { return created.has_value(); }));
        ASSERT_EQ(created->status, 200) << created->body.constData();
    }
    QStringList expected;
    for (const QString& upload : rgw->uploads(bucket, QStringLiteral("users/u1/"))) {
        expected << upload;
    }
    ASSERT_EQ(expected.size(), 4);
    expected.sort();
    for (const SignatureVersion signature : {SignatureVersion::V2, SignatureVersion::V4}) {
        SCOPED_TRACE(signature == SignatureVersion::V2 ? "v2" : "v4");
        S3Client client(rgw->config(bucket, signature, Addressing::Path), http, Clock::system());
        std::optional<Result<MultipartUploadListing>> listing;
        client.listMultipartUploads(
            QStringLiteral("users/u1/"), [&](const Result<MultipartUploadListing>& l) { listing = l; });
        ASSERT_TRUE(test::waitFor([&] { return listing.has_value(); }));
        ASSERT_TRUE(*listing) << listing->error().description.toStdString();
        EXPECT_TRUE((*listing)->complete);
        QStringList listed;
        for (const OpenMultipartUpload& upload : (*listing)->uploads) {
            listed << objectPath(upload.key).mid(1) + QLatin1Char(' ') + upload.uploadId;
        }
        listed.sort();
        EXPECT_EQ(listed, expected);
    }
    for (const QString& upload : rgw->uploads(bucket)) {
        bool ended = false;
        maker.abortMultipartUpload(upload.section(QLatin1Char(' '), 0, -2),
            upload.section(QLatin1Char(' '), -1), [&](bool) { ended = true; });
        ASSERT_TRUE(test::waitFor([&] { return ended; }));
    }
}

} // namespace
} // namespace qv::storage
