#include "net/CurlHttpClient.h"
#include "support/RgwServer.h"
#include "support/S3FaultProxy.h"
#include "support/S3Server.h"
#include "support/TestSupport.h"
#include "upload/storage/FileDigest.h"
#include "upload/storage/Multipart.h"
#include "upload/storage/S3Client.h"
#include "upload/storage/SignatureV2.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QSemaphore>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cstring>
#include <gtest/gtest.h>
#include <stdio.h>
#include <utility>

namespace qv::storage {
namespace {

using test::S3FaultProxy;
using test::S3Server;

TEST(MultipartRules, FilesAreCutIntoPartsWithinTheServiceLimits)
{
    struct Case
    {
        qint64 fileSize;
        qint64 partSize;
        size_t parts;
        qint64 firstLength;
        qint64 lastLength;
    };
    const Case cases[] = {
        {200 * kMiB, 16 * kMiB, 13, 16 * kMiB, 8 * kMiB},
        {64 * kMiB, 16 * kMiB, 4, 16 * kMiB, 16 * kMiB},
        {64 * kMiB + 1, 16 * kMiB, 5, 16 * kMiB, 1},
        // Below the 5 MiB minimum, parts are 5 MiB.
        {12 * kMiB, 1 * kMiB, 3, 5 * kMiB, 2 * kMiB},
        // 10,000 parts at most: the part size grows.
        {100000 * kMiB, 5 * kMiB, 10000, 10 * kMiB, 10 * kMiB},
        {6 * 1024 * kMiB, 16 * kMiB, 384, 16 * kMiB, 16 * kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        const std::vector<PartRange> parts = planParts(c.fileSize, c.partSize);
        ASSERT_EQ(parts.size(), c.parts);
        EXPECT_EQ(parts.front().length, c.firstLength);
        EXPECT_EQ(parts.back().length, c.lastLength);
        qint64 offset = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].number, int(i) + 1);
            EXPECT_EQ(parts[i].offset, offset);
            offset += parts[i].length;
        }
        EXPECT_EQ(offset, c.fileSize);
    }
    EXPECT_FALSE(usesMultipartUpload(64 * kMiB, 64 * kMiB));
    EXPECT_TRUE(usesMultipartUpload(64 * kMiB + 1, 64 * kMiB));
    // Above what one PUT may carry, whatever the threshold.
    EXPECT_TRUE(usesMultipartUpload(kMaxSinglePutSize + 1, std::numeric_limits<qint64>::max()));
}

TEST(MultipartRules, DocumentsOfTheMultipartRequests)
{
    EXPECT_EQ(uploadIdFromResult(R"(<?xml version="1.0" encoding="UTF-8"?>
<InitiateMultipartUploadResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Bucket>quorvandel</Bucket><Key>big.mov</Key>
  <UploadId>VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA</UploadId>
</InitiateMultipartUploadResult>)"),
        QStringLiteral("VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA"));
    EXPECT_FALSE(uploadIdFromResult("<Error><Code>AccessDenied</Code></Error>"));
    EXPECT_FALSE(uploadIdFromResult("<InitiateMultipartUploadResult><UploadId></UploadId>"
                                    "</InitiateMultipartUploadResult>"));
    EXPECT_FALSE(uploadIdFromResult("not xml"));

    const std::optional<ServiceError> error = serviceErrorFromBody(R"(<?xml version="1.0" encoding="UTF-8"?>
<Error><Code>InternalError</Code><Message>We encountered an internal error. Please try again.</Message>
<RequestId>656c76696e6727732072657175657374</RequestId></Error>)");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, QStringLiteral("InternalError"));
    EXPECT_EQ(error->message, QStringLiteral("We encountered an internal error. Please try again."));
    EXPECT_FALSE(serviceErrorFromBody("<CompleteMultipartUploadResult><ETag>\"x\"</ETag>"
                                      "</CompleteMultipartUploadResult>"));
    EXPECT_FALSE(serviceErrorFromBody(""));

    // A page of ListParts: the usable parts, and the next page's marker while it is truncated.
    const std::optional<ListedParts> listed = listedPartsFromResult(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListPartsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Bucket>quorvandel</Bucket><Key>big.mov</Key><UploadId>2~x</UploadId>
  <PartNumberMarker>0</PartNumberMarker><NextPartNumberMarker>5</NextPartNumberMarker>
  <MaxParts>5</MaxParts><IsTruncated>true</IsTruncated>
  <Part><PartNumber>1</PartNumber><ETag>&quot;a54357aff0632cce46d942af68356b38&quot;</ETag><Size>5242880</Size></Part>
  <Part><PartNumber>2</PartNumber><LastModified>2026-12-18T10:00:00.000Z</LastModified><ETag>"b1"</ETag><Size>5242880</Size></Part>
  <Part><PartNumber>0</PartNumber><ETag>"c"</ETag><Size>1</Size></Part>
  <Part><PartNumber>10001</PartNumber><ETag>"c"</ETag><Size>1</Size></Part>
  <Part><PartNumber>3</PartNumber><ETag>"a b"</ETag><Size>1</Size></Part>
  <Part><PartNumber>4</PartNumber><ETag>"d"</ETag><Size>-1</Size></Part>
  <Part><PartNumber>5</PartNumber><ETag>"e"</ETag></Part>
</ListPartsResult>)");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->parts,
        (std::vector<StoredPart> {
            {1, "\"a54357aff0632cce46d942af68356b38\"", 5242880}, {2, "\"b1\"", 5242880}}));
    EXPECT_EQ(listed->nextMarker, 5);
    EXPECT_EQ(listedPartsFromResult("<ListPartsResult><NextPartNumberMarker>9</NextPartNumberMarker>"
                                    "<IsTruncated>false</IsTruncated></ListPartsResult>")
                  ->nextMarker,
        std::nullopt);
    EXPECT_FALSE(listedPartsFromResult("<Error><Code>NoSuchUpload</Code></Error>"));
    EXPECT_FALSE(listedPartsFromResult("<ListPartsResult><Part><PartNumber>1</Part>"));
    EXPECT_FALSE(listedPartsFromResult("not xml"));

    // A page of ListMultipartUploads: the uploads of the prefix with usable
    // keys and ids, and the markers of the next page while it is truncated.
    const std::optional<ListedUploads> uploads
        = listedUploadsFromResult(R"(<?xml version="1.0" encoding="UTF-8"?>
<ListMultipartUploadsResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Bucket>quorvandel</Bucket><KeyMarker></KeyMarker><Prefix>users/u1/</Prefix>
  <NextKeyMarker>users/u1/z.mov</NextKeyMarker><NextUploadIdMarker>2~z</NextUploadIdMarker>
  <MaxUploads>1000</MaxUploads><IsTruncated>true</IsTruncated>
  <Upload><Key>users/u1/Q&amp;A #1.mov</Key><UploadId>2~a</UploadId><Initiator><ID>x</ID></Initiator></Upload>
  <Upload><Key>users/u2/other.mov</Key><UploadId>2~b</UploadId></Upload>
  <Upload><Key>users/u1/bad id.mov</Key><UploadId>2~ c</UploadId></Upload>
  <Upload><Key>users/u1/tab&#x9;in.mov</Key><UploadId>2~d</UploadId></Upload>
  <Upload><Key>users/u1/z.mov</Key><UploadId>2~z</UploadId></Upload>
</ListMultipartUploadsResult>)",
            QStringLiteral("users/u1/"));
    ASSERT_TRUE(uploads);
    EXPECT_EQ(uploads->uploads,
        (std::vector<OpenMultipartUpload> {{QStringLiteral("users/u1/Q&A #1.mov"), QStringLiteral("2~a")},
            {QStringLiteral("users/u1/z.mov"), QStringLiteral("2~z")}}));
    EXPECT_EQ(uploads->next, (OpenMultipartUpload {QStringLiteral("users/u1/z.mov"), QStringLiteral("2~z")}));
    EXPECT_EQ(listedUploadsFromResult("<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>"
                                      "<NextKeyMarker>a</NextKeyMarker></ListMultipartUploadsResult>",
                  {})
                  ->next,
        std::nullopt);
    EXPECT_FALSE(listedUploadsFromResult("<ListPartsResult/>", {}));
    EXPECT_FALSE(listedUploadsFromResult("<ListMultipartUploadsResult><Upload>", {}));

    // The ETag of an object completed from parts: the MD5 of the parts' MD5s and their count.
    EXPECT_EQ(
        multipartObjectETag({"\"a54357aff0632cce46d942af68356b38\"", "0c78aef83f66abc1fa1e8477f296d394"}),
        '"'
            + QCryptographicHash::hash(QByteArray::fromHex("a54357aff0632cce46d942af68356b38"
                                                           "0c78aef83f66abc1fa1e8477f296d394"),
                QCryptographicHash::Md5)
                  .toHex()
            + "-2\"");
    EXPECT_EQ(multipartObjectETag({"\"not-an-md5\""}), QByteArray());

    EXPECT_EQ(completeMultipartUploadBody(
                  {"\"a54357aff0632cce46d942af68356b38\"", "\"0c78aef83f66abc1fa1e8477f296d394\""}),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CompleteMultipartUpload "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part><PartNumber>1</PartNumber>"
        "<ETag>&quot;a54357aff0632cce46d942af68356b38&quot;</ETag></Part><Part><PartNumber>2</PartNumber>"
        "<ETag>&quot;0c78aef83f66abc1fa1e8477f296d394&quot;</ETag></Part></CompleteMultipartUpload>\n");
}

// The service's answers never carry a document type, so one that does (with
// entities of its own, the way an entity bomb comes), one that is not UTF-8
// and one over 1 MiB read as no answer, whichever document is expected; the
// same documents without it still read.
TEST(MultipartRules, AnswersWithADocumentTypeOrOverTheirBoundAreNoAnswer)
{
    const auto readEach = [](const QByteArray& prolog, const QByteArray& text) {
        return QList<bool> {
            uploadIdFromResult(prolog + "<InitiateMultipartUploadResult><UploadId>" + text
                + "</UploadId></InitiateMultipartUploadResult>")
                .has_value(),
            serviceErrorFromBody(prolog + "<Error><Code>" + text + "</Code></Error>").has_value(),
            listedPartsFromResult(prolog + "<ListPartsResult><Part><PartNumber>1</PartNumber><ETag>" + text
                + "</ETag><Size>5</Size></Part></ListPartsResult>")
                .has_value(),
            listedUploadsFromResult(prolog + "<ListMultipartUploadsResult><Upload><Key>p/" + text
                    + "</Key><UploadId>id</UploadId></Upload></ListMultipartUploadsResult>",
                QStringLiteral("p/"))
                .has_value(),
        };
    };
    const QList<bool> none {false, false, false, false};
    EXPECT_EQ(readEach("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", "id"), QList<bool>(4, true));
    // A thousand references to an entity of a thousand: small as sent, a megabyte as read.
    const QByteArray bomb = "<!DOCTYPE x [<!ENTITY e \"" + QByteArray(1000, 'a') + "\">]>";
    EXPECT_EQ(readEach(bomb, QByteArray("&e;").repeated(1000)), none);
    EXPECT_EQ(readEach("<!DOCTYPE x [<!ENTITY e \"id\">]>", "&e;"), none);
    EXPECT_EQ(readEach("<!DOCTYPE x SYSTEM \"file:///etc/passwd\">", "id"), none);
    EXPECT_EQ(readEach("<?xml version=\"1.0\"?>", "id" + QByteArray(kMaxServiceXmlBytes, ' ')), none);
    // The same in UTF-16, where no byte spells "<!DOCTYPE".
    const QString utf16 = QStringLiteral("\uFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>"
                                         "<!DOCTYPE x [<!ENTITY e \"id\">]><InitiateMultipartUploadResult>"
                                         "<UploadId>&e;</UploadId></InitiateMultipartUploadResult>");
    EXPECT_FALSE(
        uploadIdFromResult(QByteArray(reinterpret_cast<const char*>(utf16.utf16()), utf16.size() * 2)));
}

TEST(MultipartRules, VersionTwoSignsTheSubresourcesOfTheQuery)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", "/quorvandel/big+file.mov"},
        {"uploads", "/quorvandel/big+file.mov?uploads"},
        {"uploadId=a%2Fb~c&partNumber=3", "/quorvandel/big+file.mov?partNumber=3&uploadId=a/b~c"},
        {"uploadId=xyz", "/quorvandel/big+file.mov?uploadId=xyz"},
        // Parameters that are no subresource take no part.
        {"max-keys=2&prefix=J&acl", "/quorvandel/big+file.mov?acl"},
    };
    for (const auto& [query, resource] : cases) {
        EXPECT_EQ(
            canonicalResource(QStringLiteral("quorvandel"), QStringLiteral("/big+file.mov"), query), resource)
            << query;
    }
}

TEST(MultipartRules, FileDigestStreamsARegion)
{
    QTemporaryDir dir;
    QByteArray bytes(3 * kMiB + 17, Qt::Uninitialized);
    QRandomGenerator(3).fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
    const QString file = test::writeFile(dir.filePath(QStringLiteral("f")), bytes);
    const auto sha = [](const QByteArray& data) {
        return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
    };
    EXPECT_EQ(sha256HexOfFile(file, 0, -1), sha(bytes));
    EXPECT_EQ(sha256HexOfFile(file, kMiB + 5, 2 * kMiB), sha(bytes.mid(kMiB + 5, 2 * kMiB)));
    const auto beyondTheEnd = sha256HexOfFile(file, 3 * kMiB, kMiB);
    EXPECT_FALSE(beyondTheEnd);
    EXPECT_FALSE(beyondTheEnd.error().description.isEmpty());
    EXPECT_FALSE(sha256HexOfFile(dir.filePath(QStringLiteral("gone")), 0, -1));
}

QByteArray httpAnswer(const QByteArray& status, const QByteArray& body)
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: application/xml\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// A file of random bytes written in pieces; its SHA-256.
QByteArray writeRandomFile(const QString& path, qint64 size)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QByteArray piece(kMiB, Qt::Uninitialized);
    QRandomGenerator generator(11);
    for (qint64 left = size; left > 0; left -= piece.size()) {
        generator.fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
        const QByteArray chunk = piece.left(std::min<qint64>(left, piece.size()));
        file.write(chunk);
        hash.addData(chunk);
    }
    return hash.result().toHex();
}

// A large file quickly: one random MiB repeated, each copy stamped with its
// index, so that parts stored out of order or twice show.
void writeStampedFile(const QString& path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray piece(kMiB, Qt::Uninitialized);
    QRandomGenerator(5).fillRange(reinterpret_cast<quint32*>(piece.data()), piece.size() / 4);
    for (qint64 i = 0; i * kMiB < size; ++i) {
        std::memcpy(piece.data(), &i, sizeof i);
        ASSERT_EQ(file.write(piece.constData(), std::min<qint64>(kMiB, size - i * kMiB)),
            std::min<qint64>(kMiB, size - i * kMiB));
    }
}

bool sameContents(const QString& a, const QString& b)
{
    QFile first(a);
    QFile second(b);
    if (!first.open(QIODevice::ReadOnly) || !second.open(QIODevice::ReadOnly)
        || first.size() != second.size()) {
        return false;
    }
    while (!first.atEnd()) {
        if (first.read(kMiB) != second.read(kMiB)) {
            return false;
        }
    }
    return true;
}

// Checks each recorded request's Authorization with botocore's signers
// (S3SigV4Auth, HmacV1Auth) and the key pair: "" when all agree, else what differs.
QString verifyWithBotocore(const QList<S3FaultProxy::Request>& requests,
    const QString& accessKeyId = QLatin1String(S3Server::kAccessKeyId),
    const QString& secret = QLatin1String(S3Server::kSecret))
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty()
        || QProcess::execute(python, {QStringLiteral("-c"), QStringLiteral("import botocore")}) != 0) {
        return {}; // checked where botocore is installed (scripts/setup.sh installs it)
    }
    QJsonArray input;
    for (const S3FaultProxy::Request& request : requests) {
        QJsonArray headers;
        for (const auto& [name, value] : request.headers) {
            headers.append(QJsonArray {QString::fromLatin1(name), QString::fromLatin1(value)});
        }
        input.append(QJsonObject {{QStringLiteral("method"), QString::fromLatin1(request.method)},
            {QStringLiteral("target"), QString::fromLatin1(request.target)},
            {QStringLiteral("headers"), headers}});
    }
    const QString script = QStringLiteral(R"(
import json, sys
from urllib.parse import urlsplit
from botocore.auth import S3SigV4Auth, HmacV1Auth
from botocore.awsrequest import AWSRequest
from botocore.compat import HTTPHeaders
from botocore.credentials import Credentials
creds = Credentials(sys.argv[1], sys.argv[2])
for c in json.load(sys.stdin):
    h = {k.lower(): v for k, v in c['headers']}
    auth = h.get('authorization', '')
    if not auth:
        continue
    if auth.startswith('AWS4-HMAC-SHA256 '):
        parts = dict(p.split('=', 1) for p in auth[len('AWS4-HMAC-SHA256 '):].split(','))
        signed = parts['SignedHeaders'].split(';')
        r = AWSRequest(method=c['method'], url='http://' + h['host'] + c['target'],
                       headers={k: h[k] for k in signed if k != 'host'})
        r.headers['host'] = h['host']
        r.context['timestamp'] = h['x-amz-date']
        a = S3SigV4Auth(creds, 's3', parts['Credential'].split('/')[2])
        cr = a.canonical_request(r)
        ok = parts['Signature'] == a.signature(a.string_to_sign(r, cr), r)
    else:
        hh = HTTPHeaders()
        for k, v in h.items():
            hh[k] = v
        a = HmacV1Auth(creds)
        a._get_date = lambda: h['date']  # botocore signs its own clock's date
        split = urlsplit(c['target'])
        cr = a.canonical_string(c['method'], split, hh)
        ok = auth == 'AWS ' + sys.argv[1] + ':' + a.get_signature(c['method'], split, hh)
    print('ok' if ok else 'mismatch: ' + c['method'] + ' ' + c['target'] + ' | ' + cr.replace('\n', '|'))
)");
    QProcess process;
    process.start(python, {QStringLiteral("-c"), script, accessKeyId, secret});
    process.write(QJsonDocument(input).toJson());
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        return QString::fromLocal8Bit(process.readAllStandardError());
    }
    QStringList mismatches;
    for (const QByteArray& line : process.readAllStandardOutput().trimmed().split('\n')) {
        if (line != "ok") {
            mismatches << QString::fromUtf8(line);
        }
    }
    return mismatches.join(QLatin1Char('\n'));
}

class MultipartServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // s3rver signs "?uploads" as "?uploads=", unlike the service; version 2
        // signatures are checked with botocore's signer on the proxy's records instead.
        s_lenient = new S3Server;
        s_lenient->setAllowMismatchedSignatures(true);
        QString error;
        if (!s_lenient->start(&error)) {
            s_startError = error;
        }
    }
    static void TearDownTestSuite()
    {
        delete s_lenient;
        s_lenient = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_startError.isEmpty()) << s_startError.toStdString(); }

    S3Config config(SignatureVersion signature, const QString& endpoint) const
    {
        S3Config c = s_lenient->config();
        c.endpoint = endpoint;
        c.signature = signature;
        c.multipartThreshold = 5 * kMiB;
        c.partSize = 5 * kMiB;
        c.partRetryDelaysMs = {20, 50};
        return c;
    }

    // GET of the object's URL; the SHA-256 of what came back, or the status.
    QByteArray fetchSha256(const QUrl& url)
    {
        std::optional<HttpResponse> response;
        HttpRequest request;
        request.url = url;
        request.maxAnswerBytes = test::kTestObjectAnswerBytes;
        http.send(request, [&](const HttpResponse& answer) { response = answer; });
        EXPECT_TRUE(test::waitFor([&] { return response.has_value(); }, 60000));
        if (!response || response->status != 200) {
            return "status " + QByteArray::number(response ? response->status : 0);
        }
        return QCryptographicHash::hash(response->body, QCryptographicHash::Sha256).toHex();
    }

    struct Outcome
    {
        std::optional<QUrl> storedAt;
        std::optional<Error> error;
        qint64 progressSum = 0;
        qint64 lastSent = 0;
        qint64 expected = 0;
        bool monotonic = true;
        int calls = 0;
        bool done() const { return storedAt || error; }
    };
    HttpClient::TransferId put(S3Client& client, const QString& file, const QString& key, Outcome& outcome)
    {
        return client.putObjectFromFile(
            file, key,
            [&](const HttpResponse& response) {
                ++outcome.calls;
                outcome.storedAt = response.url;
            },
            [&](const Error& error) {
                ++outcome.calls;
                outcome.error = error;
            },
            [&](qint64 step, qint64 sent, qint64 expected) {
                outcome.progressSum += step;
                outcome.monotonic = outcome.monotonic && step > 0 && sent == outcome.progressSum
                    && sent >= outcome.lastSent;
                outcome.lastSent = sent;
                outcome.expected = expected;
            });
    }

    static inline S3Server* s_lenient = nullptr;
    static inline QString s_startError;
    QTemporaryDir dir;
    CurlHttpClient http;
};

// 200 MiB in the default parts of 16 MiB, three at a time, straight to s3rver.
TEST_F(MultipartServerTest, ALargeFileIsStoredInPartsAndReadsBackIdentical)
{
    const S3Config c = s_lenient->config();
    S3Client client(c, http, Clock::system());
    const QString file = dir.filePath(QStringLiteral("recording.mov"));
    writeStampedFile(file, 200 * kMiB);
    const QString key = QStringLiteral("users/u1/meetings/m7/files/F/Long Recording.mov");
    Outcome outcome;
    put(client, file, key, outcome);
    ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 120000));
    ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
    EXPECT_EQ(*outcome.storedAt, objectUrl(c, key));
    EXPECT_TRUE(outcome.monotonic);
    EXPECT_EQ(outcome.lastSent, 200 * kMiB);
    EXPECT_EQ(outcome.expected, 200 * kMiB);
    // s3rver keeps the object as a file of its own: the bytes stored are the file's, in order.
    EXPECT_TRUE(sameContents(file,
        s_lenient->directory()
            + QStringLiteral("/quorvandel/users/u1/meetings/m7/files/F/Long+Recording.mov._S3rver_object")));
}

// Every request of a multipart upload, in both signature versions and both
// addressing styles as the wire carried them, is signed as botocore signs it;
// over plain HTTP a version 4 part is signed by its body's hash.
TEST_F(MultipartServerTest, PartsAreRetriedAndEveryRequestIsSignedAsBotocoreSignsIt)
{
    const QString file = dir.filePath(QStringLiteral("notes.bin"));
    const QByteArray sha = writeRandomFile(file, 12 * kMiB);
    for (const SignatureVersion signature : {SignatureVersion::V2, SignatureVersion::V4}) {
        SCOPED_TRACE(signature == SignatureVersion::V2 ? "v2" : "v4");
        S3FaultProxy proxy(s_lenient->port());
        // The second part is refused once, as a busy service may.
        proxy.answerInstead("PUT", "partNumber=2", 1, 1,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        S3Client client(config(signature, proxy.endpoint()), http, Clock::system());
        Outcome outcome;
        const QString key = QStringLiteral("users/u1/meetings/m7/files/F/Meeting+Notes.bin");
        put(client, file, key, outcome);
        ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 30000));
        ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
        EXPECT_EQ(outcome.calls, 1);
        EXPECT_EQ(*outcome.storedAt, objectUrl(client.config(), key));
        EXPECT_EQ(outcome.lastSent, 12 * kMiB);
        EXPECT_TRUE(outcome.monotonic);
        EXPECT_EQ(fetchSha256(*outcome.storedAt), sha);

        EXPECT_EQ(proxy.requests("POST", "?uploads").size(), 1);
        const QList<S3FaultProxy::Request> parts = proxy.requests("PUT", "partNumber=");
        ASSERT_EQ(parts.size(), 4); // 5 + 5 + 2 MiB, the second twice
        EXPECT_EQ(proxy.requests("PUT", "partNumber=2").size(), 2);
        for (const S3FaultProxy::Request& part : parts) {
            EXPECT_TRUE(part.header("x-amz-acl").isEmpty());
            if (signature == SignatureVersion::V4) {
                EXPECT_EQ(part.header("x-amz-content-sha256"), part.bodySha256);
            }
        }
        EXPECT_EQ(proxy.requests("POST", "uploadId=").size(), 1);
        EXPECT_EQ(proxy.requests("POST", "?uploads").value(0).header("x-amz-acl"), "public-read");
        EXPECT_EQ(verifyWithBotocore(proxy.requests()), QString());
    }
}

// Single requests in version 4 reach s3rver (which checks their form) and are
// signed as botocore signs them: over plain HTTP a store is signed by its body's
// hash, computed off the main thread; a delete by the empty body's.
TEST_F(MultipartServerTest, VersionFourStoresAndDeletesSmallFiles)
{
    S3FaultProxy proxy(s_lenient->port());
    S3Client client(config(SignatureVersion::V4, proxy.endpoint()), http, Clock::system());
    const QString file = dir.filePath(QStringLiteral("photo.png"));
    writeRandomFile(file, 300 * 1024);
    const QString key = QStringLiteral("users/u1/Ünïcødé folder/Team Photo (1).png");
    Outcome outcome;
    put(client, file, key, outcome);
    ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 30000));
    ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
    EXPECT_EQ(outcome.storedAt->toEncoded(),
        "http://" + proxy.endpoint().toUtf8()
            + "/quorvandel/users/u1/%C3%9Cn%C3%AFc%C3%B8d%C3%A9%2Bfolder/Team%2BPhoto%2B%281%29.png");
    EXPECT_EQ(outcome.lastSent, 300 * 1024);

    bool deleted = false;
    client.deleteObject(
        key, [&](const HttpResponse&) { deleted = true; },
        [&](const Error& error) { ADD_FAILURE() << error.description.toStdString(); });
    ASSERT_TRUE(test::waitFor([&] { return deleted; }));

    const S3FaultProxy::Request store = proxy.requests("PUT", "/quorvandel/").value(0);
    EXPECT_EQ(store.header("x-amz-content-sha256"), store.bodySha256);
    EXPECT_EQ(store.header("x-amz-acl"), "public-read");
    EXPECT_TRUE(store.header("Authorization")
                    .contains(",SignedHeaders=content-type;host;x-amz-acl;x-amz-content-sha256;x-amz-date,"
                              "Signature="));
    const S3FaultProxy::Request remove = proxy.requests("DELETE", "/quorvandel/").value(0);
    EXPECT_EQ(remove.header("x-amz-content-sha256"),
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(remove.header("x-amz-acl"), "public-read");
    EXPECT_EQ(verifyWithBotocore(proxy.requests()), QString());
}

TEST_F(MultipartServerTest, FailuresAndCancelAbortTheUpload)
{
    const QString file = dir.filePath(QStringLiteral("talk.bin"));
    writeRandomFile(file, 16 * kMiB);
    struct Case
    {
        const char* name;
        QByteArray method, part;
        int times;
        QByteArray answer;
        int code;
        const char* description;
    };
    const Case cases[] = {
        {"a part refused every time", "PUT", "partNumber=2", 99,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", -1011,
            "Request failed: internal server error (500)"},
        {"a complete answered 200 with an error", "POST", "uploadId=", 1,
            httpAnswer("200 OK",
                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>InternalError</Code><Message>Try "
                "again"
                "</Message></Error>"),
            -1011, "Request failed: Try again (InternalError)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S3FaultProxy proxy(s_lenient->port());
        proxy.answerInstead(c.method, c.part, 1, c.times, c.answer);
        S3Client client(config(SignatureVersion::V4, proxy.endpoint()), http, Clock::system());
        Outcome outcome;
        put(client, file, QStringLiteral("talk.bin"), outcome);
        ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 30000));
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(outcome.error->code, c.code);
        EXPECT_EQ(outcome.error->description, QString::fromUtf8(c.description));
        ASSERT_TRUE(test::waitFor([&] { return !proxy.requests("DELETE", "uploadId=").isEmpty(); }));
        const QByteArray uploadId = proxy.requests("PUT", "partNumber=1").value(0).target.split('=').last();
        EXPECT_TRUE(proxy.requests("DELETE", "uploadId=").first().target.endsWith("?uploadId=" + uploadId));
        EXPECT_EQ(verifyWithBotocore(proxy.requests("DELETE", "uploadId=")), QString());
        test::waitFor([] { return false; }, 100);
        EXPECT_EQ(outcome.calls, 1);
    }

    // Cancelled while its parts go out: nothing more is sent but the abort, and no handler runs.
    S3FaultProxy proxy(s_lenient->port());
    S3Config slow = config(SignatureVersion::V4, proxy.endpoint());
    slow.partConcurrency = 1;
    S3Client client(slow, http, Clock::system());
    Outcome outcome;
    const HttpClient::TransferId id = put(client, file, QStringLiteral("talk.bin"), outcome);
    ASSERT_TRUE(test::waitFor([&] { return outcome.progressSum > 0; }, 30000));
    client.cancel(id);
    ASSERT_TRUE(test::waitFor([&] { return !proxy.requests("DELETE", "uploadId=").isEmpty(); }));
    test::waitFor([] { return false; }, 300);
    EXPECT_EQ(outcome.calls, 0);
    EXPECT_LE(proxy.requests("PUT", "partNumber=").size(), 2);
    EXPECT_TRUE(proxy.requests("POST", "uploadId=").isEmpty());
    EXPECT_EQ(fetchSha256(objectUrl(slow, QStringLiteral("talk.bin"))), "status 404");
}

// Against Ceph's RADOS Gateway, which checks every signature and keeps the
// uploads in progress listed until they are completed or aborted.
class RgwMultipart : public test::RgwTest
{
protected:
    struct Outcome
    {
        std::optional<QUrl> storedAt;
        std::optional<Error> error;
        bool done() const { return storedAt || error; }
    };
    HttpClient::TransferId put(S3Client& client, const QString& file, const QString& key, Outcome& outcome,
        const S3Client::ProgressHandler& onProgress = {})
    {
        return client.putObjectFromFile(
            file, key, [&](const HttpResponse& response) { outcome.storedAt = response.url; },
            [&](const Error& error) { outcome.error = error; }, onProgress);
    }

    QTemporaryDir dir;
    CurlHttpClient http {kDefaultHostConnections, test::kTestObjectAnswerBytes};
};

// Several thresholds and part sizes in both signatures; the requests that
// went through the counting proxy are signed as botocore signs them, the
// object reads back whole with the type of its extension (which the create
// gives it, not the parts), and no upload stays listed.
TEST_F(RgwMultipart, FilesGoUpInPartsAtSeveralThresholdsAndLeaveNoUpload)
{
    struct Case
    {
        const char* name;
        qint64 size;
        qint64 threshold;
        qint64 partSize;
        SignatureVersion signature;
        Addressing addressing;
        bool secure;
        int parts; // 0: one PUT
    };
    const Case cases[] = {
        {"v2, 12 MiB in parts of 5", 12 * kMiB, 5 * kMiB, 5 * kMiB, SignatureVersion::V2, Addressing::Path,
            false, 3},
        {"v4 over http, 6 parts hashed ahead", 30 * kMiB + 1, 16 * kMiB, 6 * kMiB, SignatureVersion::V4,
            Addressing::Path, false, 6},
        {"v2, exactly the threshold: one PUT", 8 * kMiB, 8 * kMiB, 5 * kMiB, SignatureVersion::V2,
            Addressing::Path, false, 0},
        {"v4 over https, virtual-hosted", 11 * kMiB, 10 * kMiB, 5 * kMiB, SignatureVersion::V4,
            Addressing::VirtualHosted, true, 3},
        {"v2 over https, virtual-hosted", 10 * kMiB + 7, 5 * kMiB, 5 * kMiB, SignatureVersion::V2,
            Addressing::VirtualHosted, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = dir.filePath(QStringLiteral("part.bin"));
        const QByteArray sha = writeRandomFile(file, c.size);
        S3Config config = rgw->config(bucket, c.signature, c.addressing, c.secure);
        config.multipartThreshold = c.threshold;
        config.partSize = c.partSize;
        // Plain HTTP with path addressing goes through the proxy, which counts the parts.
        std::optional<S3FaultProxy> proxy;
        if (!c.secure) {
            proxy.emplace(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
            config.endpoint = proxy->endpoint();
        }
        S3Client client(config, http, Clock::system());
        const QString key = QStringLiteral("users/u1/Long Recording %1 #1.mov").arg(c.parts);
        Outcome outcome;
        put(client, file, key, outcome);
        ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 60000));
        ASSERT_FALSE(outcome.error) << outcome.error->description.toStdString();
        EXPECT_EQ(rgw->objectDigest(bucket, objectPath(key).mid(1)),
            QStringLiteral("%1 %2").arg(c.size).arg(QString::fromLatin1(sha)));
        const auto [status, body] = test::fetch(http, *outcome.storedAt, config.caFile);
        EXPECT_EQ(status, 200);
        EXPECT_EQ(QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex(), sha);
        EXPECT_EQ(rgw->uploads(bucket), QStringList());
        EXPECT_EQ(rgw->contentTypes(bucket, {objectPath(key).mid(1)}), QStringList {"video/quicktime"});
        if (proxy) {
            EXPECT_EQ(proxy->requests("PUT", "partNumber=").size(), c.parts);
            for (const S3FaultProxy::Request& part : proxy->requests("PUT", "partNumber=")) {
                EXPECT_TRUE(part.header("Content-Type").isEmpty());
            }
            EXPECT_EQ(proxy->requests("POST", "?uploads").size(), c.parts > 0 ? 1 : 0);
            EXPECT_EQ(verifyWithBotocore(proxy->requests(), rgw->accessKeyId(), rgw->secret()), QString());
        }
    }
}

// A file replaced by rename (an editor's atomic save) while its parts go up:
// the parts after it are still read from the file as it was opened, and once
// they are stored the upload sees the path name another file: it is aborted
// and fails as changed, and nothing is stored under the key.
TEST_F(RgwMultipart, AFileReplacedByRenameWhileItsPartsGoUpFailsAsChangedAndLeavesNothing)
{
    const QString file = dir.filePath(QStringLiteral("draft.mov"));
    writeRandomFile(file, 30 * kMiB);
    const QString replacement
        = test::writeFile(dir.filePath(QStringLiteral(".draft.mov.new")), test::randomBytes(30 * kMiB, 12));
    test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
    S3Config config = rgw->config(bucket, SignatureVersion::V2, Addressing::Path);
    config.endpoint = proxy.endpoint();
    config.multipartThreshold = 5 * kMiB;
    config.partSize = 5 * kMiB;
    config.partConcurrency = 1;
    config.maxRate = 20 * kMiB; // six parts over about a second and a half
    S3Client client(config, http, Clock::system());
    const QString key = QStringLiteral("users/u1/Draft.mov");
    Outcome outcome;
    bool replaced = false;
    put(client, file, key, outcome, [&](qint64, qint64 sent, qint64) {
        if (!replaced && sent > 2 * 5 * kMiB) {
            replaced = true;
            ASSERT_EQ(
                ::rename(QFile::encodeName(replacement).constData(), QFile::encodeName(file).constData()), 0);
        }
    });
    ASSERT_TRUE(test::waitFor([&] { return outcome.done(); }, 60000));
    ASSERT_TRUE(replaced);
    ASSERT_TRUE(outcome.error) << "stored at " << outcome.storedAt->toEncoded().constData();
    EXPECT_EQ(outcome.error->code, HttpErrorCode::kFileChanged);
    EXPECT_TRUE(outcome.error->description.contains(QStringLiteral("changed while it was sent")))
        << outcome.error->description.toStdString();
    EXPECT_EQ(proxy.requests("PUT", "partNumber=").size(), 6) << "every part sent, from the file opened";
    EXPECT_TRUE(proxy.requests("POST", "uploadId=").isEmpty()) << "completed";
    EXPECT_TRUE(test::waitFor([&] { return rgw->uploads(bucket).isEmpty(); }))
        << rgw->uploads(bucket).join(' ').toStdString();
    EXPECT_EQ(rgw->keys(bucket), QStringList());
}

// Every thread of the global pool held until release(): work started after
// it (the parts' hashes) waits its turn.
class ThreadPoolHold
{
public:
    ThreadPoolHold()
        : m_threads(QThreadPool::globalInstance()->maxThreadCount())
    {
        for (int i = 0; i < m_threads; ++i) {
            QThreadPool::globalInstance()->start([gate = m_gate] { gate->acquire(); });
        }
    }
    ~ThreadPoolHold() { release(); }
    void release() { m_gate->release(std::exchange(m_threads, 0)); }

private:
    std::shared_ptr<QSemaphore> m_gate = std::make_shared<QSemaphore>();
    int m_threads;
};

// A part whose hash fails (the file cut short before it is read) while the
// create is still out, its answer held by the proxy after the gateway made
// the upload: no part is sent, the upload is aborted once the create's answer
// gives its id, which the state reports open until the abort is answered; a
// failed upload ends once, a cancelled one (cancelled during the create) not at all.
TEST_F(RgwMultipart, AHashFailingWhileTheCreateIsOutSendsNoPartAndAbortsTheUploadMade)
{
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled during the create" : "failed during the create");
        const QString file = dir.filePath(QStringLiteral("talk.bin"));
        writeRandomFile(file, 12 * kMiB);
        test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
        proxy.delayAnswers("POST", "?uploads", 1, 1, 8000);
        S3Config config = rgw->config(bucket, SignatureVersion::V4, Addressing::Path); // parts hashed
        config.endpoint = proxy.endpoint();
        config.multipartThreshold = 5 * kMiB;
        config.partSize = 5 * kMiB;
        S3Client client(config, http, Clock::system());
        int outcomes = 0;
        std::optional<Error> error;
        QStringList states;
        S3Client::Resumable resumable;
        resumable.onState = [&states](const MultipartState& state, bool open) {
            states << state.uploadId + (open ? QStringLiteral(" open") : QStringLiteral(" ended"));
        };
        std::optional<ThreadPoolHold> hold(std::in_place);
        const QString key
            = cancelled ? QStringLiteral("users/u1/Cancelled.bin") : QStringLiteral("users/u1/Failed.bin");
        const HttpClient::TransferId id = client.putObjectFromFile(
            file, key, [&](const HttpResponse&) { ++outcomes; },
            [&](const Error& e) {
                ++outcomes;
                error = e;
            },
            {}, std::move(resumable));
        QStringList open;
        ASSERT_TRUE(test::waitFor([&] { return !(open = rgw->uploads(bucket, key)).isEmpty(); }, 6000));
        const QString uploadId = open.value(0).section(QLatin1Char(' '), -1);
        if (cancelled) {
            client.cancel(id);
        }
        ASSERT_TRUE(QFile::resize(file, kMiB));
        hold.reset();
        // Told at once, not when the create is answered.
        EXPECT_TRUE(test::waitFor([&] { return outcomes > 0 || cancelled; }, 4000));
        ASSERT_TRUE(states.isEmpty()) << "the create was answered before the hashes failed";

        EXPECT_TRUE(test::waitFor([&] { return rgw->uploads(bucket, key).isEmpty(); }, 15000))
            << rgw->uploads(bucket, key).join(' ').toStdString();
        test::waitFor([] { return false; }, 200);
        EXPECT_EQ(outcomes, cancelled ? 0 : 1);
        if (!cancelled) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, HttpErrorCode::kFileReadUnknown) << error->description.toStdString();
        }
        EXPECT_TRUE(proxy.requests("PUT", "partNumber=").isEmpty());
        EXPECT_EQ(proxy.requests("DELETE", "uploadId=").size(), 1);
        EXPECT_EQ(
            states, QStringList({uploadId + QStringLiteral(" open"), uploadId + QStringLiteral(" ended")}));
    }
}

// A complete the gateway applies but whose answer never comes back (the
// proxy drops it and closes the connection): the service is asked, finds the
// upload gone and the object of the file's size under the key, and the
// transfer succeeds; nothing is aborted, sent again or made twice.
TEST_F(RgwMultipart, ACompleteWhoseAnswerIsLostIsAskedAboutAndSucceeds)
{
    const QString file = dir.filePath(QStringLiteral("talk.bin"));
    const QByteArray sha = writeRandomFile(file, 12 * kMiB);
    for (const SignatureVersion signature : {SignatureVersion::V2, SignatureVersion::V4}) {
        SCOPED_TRACE(signature == SignatureVersion::V2 ? "v2" : "v4");
        test::S3FaultProxy proxy(quint16(rgw->httpEndpoint().section(QLatin1Char(':'), 1).toUInt()));
        proxy.dropAnswers("POST", "uploadId=", 1, 1);
        S3Config config = rgw->config(bucket, signature, Addressing::Path);
        config.endpoint = proxy.endpoint();
        config.multipartThreshold = 5 * kMiB;
        config.partSize = 5 * kMiB;
        config.partRetryDelaysMs = {50, 100};
        S3Client client(config, http, Clock::system());
        const QString key = QStringLiteral("users/u1/Talk %1.bin").arg(int(signature));
        std::optional<HttpResponse> stored;
        std::optional<Error> error;
        client.putObjectFromFile(
            file, key, [&](const HttpResponse& response) { stored = response; },
            [&](const Error& e) { error = e; });
        ASSERT_TRUE(test::waitFor([&] { return stored || error; }, 60000));
        ASSERT_FALSE(error) << error->description.toStdString();
        EXPECT_EQ(stored->url, objectUrl(config, key));
        EXPECT_EQ(stored->storedSize, 12 * kMiB);
        EXPECT_EQ(rgw->objectDigest(bucket, objectPath(key).mid(1)),
            QStringLiteral("%1 %2").arg(12 * kMiB).arg(QString::fromLatin1(sha)));
        EXPECT_EQ(rgw->keys(bucket, objectPath(key).mid(1)), QStringList {objectPath(key).mid(1)});
        EXPECT_EQ(rgw->uploads(bucket), QStringList());
        EXPECT_EQ(proxy.requests("POST", "?uploads").size(), 1);
        EXPECT_EQ(proxy.requests("POST", "uploadId=").size(), 1);
        EXPECT_EQ(proxy.requests("PUT", "partNumber=").size(), 3);
        EXPECT_TRUE(proxy.requests("DELETE", "").isEmpty());
        EXPECT_EQ(proxy.requests("HEAD", "").size(), 1);
        EXPECT_EQ(verifyWithBotocore(proxy.requests(), rgw->accessKeyId(), rgw->secret()), QString());
    }
}

} // namespace
} // namespace qv::storage
