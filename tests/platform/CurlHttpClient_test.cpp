/*
 * Runs the curl-based HTTP client, and the wrapper that makes it on demand, against real servers
 * on the loopback interface. A test sets up a server's answer or fault, sends requests with
 * handlers that write to local variables, and waits with test::waitFor until those variables show
 * the end. The checks then compare the response with what the server recorded. They cover the body
 * from memory or file, limits on connections, rate, time and answer size, and the rules for
 * handlers: called after send returns, on the main thread, and not after a cancel. Body files lie
 * in a temporary folder of the fixture.
 */
#include "foundation/FileDescriptor.h"
#include "net/CurlHttpClient.h"
#include "net/OnDemandHttpClient.h"
#include "net/SendPacer.h"
#include "support/LoopbackHttpServer.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

using test::LoopbackHttpServer;
using test::randomBytes;

// A file of the given size whose bytes are cheap to make.
QString patternFile(const QString& path, qint64 size)
{
    // WriteOnly also truncates, so cases that use the same path one after another each get a file
    // of their own size.
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    QByteArray block(1024 * 1024, 'a');
    for (int i = 0; i < block.size(); ++i) {
        block[i] = char('a' + i % 26);
    }
    // The last write is cut to what is left, so the size is exact: 64 KiB is a single write of
    // 65536 bytes, after which the count drops below zero and ends the loop.
    for (qint64 left = size; left > 0; left -= block.size()) {
        file.write(block.constData(), std::min<qint64>(left, block.size()));
    }
    return path;
}

// A 200 of `body`, then `bytes` more made as they go, `perSecond` a second (0: at once).
test::RecordedAnswer streamedAnswer(QByteArray body, qint64 bytes, int perSecond = 0)
{
    test::RecordedAnswer answer;
    answer.body = std::move(body);
    answer.streamedBytes = bytes;
    answer.streamedBytesPerSecond = perSecond;
    return answer;
}

bool onMainThread()
{
    // The application object lives on the thread that created it, which is taken as the main
    // thread.
    return QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Header names have no case, so both sides are lowered. The colon belongs to the comparison, so a
// longer name with the same beginning does not match, nor does the name in the middle of a value.
bool headerLinePresent(const QByteArray& head, const QByteArray& name)
{
    for (const QByteArray& line : head.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':')) {
            return true;
        }
    }
    return false;
}

// Members are destroyed in reverse order, so the client goes first, while the folder with its body
// files still exists.
class CurlHttpClientTest : public ::testing::Test
{
protected:
    QTemporaryDir dir;
    CurlHttpClient client;
};

TEST(CurlHttpClientConnections, TransfersToOneHostRunAtOnceUpToTheConnectionLimit)
{
    // Every answer waits, so the requests the server holds at once are the
    // connections the client opened; the rest wait in curl for one to free.
    struct Case
    {
        int limit;
        int expectedAtOnce;
    };
    // Twelve requests are sent in each case, so the last limit lets them all out together. The
    // default can only be checked this way while it is no more than 12.
    const Case cases[] = {{3, 3}, {kDefaultHostConnections, kDefaultHostConnections}, {12, 12}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        LoopbackHttpServer server;
        // Arrival times; nothing is answered in the first 600 ms.
        QElapsedTimer clock;
        QList<qint64> arrivals;
        server.setResponder([&](const test::RecordedRequest&, int) {
            // The clock starts with the first arrival, which keeps the time for setting up out of
            // the measurement.
            if (arrivals.isEmpty()) {
                clock.start();
            }
            arrivals << clock.elapsed();
            test::RecordedAnswer answer;
            answer.delayMs = 600;
            return answer;
        });
        CurlHttpClient client(c.limit);
        int done = 0;
        for (int i = 0; i < 12; ++i) {
            HttpRequest request;
            request.method = "PUT";
            request.url = server.url(QStringLiteral("/part%1").arg(i));
            request.body = randomBytes(1000, quint32(i));
            client.send(request, [&](const HttpResponse& response) {
                EXPECT_EQ(response.status, 200);
                ++done;
            });
        }
        // With a limit of 3 the twelve requests take four rounds of 600 ms, about 2.4 seconds, far
        // within the wait.
        ASSERT_TRUE(test::waitFor([&] { return done == 12; }, 20000));
        // The first group arrives near 0 ms and the next not before 600 ms, when a connection
        // comes free. The bound of 400 ms lies between them and leaves room for a slow machine.
        const auto mostAtOnce
            = std::count_if(arrivals.begin(), arrivals.end(), [](qint64 at) { return at < 400; });
        EXPECT_EQ(mostAtOnce, c.expectedAtOnce);
    }
}

TEST_F(CurlHttpClientTest, SendsMemoryBodyAndDeliversTheWholeAnswer)
{
    LoopbackHttpServer server;
    server.answerAllRaw(
        "HTTP/1.1 201 Created\r\nX-Thing: yes\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    HttpRequest request;
    request.method = "POST";
    request.url = server.url(QStringLiteral("/v1/track"));
    request.headers = {{"Content-Type", "application/json"}};
    request.body = R"({"event":"Joined"})";

    bool returned = false;
    bool completedBeforeReturn = false;
    std::optional<HttpResponse> response;
    client.send(request, [&](const HttpResponse& answer) {
        // The flag is set only after send has returned, so a handler called from inside send would
        // be noticed. Callers can thus rely on having the transfer's id before any handler runs.
        completedBeforeReturn = !returned;
        EXPECT_TRUE(onMainThread());
        response = answer;
    });
    returned = true;
    ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }));

    EXPECT_FALSE(completedBeforeReturn);
    EXPECT_FALSE(response->transportFailed);
    EXPECT_EQ(response->status, 201);
    // The server wrote "X-Thing"; the lookup ignores case.
    EXPECT_EQ(response->header("x-thing"), "yes");
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->url, request.url);
    // If no request was recorded, value(0) gives an empty one, and the checks fail instead of
    // reading past the end.
    const test::RecordedRequest received = server.requests().value(0);
    EXPECT_TRUE(received.head.startsWith("POST /v1/track HTTP/1.1\r\n"));
    EXPECT_TRUE(received.head.contains("Content-Type: application/json\r\n"));
    // curl adds "Expect: 100-continue" to some uploads by itself and then holds the body back for
    // the server's reply, so the client has to suppress it.
    EXPECT_FALSE(headerLinePresent(received.head, "Expect"));
    EXPECT_EQ(received.body, request.body);
}

TEST_F(CurlHttpClientTest, StreamsAFileRangeAndAddsNoTypeOrExpect)
{
    const QByteArray bytes = randomBytes(300000, 42);
    const QString path = test::writeFile(dir.filePath(QStringLiteral("body.bin")), bytes);
    LoopbackHttpServer server;
    HttpRequest request;
    request.method = "PUT";
    // The plus sign must reach the server as it is, neither escaped nor turned into a blank.
    request.url = server.url(QStringLiteral("/bucket/a+b.bin"));
    request.bodyFile = path;
    // Bytes 1000 to 200999 of 300000, so a client that ignored the offset or the length would send
    // something else.
    request.bodyFileOffset = 1000;
    request.bodyFileLength = 200000;

    std::optional<HttpResponse> response;
    client.send(request, [&](const HttpResponse& answer) { response = answer; });
    ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }));

    EXPECT_EQ(response->status, 200) << response->errorText.toStdString();
    const QByteArray head = server.requests().value(0).head;
    EXPECT_TRUE(head.startsWith("PUT /bucket/a+b.bin HTTP/1.1\r\n")) << head.toStdString();
    EXPECT_TRUE(head.contains("Content-Length: 200000\r\n"));
    EXPECT_FALSE(headerLinePresent(head, "Expect"));
    EXPECT_FALSE(headerLinePresent(head, "Content-Type"));
    // Compared inside EXPECT_TRUE so that a failure does not print 200000 random bytes.
    EXPECT_TRUE(server.requests().value(0).body == bytes.mid(1000, 200000));
}

// Three bodies share one upper rate whose bucket is far smaller than they
// are, so each is held back and let go again many times, and the rate is
// lifted while they travel: every body arrives whole, its progress in order.
TEST_F(CurlHttpClientTest, BodiesHeldBackByASharedRateArriveWhole)
{
    const QByteArray first = randomBytes(300000, 51);
    const QByteArray second = randomBytes(200000, 52);
    const QString firstPath = test::writeFile(dir.filePath(QStringLiteral("first.bin")), first);
    const QString secondPath = test::writeFile(dir.filePath(QStringLiteral("second.bin")), second);
    LoopbackHttpServer server;
    const auto limit = std::make_shared<SendRateLimit>(1024 * 1024);
    // An empty file name means the body comes from memory. The third request does that, so both
    // kinds of body pass through the same limit object.
    const auto request = [&](const QString& path, const QString& file, const QByteArray& body) {
        HttpRequest put;
        put.method = "PUT";
        put.url = server.url(path);
        put.bodyFile = file;
        put.body = body;
        put.sendLimit = limit;
        return put;
    };
    int ended = 0;
    bool inOrder = true;
    std::map<QString, qint64> lastSent;
    for (const HttpRequest& put :
        {request(QStringLiteral("/first"), firstPath, {}), request(QStringLiteral("/second"), secondPath, {}),
            request(QStringLiteral("/third"), {}, first.left(100000))}) {
        // The progress handler takes the path by value, because it runs long after this turn of
        // the loop is over. What it takes by reference outlives the waits below.
        const QString path = put.url.path();
        client.send(
            put,
            [&](const HttpResponse& answer) {
                EXPECT_EQ(answer.status, 200) << answer.errorText.toStdString();
                ++ended;
            },
            [&, path](qint64 sent, qint64) {
                // A path not yet in the map starts at 0, so even the first report must be above
                // zero, and each later one must be larger than the one before.
                inOrder = inOrder && sent > lastSent[path];
                lastSent[path] = sent;
            });
    }
    // Waiting until a third of the first body is out makes sure that the rate changes in the
    // middle of a transfer. A rate of 0 removes the limit.
    ASSERT_TRUE(test::waitFor([&] { return lastSent[QStringLiteral("/first")] > 100000; }));
    limit->setRate(0);
    ASSERT_TRUE(test::waitFor([&] { return ended == 3; }));
    EXPECT_TRUE(inOrder);
    EXPECT_TRUE(server.requests("PUT", "/first").value(0).body == first);
    EXPECT_TRUE(server.requests("PUT", "/second").value(0).body == second);
    EXPECT_TRUE(server.requests("PUT", "/third").value(0).body == first.left(100000));
}

TEST_F(CurlHttpClientTest, FollowsARedirectWithTheBodyAndReportsTheFinalUrl)
{
    LoopbackHttpServer target;
    LoopbackHttpServer redirecting;
    // A 307 keeps the method and the body, unlike a 303. By the time it arrives the file may have
    // been read already, so the client must be able to send it again from its start to the second
    // server.
    redirecting.answerAllRaw("HTTP/1.1 307 Temporary Redirect\r\nLocation: "
        + target.url("/final").toEncoded() + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    const QByteArray bytes = randomBytes(100000, 42);
    HttpRequest request;
    request.method = "PUT";
    request.url = redirecting.url(QStringLiteral("/first"));
    request.bodyFile = test::writeFile(dir.filePath(QStringLiteral("body.bin")), bytes);

    std::optional<HttpResponse> response;
    client.send(request, [&](const HttpResponse& answer) { response = answer; });
    ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }));

    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->url, target.url(QStringLiteral("/final")));
    EXPECT_TRUE(target.requests().value(0).body == bytes);
}

TEST_F(CurlHttpClientTest, UnreadableBodyFileFailsAfterSendReturnsWithoutConnecting)
{
    const QString unreadable = test::writeFile(dir.filePath(QStringLiteral("locked.bin")), "secret");
    // Write permission alone: the file exists, but its owner cannot read it.
    QFile::setPermissions(unreadable, QFileDevice::WriteOwner);
    // A FIFO with a writer that sends nothing: a read of it would wait for good.
    const QString fifo = dir.filePath(QStringLiteral("pipe.bin"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opened for both reading and writing, a FIFO on Linux needs no other end, so this does not
    // wait. It stays open during the loop and keeps a writer on the pipe.
    const FileDescriptor writer(::open(QFile::encodeName(fifo).constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(writer.isOpen());
    struct Case
    {
        const char* name;
        QString path;
        int code;
    };
    // Only a missing file and a missing permission have codes of their own; a folder, a FIFO and a
    // device share the general read error because they are not regular files.
    std::vector<Case> cases {
        {"missing", dir.filePath(QStringLiteral("nothing-here.bin")), HttpErrorCode::kFileNoSuchFile},
        {"folder", dir.path(), HttpErrorCode::kFileReadUnknown},
        {"FIFO", fifo, HttpErrorCode::kFileReadUnknown},
        {"device", QStringLiteral("/dev/null"), HttpErrorCode::kFileReadUnknown}};
    if (::geteuid() != 0) { // root reads any file
        cases.push_back({"no permission", unreadable, HttpErrorCode::kFileNoPermission});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        HttpRequest request;
        request.method = "PUT";
        request.url = server.url(QStringLiteral("/x"));
        request.bodyFile = c.path;
        // The failure can be known while send is still running, but its handler must come later,
        // as with any other answer.
        bool returned = false;
        std::optional<HttpResponse> response;
        client.send(request, [&](const HttpResponse& answer) {
            EXPECT_TRUE(returned);
            response = answer;
        });
        returned = true;
        ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }));
        EXPECT_TRUE(response->transportFailed);
        EXPECT_EQ(response->status, 0);
        EXPECT_EQ(response->errorCode, c.code);
        // The text names the path, so a log line is enough to find the file.
        EXPECT_TRUE(response->errorText.contains(c.path)) << response->errorText.toStdString();
        // The body is checked before any connection is made, so the server sees nothing at all.
        EXPECT_EQ(server.connections(), 0);
    }
}

TEST_F(CurlHttpClientTest, TransportFaultsBecomeFailuresWithCurlsText)
{
    struct Case
    {
        const char* name;
        std::optional<LoopbackHttpServer::Fault> server; // none: a closed port
        qint64 bodySize;
        int timeoutSeconds;
        int lowSpeedSeconds;
        int code;
    };
    // The sizes choose what gets stuck. 64 MiB do not fit into the socket buffers, so the upload
    // itself stops and the low-speed window of one second ends it. 1000 bytes are gone at once,
    // and the wait for the answer is ended by the timeout of one second.
    const Case cases[] = {
        {"refused", std::nullopt, 1000, 0, 0, HttpErrorCode::kCannotConnectToHost},
        {"reset halfway", LoopbackHttpServer::Fault::ResetMidBody, 8 << 20, 0, 0,
            HttpErrorCode::kNetworkConnectionLost},
        {"stalled", LoopbackHttpServer::Fault::Stall, 64 << 20, 0, 1, HttpErrorCode::kTimedOut},
        {"no answer in time", LoopbackHttpServer::Fault::Stall, 1000, 1, 0, HttpErrorCode::kTimedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<LoopbackHttpServer> server;
        HttpRequest request;
        request.method = "PUT";
        // Without a fault there is no server: the address then has a port that was free a moment
        // ago, where the connection is refused.
        if (c.server) {
            server.emplace();
            server->setFault(*c.server);
            request.url = server->url(QStringLiteral("/x"));
        } else {
            request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(test::freeLoopbackPort()));
        }
        request.bodyFile = patternFile(dir.filePath(QStringLiteral("body.bin")), c.bodySize);
        request.timeoutSeconds = c.timeoutSeconds;
        request.lowSpeedSeconds = c.lowSpeedSeconds;

        std::optional<HttpResponse> response;
        client.send(request, [&](const HttpResponse& answer) { response = answer; });
        ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }, 30000));
        EXPECT_TRUE(response->transportFailed);
        EXPECT_EQ(response->status, 0);
        EXPECT_EQ(response->errorCode, c.code) << response->errorText.toStdString();
        EXPECT_FALSE(response->errorText.isEmpty());
    }
}

// An answer longer than its request takes ends the transfer as soon as it
// passes the bound, however long the server would go on; so does one whose
// head never ends.
TEST_F(CurlHttpClientTest, AnAnswerOverItsBoundEndsTheTransferAtOnce)
{
    struct Case
    {
        const char* name;
        test::RecordedAnswer answer;
    };
    // The second case has no streamed bytes, and that is what selects the raw head below.
    const Case cases[] = {
        {"a body of 1 GiB", streamedAnswer("{", qint64(1) << 30)},
        {"a head of a thousand lines of 1 KB", test::RecordedAnswer {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server(true);
        if (c.answer.streamedBytes > 0) {
            server.setResponder([&](const test::RecordedRequest&, int) { return c.answer; });
        } else {
            // A line is 11 + 1000 + 2 = 1013 bytes, so the head is about a million bytes, some
            // fifteen times the bound. The bound therefore has to cover the head as well as the
            // body.
            server.answerAllRaw("HTTP/1.1 200 OK\r\n"
                + QByteArray("X-Padding: " + QByteArray(1000, 'x') + "\r\n").repeated(1000) + "\r\n");
        }
        HttpRequest request;
        request.url = server.url(QStringLiteral("/big"));
        request.maxAnswerBytes = 64 * 1024;
        QElapsedTimer timer;
        timer.start();
        std::optional<HttpResponse> response;
        client.send(request, [&](const HttpResponse& answer) { response = answer; });
        ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }, 30000));
        EXPECT_LT(timer.elapsed(), 5000);
        EXPECT_TRUE(response->transportFailed);
        EXPECT_EQ(response->errorCode, HttpErrorCode::kDataLengthExceedsMaximum);
        // What came in before the bound was passed is not handed out, so a caller cannot take a
        // part for the whole.
        EXPECT_TRUE(response->body.isEmpty());
        EXPECT_TRUE(response->errorText.contains(QStringLiteral("65536 bytes")))
            << response->errorText.toStdString();
    }
}

// Eight answers of 64 KiB held open together, from a client whose answers
// may hold 256 KiB: at most four of them arrive whole, the others fail at
// once, and what they held is given back for the next transfers.
TEST(CurlHttpClientAnswers, AllAnswersTogetherStayWithinTheClientsBudget)
{
    constexpr qint64 kAnswer = 64 * 1024;
    // Four times 65536 is 262144, the number the error text has to name further down.
    CurlHttpClient client(kDefaultHostConnections, 4 * kAnswer);
    LoopbackHttpServer server;
    // Most of each answer at once, its last KiB over two seconds: all eight hold theirs at the same time.
    server.setResponder([&](const test::RecordedRequest&, int) {
        // 63 KiB come at once and the last 1024 bytes at 512 a second, so an answer is complete
        // after two seconds at 65536 bytes.
        return streamedAnswer(QByteArray(kAnswer - 1024, 'a'), 1024, 512);
    });
    const auto sendAll = [&](int count) {
        // The handlers share ownership of the list, so one that runs after a failed wait still
        // writes to live memory. Answers are listed as they end, not as they were sent.
        auto responses = std::make_shared<std::vector<HttpResponse>>();
        for (int i = 0; i < count; ++i) {
            HttpRequest request;
            request.url = server.url(QStringLiteral("/%1").arg(i));
            client.send(request, [responses](const HttpResponse& answer) { responses->push_back(answer); });
        }
        EXPECT_TRUE(test::waitFor([&] { return int(responses->size()) == count; }, 30000));
        return *responses;
    };
    int whole = 0;
    int refused = 0;
    for (const HttpResponse& response : sendAll(8)) {
        // A response that is neither whole nor refused for its size is counted nowhere, and the
        // sum of eight below then fails.
        if (response.status == 200 && response.body.size() == kAnswer) {
            ++whole;
        } else if (response.errorCode == HttpErrorCode::kDataLengthExceedsMaximum) {
            ++refused;
            EXPECT_TRUE(response.errorText.contains(QStringLiteral("262144 bytes they may hold together")))
                << response.errorText.toStdString();
        }
    }
    // Eight answers of 63 KiB would need 516096 bytes, about twice the budget. Fewer than four may
    // get through, because those that fail hold part of the budget until they end, so only one is
    // demanded.
    EXPECT_LE(whole, 4);
    EXPECT_GE(whole, 1);
    EXPECT_EQ(whole + refused, 8);
    // Nothing stays taken: four at once arrive whole.
    for (const HttpResponse& response : sendAll(4)) {
        // Had the refused answers of the first round kept their share, these four, which need the
        // whole budget, could not all arrive.
        EXPECT_EQ(response.status, 200) << response.errorText.toStdString();
        EXPECT_EQ(response.body.size(), kAnswer);
    }
}

// Slow peers: a trickle below the floor fails once the window has passed, a
// steady answer above it at its deadline; a body held back by its own rate
// limit, far below the floor, is neither.
TEST_F(CurlHttpClientTest, SlowPeersFailWithinTheirBoundsButTheAgentsOwnPacingDoesNot)
{
    struct Case
    {
        const char* name;
        int bytesPerSecond; // of the answer
        qint64 floor;
        int lowSpeedSeconds;
        int deadlineSeconds; // plus a second per floor's worth of the 64 KiB body
        qint64 sendRate; // of the body, 0: none
        int code; // 0: a whole answer
        qint64 longestMs;
    };
    // A floor above the rate limit: only time the peer holds the transfer up counts.
    const Case cases[] = {
        {"a trickle of 2 B/s", 2, 1024, 1, 0, 0, HttpErrorCode::kTimedOut, 4000},
        {"4 KiB/s past the deadline", 4096, 64 * 1024, 0, 1, 0, HttpErrorCode::kTimedOut, 4000},
        {"held back at 16 KiB/s", 0, 64 * 1024, 1, 1, 16 * 1024, 0, 20000},
    };
    const QString body = patternFile(dir.filePath(QStringLiteral("body.bin")), 64 * 1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server;
        server.setResponder([&](const test::RecordedRequest&, int) {
            // Zero stands for a short answer sent at once; the other cases stream half a MiB at
            // their own speed.
            return c.bytesPerSecond == 0 ? streamedAnswer("{}", 0)
                                         : streamedAnswer({}, 512 * 1024, c.bytesPerSecond);
        });
        HttpRequest request;
        request.method = "PUT";
        request.url = server.url(QStringLiteral("/slow"));
        request.bodyFile = body;
        request.lowSpeedSeconds = c.lowSpeedSeconds;
        request.lowSpeedBytesPerSecond = c.floor;
        request.deadlineSeconds = c.deadlineSeconds;
        if (c.sendRate > 0) {
            request.sendLimit = std::make_shared<SendRateLimit>(c.sendRate);
        }
        QElapsedTimer timer;
        timer.start();
        std::optional<HttpResponse> response;
        client.send(request, [&](const HttpResponse& answer) { response = answer; });
        ASSERT_TRUE(test::waitFor([&] { return response.has_value(); }, 30000));
        EXPECT_LT(timer.elapsed(), c.longestMs);
        EXPECT_EQ(response->errorCode, c.code) << response->errorText.toStdString();
        if (c.code == 0) {
            EXPECT_EQ(response->status, 200);
            // Later than the plain deadline of 2 seconds, which shows that pacing extended it, but
            // below the full 4, since the limiter may let a first burst through.
            EXPECT_GE(timer.elapsed(), 2500); // it was paced
        }
    }

    // Nor is a request waiting for its one connection to come free.
    CurlHttpClient oneConnection(1);
    LoopbackHttpServer server;
    server.setResponder([](const test::RecordedRequest& request, int) {
        // The first answer takes 12 / 4 = 3 seconds. For that time the second request moves no
        // byte, three times its low-speed window, and must still succeed, as waiting for a
        // connection is not slowness of the peer.
        return request.path == "/first" ? streamedAnswer({}, 12 * 1024, 4096) : streamedAnswer("{}", 0);
    });
    std::vector<HttpResponse> responses;
    for (const char* path : {"/first", "/second"}) {
        HttpRequest request;
        request.url = server.url(QLatin1String(path));
        request.lowSpeedSeconds = 1;
        oneConnection.send(request, [&](const HttpResponse& answer) { responses.push_back(answer); });
    }
    ASSERT_TRUE(test::waitFor([&] { return responses.size() == 2; }, 30000));
    for (const HttpResponse& response : responses) {
        EXPECT_EQ(response.status, 200) << response.errorText.toStdString();
    }
}

TEST_F(CurlHttpClientTest, ProgressComesOnTheMainThreadInOrderThenOneCompletion)
{
    const qint64 size = 24 << 20;
    const QString path = patternFile(dir.filePath(QStringLiteral("big.bin")), size);
    LoopbackHttpServer server;
    // A completion is stored in the same shape as a progress report, with the HTTP status in
    // "sent".
    struct Event
    {
        bool completion;
        qint64 sent;
        qint64 total;
        bool mainThread;
    };
    std::vector<Event> events;
    HttpRequest request;
    request.method = "PUT";
    request.url = server.url(QStringLiteral("/big"));
    request.bodyFile = path;
    client.send(
        request,
        [&](const HttpResponse& answer) {
            events.push_back({true, answer.status, 0, onMainThread()});
        },
        [&](qint64 sent, qint64 total) {
            events.push_back({false, sent, total, onMainThread()});
        });
    ASSERT_TRUE(test::waitFor([&] { return !events.empty() && events.back().completion; }, 30000));

    ASSERT_GE(events.size(), 3u); // some progress, the final count, the completion
    EXPECT_EQ(events.back().sent, 200);
    qint64 previous = 0;
    // Stops before the last event, the completion. Writing i + 1 < size avoids subtracting from an
    // unsigned size.
    for (size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_FALSE(events[i].completion);
        EXPECT_GT(events[i].sent, previous);
        EXPECT_EQ(events[i].total, size);
        previous = events[i].sent;
    }
    // The last report before the completion carries the full size, so a progress display ends at
    // the whole amount even if reports in between are thinned out.
    EXPECT_EQ(previous, size);
    for (const Event& event : events) {
        EXPECT_TRUE(event.mainThread);
    }
    // The condition never holds, so this just keeps events running for 200 ms, long enough for a
    // second completion to show up.
    test::waitFor([] { return false; }, 200);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const Event& e) { return e.completion; }), 1);
}

TEST_F(CurlHttpClientTest, NothingArrivesAfterCancel)
{
    const QString path = patternFile(dir.filePath(QStringLiteral("big.bin")), 64 << 20);
    LoopbackHttpServer stalling;
    stalling.setFault(LoopbackHttpServer::Fault::Stall);
    LoopbackHttpServer answering;
    int calls = 0;
    HttpRequest request;
    request.method = "PUT";
    request.bodyFile = path;

    // Cancelled from its own progress handler, while the body goes out.
    request.url = stalling.url(QStringLiteral("/a"));
    // The handler takes the id by reference because send returns it only later. That works as long
    // as progress is not reported from inside send.
    HttpClient::TransferId inFlight = 0;
    inFlight = client.send(
        request, [&](const HttpResponse&) { ++calls; },
        [&](qint64, qint64) {
            ++calls;
            client.cancel(inFlight);
        });
    ASSERT_TRUE(test::waitFor([&] { return calls > 0; }));

    // Cancelled right after it was sent.
    request.url = answering.url(QStringLiteral("/b"));
    // The server would answer this one normally, so only the cancel keeps its handlers silent.
    client.cancel(client.send(
        request, [&](const HttpResponse&) { ++calls; }, [&](qint64, qint64) { ++calls; }));

    // Cancelled when its failure is already decided (an unreadable file).
    request.bodyFile = dir.filePath(QStringLiteral("missing"));
    // The failure may already be queued for delivery at this point; cancel has to drop it too.
    client.cancel(client.send(request, [&](const HttpResponse&) { ++calls; }));

    test::waitFor([] { return false; }, 1500);
    // The one call is the progress report that cancelled the first transfer. No completion follows
    // it, and the other two transfers report nothing.
    EXPECT_EQ(calls, 1);
}

TEST(OnDemandHttpClient, MakesTheClientWithTheFirstRequestOnly)
{
    int made = 0;
    OnDemandHttpClient client([&made] {
        ++made;
        return std::make_unique<CurlHttpClient>();
    });
    // The id belongs to no transfer. Cancelling must neither fail nor create a client just to pass
    // the id on.
    client.cancel(7); // nothing sent yet: nothing to make
    EXPECT_EQ(made, 0);
    EXPECT_FALSE(client.isMade());

    LoopbackHttpServer answering;
    HttpRequest request;
    request.url = answering.url(QStringLiteral("/first"));
    int statuses = 0;
    client.send(request, [&](const HttpResponse& response) { statuses += response.status; });
    request.url = answering.url(QStringLiteral("/second"));
    client.send(request, [&](const HttpResponse& response) { statuses += response.status; });
    // Two answers of 200 add up to 400; a failed transfer adds 0, and the wait would run out.
    ASSERT_TRUE(test::waitFor([&] { return statuses == 400; }));
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(client.isMade());
}

TEST(OnDemandHttpClient, LetsAnIdleClientGoAndNeverConfusesIdsAcrossClients)
{
    int made = 0;
    // An idle time of 0 ms lets the client go as soon as no transfer is left.
    OnDemandHttpClient client(
        [&made] {
            ++made;
            return std::make_unique<CurlHttpClient>();
        },
        std::chrono::milliseconds(0));
    LoopbackHttpServer answering;
    HttpRequest request;
    request.url = answering.url(QStringLiteral("/a"));
    int answers = 0;
    const HttpClient::TransferId first = client.send(request, [&](const HttpResponse&) { ++answers; });
    // The release comes on its own after the answer, so the wait covers both. Sending earlier
    // could still reach the old client and leave the count at one.
    ASSERT_TRUE(test::waitFor([&] { return answers == 1 && !client.isMade(); }));

    // A new client for the next request; the ended transfer's id names nothing of it.
    const HttpClient::TransferId second = client.send(request, [&](const HttpResponse&) { ++answers; });
    EXPECT_NE(second, first);
    // If ids started again with each new client, this would cancel the second transfer and its
    // answer would never come.
    client.cancel(first);
    ASSERT_TRUE(test::waitFor([&] { return answers == 2; }));
    EXPECT_EQ(made, 2);
}

} // namespace
} // namespace qv
