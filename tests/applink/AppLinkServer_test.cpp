/*
 * Drives the app link's listener over real Unix sockets and checks what reaches the agent, what
 * goes back to the peer and what is logged. Both ends live in this one process, so a test acts on
 * one end and then waits with waitFor until the other has caught up. Peers are either the client
 * library or raw sockets fed with hand-built frames, and the Agent's answers on a raw socket are
 * decoded by a sink. The outcome is read from the fixture's delegate, whose recorded calls and
 * counters add up over a whole test, so expected values are running totals. The listen tests build
 * their own servers, because they look at the socket file and its folder.
 */
#include "AppLinkFixture.h"
#include "foundation/SystemLog.h"
#include "wire/Frame.h"
#include "wire/Message.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qv::test {
namespace {

// Builds a call that asks for no reply. The encoder's result is dereferenced unchecked, so the
// arguments must be values a frame can carry.
QByteArray callFrame(const char* selector, const QVariantMap& arguments = {})
{
    return *wire::encodeFrame(wire::encodeCall({QLatin1String(selector), arguments, std::nullopt}));
}

// Arguments travel by label: the first takes the selector's first part as its key, the others the
// parts that follow. A key that differs from the selector's label would make the call a bad one.
QByteArray logFrame(const QString& message)
{
    return callFrame("agentLog:debug:error:",
        {{QStringLiteral("agentLog"), message}, {QStringLiteral("debug"), false},
            {QStringLiteral("error"), false}});
}

// Reads every frame the Agent sent to a raw socket until a condition holds.
struct FrameSink
{
    // Lives as long as the sink, so a frame that arrives in pieces over several drains is put
    // together here.
    wire::FrameReader reader;
    QList<QVariantMap> frames;

    // Takes what the socket has now and never waits. One read may hold several frames or only part
    // of one, so the loop runs until the reader has no whole frame left.
    void drain(QLocalSocket& socket)
    {
        if (socket.bytesAvailable() > 0) {
            reader.feed(socket.readAll());
        }
        QVariantMap frame;
        while (reader.next(&frame) == wire::FrameReader::Status::Frame) {
            frames.append(frame);
        }
    }
    // n counts every frame since the sink was made, including those of earlier drains, not just
    // new ones.
    bool waitForFrames(QLocalSocket& socket, int n)
    {
        return waitFor([&] {
            drain(socket);
            return frames.size() >= n;
        });
    }
};

using AppLinkServerTest = AppLinkFixture;

// The calls are numbered so that a swap or a loss shows up: handshake is entry 0, setInMeeting
// entry 1, and log line i entry 2 + i, which makes 52 in all.
TEST_F(AppLinkServerTest, DeliversCallsInOrderAndGreetsThePeer)
{
    auto app = connectApp();
    app->client().handshake();
    app->client().setInMeeting(true);
    for (int i = 0; i < 50; ++i) {
        app->client().agentLog(QString::number(i), false, false);
    }
    ASSERT_TRUE(waitForCalls(52));
    EXPECT_EQ(delegate.agent.calls.value(0), QStringLiteral("handshake"));
    EXPECT_EQ(delegate.agent.calls.value(1), QStringLiteral("setInMeeting: true"));
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(
            delegate.agent.calls.value(2 + i), QStringLiteral("agentLog:debug:error: %1 false false").arg(i));
    }

    // The delegate sends this greeting while it accepts, so it has to come before anything else
    // the app receives.
    ASSERT_TRUE(app->waitForCall(QStringLiteral("readyForAppUploads")));
    EXPECT_EQ(app->selectors().value(0), QStringLiteral("readyForAppUploads"));
    EXPECT_TRUE(app->calls().value(0).arguments.isEmpty());

    ASSERT_TRUE(delegate.connection);
    const auto peer = delegate.connection->peer();
    ASSERT_TRUE(peer);
    // Client and listener share this process, so the peer's credentials must be our own.
    EXPECT_EQ(peer->uid, ::getuid());
    EXPECT_EQ(peer->pid, ::getpid());
    EXPECT_EQ(server->connections().size(), 1);

    app->close();
    ASSERT_TRUE(waitFor([&] { return delegate.invalidations == 1; }));
    EXPECT_FALSE(delegate.connection);
    // A separate wait, because the invalidated signal may come before the server drops the
    // connection from its list.
    ASSERT_TRUE(waitFor([&] { return server->connections().isEmpty(); }));
}

// Sends six well-formed frames whose content is wrong, then one good call. Frames on a stream keep
// their order, so once the good call is recorded the six before it have been dealt with.
TEST_F(AppLinkServerTest, SoundFramesWithBadCallsAreDroppedAndTheLinkStaysUp)
{
    LogCapture log;
    auto socket = rawConnect();
    // Has arguments but names no operation.
    const QVariantMap noSelector {{QStringLiteral("arguments"), QVariantMap {}}};
    socket->write(*wire::encodeFrame(noSelector));
    socket->write(*wire::encodeFrame({{QStringLiteral("selector"), 42}}));
    socket->write(callFrame("noSuchOperation:"));
    // The selector exists, but its boolean arrives as a string.
    socket->write(callFrame("setInMeeting:", {{QStringLiteral("setInMeeting"), QStringLiteral("yes")}}));
    // The second argument, limit, is left out.
    socket->write(
        callFrame("setUserStorageUsage:limit:", {{QStringLiteral("setUserStorageUsage"), qint64(1)}}));
    // A reply to a request that was never made: nothing waits for ID 99.
    socket->write(*wire::encodeFrame(wire::encodeReply({99, QVariantList {}})));
    socket->write(callFrame("setIsLoggedIn:", {{QStringLiteral("setIsLoggedIn"), true}}));
    ASSERT_TRUE(waitForCalls(1));
    EXPECT_EQ(delegate.agent.calls, QStringList {QStringLiteral("setIsLoggedIn: true")});
    EXPECT_EQ(log.lines().filter(QStringLiteral("AGENT: app link dropped")).size(), 6)
        << log.lines().join('\n').toStdString();
    // A bad call costs only itself. Only a stream whose frames cannot be told apart ends the
    // connection, as the next test shows.
    EXPECT_EQ(delegate.invalidations, 0);
    EXPECT_EQ(socket->state(), QLocalSocket::ConnectedState);
}

// Each case sends a sound call, then the fault, then another sound call. The last must not arrive,
// since after the fault there is no telling where a frame begins.
TEST_F(AppLinkServerTest, UnreadableStreamsEndTheirConnectionAfterOneLogLine)
{
    QByteArray overLimit(4, Qt::Uninitialized);
    // Only the header is sent: a length one past the limit has to be refused without waiting for a
    // body.
    qToBigEndian(wire::kMaxFrameLength + 1, overLimit.data());
    // The length is right, 0x0c being 12 and the text 12 bytes long, so it is the decoding of the
    // body that fails and not the framing.
    QByteArray garbage = QByteArray::fromHex("0000000c") + "not a plist!";
    const struct
    {
        const char* name;
        QByteArray bytes;
    } cases[] = {{"length over the limit", overLimit}, {"garbage body", garbage},
        {"zero length", QByteArray(4, '\0')}};

    // The delegate outlives the cases, so its count goes 1, 2, 3, while the log capture is new for
    // each case.
    int expectedInvalidations = 0;
    for (const auto& c : cases) {
        LogCapture log;
        auto socket = rawConnect();
        // A sound call before the fault is still delivered.
        socket->write(logFrame(QLatin1String(c.name)) + c.bytes + logFrame(QStringLiteral("after")));
        ++expectedInvalidations;
        ASSERT_TRUE(waitFor([&] { return delegate.invalidations == expectedInvalidations; })) << c.name;
        EXPECT_TRUE(waitFor([&] { return socket->state() == QLocalSocket::UnconnectedState; })) << c.name;
        // The newest call is still the one sent before the fault, so the one after it was not
        // delivered.
        EXPECT_EQ(
            delegate.agent.calls.last(), QStringLiteral("agentLog:debug:error: %1 false false").arg(c.name));
        EXPECT_EQ(log.lines().filter(QStringLiteral("cannot be read")).size(), 1) << c.name;
    }
    // One call for each of the three cases; the handshake below makes the fourth.
    EXPECT_EQ(delegate.agent.calls.size(), 3);

    // The listener goes on serving.
    auto next = connectApp();
    next->client().handshake();
    ASSERT_TRUE(waitForCalls(4));
    EXPECT_EQ(delegate.agent.calls.last(), QStringLiteral("handshake"));
}

// Holds back the last three bytes, so the header and most of the body arrive but the frame is
// never whole.
TEST_F(AppLinkServerTest, HalfAFrameThenVanishingDeliversNothing)
{
    const QByteArray frame = logFrame(QStringLiteral("never"));
    {
        auto socket = rawConnect();
        socket->write(frame.left(frame.size() - 3));
        socket->waitForBytesWritten(1000);
        // The connection must have been accepted before it is aborted, as the delegate counts
        // invalidations only for connections it took.
        ASSERT_TRUE(waitFor([&] { return delegate.offered == 1; }));
        socket->abort();
    }
    ASSERT_TRUE(waitFor([&] { return delegate.invalidations == 1; }));
    EXPECT_TRUE(delegate.agent.calls.isEmpty());

    auto next = connectApp();
    next->client().handshake();
    ASSERT_TRUE(waitForCalls(1));
}

// The count must reach exactly 1000, so every dropped peer, even one that never sent a byte, has
// to be both offered and invalidated.
TEST_F(AppLinkServerTest, KeepsServingAfterAThousandDroppedConnections)
{
    ConnectionLimits limits;
    limits.maxConnections = 2000; // every peer is offered, however many are still open
    // Replaces the server made in SetUp. The assignment destroys the old one before the new one
    // listens, so the two never compete for the same path.
    startServer({}, limits);
    // Peers on another thread connect and vanish, a third of them halfway
    // into a frame header, while the listener serves on the main thread.
    const QByteArray native = QFile::encodeName(socketPath());
    // Shared with the peer thread; it tells in the failure message how many peers got through.
    std::atomic<int> connected {0};
    std::thread peers([&] {
        for (int i = 0; i < 1000; ++i) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            // Zeroed first, so the path copied in below ends with a null byte.
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
            for (int attempt = 0; attempt < 200; ++attempt) {
                if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                    ++connected;
                    // Three bytes of the four-byte header. This happens for i = 0, 3, ... 999,
                    // which is 334 of the peers.
                    if (i % 3 == 0) {
                        (void)::write(fd, "\0\0\0", 3);
                    }
                    break;
                }
                ::usleep(1000); // the backlog is full: the listener is catching up
            }
            ::close(fd);
        }
    });
    // The result is kept and asserted only after the join: a failed ASSERT returns from the test,
    // and destroying a thread that is still joinable ends the whole process.
    const bool done = waitFor([&] { return delegate.invalidations == 1000; }, 60000);
    peers.join();
    ASSERT_TRUE(done) << delegate.invalidations << " of " << connected.load();
    EXPECT_TRUE(delegate.agent.calls.isEmpty());

    auto next = connectApp();
    next->client().handshake();
    ASSERT_TRUE(waitForCalls(1));
    // Only the new app is left, so none of the thousand stayed behind in the server's list.
    EXPECT_TRUE(waitFor([&] { return server->connections().size() == 1; }));
}

// Resident memory of this process, from the VmRSS line of its status file. That line is in kB:
// "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152. Returns -1 when the line is not found.
qint64 residentBytes()
{
    ::malloc_trim(0); // what was freed goes back to the system before it is counted
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

// A replaced connection carries out the calls waiting in its socket at once,
// in order; one its peer sends afterwards, while the Agent's last bytes still
// wait for it, is refused with a log line; then it closes.
TEST_F(AppLinkServerTest, AReplacedConnectionCarriesOutWhatItReceivedAndRefusesWhatFollows)
{
    LogCapture log;
    auto socket = rawConnect();
    ASSERT_TRUE(waitFor([&] { return delegate.connection && delegate.connection->isResumed(); }));
    // The peer reads nothing: the Agent's bytes queue up behind the kernel's.
    for (int i = 0; i < 2000; ++i) {
        // These 2000 lines and the greeting make the 2001 frames counted at the end. Bytes still
        // queued are what keeps the connection open after it is replaced.
        delegate.app->agentLog(QString(1000, QLatin1Char('x')), false, false);
    }
    socket->write(callFrame("setInMeeting:", {{QStringLiteral("setInMeeting"), true}}));
    socket->write(callFrame("setIsLoggedIn:", {{QStringLiteral("setIsLoggedIn"), true}}));
    // Puts both calls into the kernel's buffer, where the server has yet to read them when it is
    // told to close.
    ASSERT_TRUE(socket->waitForBytesWritten(3000));

    delegate.connection->closeReplaced();
    // Checked without waiting: both calls must have been carried out by the time closeReplaced
    // returns.
    EXPECT_EQ(delegate.agent.calls,
        (QStringList {QStringLiteral("setInMeeting: true"), QStringLiteral("setIsLoggedIn: true")}));
    // Still set, because the connection is not invalidated while its outgoing bytes wait for the
    // peer.
    ASSERT_TRUE(delegate.connection);

    socket->write(callFrame("handshake"));
    ASSERT_TRUE(socket->waitForBytesWritten(3000));
    ASSERT_TRUE(waitFor([&] {
        return !log.lines().filter(QStringLiteral("AGENT: app link refused handshake from")).isEmpty();
    })) << log.lines().join('\n').toStdString();
    EXPECT_TRUE(log.lines().filter(QStringLiteral("a newer connection replaced it")).size() == 1);
    // Still the two calls from before the replacement; the handshake was logged but not carried
    // out.
    EXPECT_EQ(delegate.agent.calls.size(), 2);

    // Once the peer takes what was sent to it, the connection closes.
    FrameSink sink;
    ASSERT_TRUE(waitFor([&] {
        sink.drain(*socket);
        return delegate.invalidations == 1;
    }));
    // The greeting and all 2000 log lines: a replaced connection loses nothing it had already
    // queued.
    EXPECT_EQ(sink.frames.size(), 2001);
}

// Sends lines of 1 MiB to a peer that reads nothing until the connection is closed, then checks
// that the memory of the queue is given back.
TEST_F(AppLinkServerTest, APeerThatDoesNotReadIsClosedAndItsQueueFreed)
{
    auto peer = rawConnect();
    ASSERT_TRUE(waitFor([&] { return delegate.app != nullptr; }));
    [[maybe_unused]] const qint64 before = residentBytes();
    LogCapture log;
    const QString line(1 << 20, QLatin1Char('x'));
    int sent = 0;
    // Stops once the connection is given up. The bound of 200 ends the loop even if no limit ever
    // takes effect.
    while (delegate.connection && delegate.connection->isValid() && sent < 200) {
        delegate.app->agentLog(line, false, false); // the relay log, echoed to a peer that never reads
        ++sent;
    }
    // With about 1 MiB a line and 64 MiB as the most that may queue, the close comes after some 64
    // lines and whatever the kernel took, well below 100.
    EXPECT_LT(sent, 100) << "64 MiB are queued at most";
    ASSERT_TRUE(waitFor([&] { return delegate.invalidations == 1 && server->connections().isEmpty(); }));
    EXPECT_TRUE(log.contains(QStringLiteral("its peer does not read")))
        << log.lines().join('\n').toStdString();
    // Objects handed to deleteLater are freed only when this event is delivered, so it is forced
    // here, before memory is measured.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
#ifndef __SANITIZE_ADDRESS__ // the sanitizer keeps freed memory in quarantine
    // A queue that was kept would add about 64 MiB, far over the 16 MiB allowed for other growth.
    EXPECT_LT(residentBytes() - before, qint64(16) << 20);
#endif
    // The peer first has to read what the kernel still holds for it before it sees the end of the
    // connection.
    EXPECT_TRUE(waitFor([&] {
        peer->waitForReadyRead(10);
        peer->readAll();
        return peer->state() == QLocalSocket::UnconnectedState;
    }));
}

// The budget covers all connections together. One half frame of 5 MiB fits into 8 MiB; two make 10
// MiB and do not.
TEST_F(AppLinkServerTest, HalfFramesPastTheSharedBudgetCloseTheirConnection)
{
    ConnectionLimits limits;
    limits.maxBufferedIncoming = 8 << 20;
    startServer({}, limits);
    LogCapture log;
    // Each peer starts a 6 MiB frame and sends 5 MiB of it: the second passes the budget.
    QByteArray half(4, '\0');
    // The header promises 6 MiB, so with 5 MiB sent the frame stays unfinished and its bytes have
    // to be held.
    qToBigEndian<quint32>(6u << 20, half.data());
    half += QByteArray(5 << 20, 'p');
    auto first = rawConnect();
    first->write(half);
    // The first half must have left this side before the second peer starts, so that it is the
    // second that passes the budget.
    ASSERT_TRUE(
        waitFor([&] { return first->bytesToWrite() == 0 && (first->waitForBytesWritten(10), true); }));
    auto second = rawConnect();
    second->write(half);
    ASSERT_TRUE(waitFor([&] {
        second->waitForBytesWritten(10);
        return log.contains(QStringLiteral("the incoming bytes held across connections passed"));
    }));
    ASSERT_TRUE(waitFor([&] { return delegate.invalidations == 1; }));
    // Only one connection pays for the excess; the other keeps its half frame and stays open.
    EXPECT_EQ(server->connections().size(), 1);
}

TEST_F(AppLinkServerTest, ConnectionsPastTheCapAreRefusedAtOnce)
{
    ConnectionLimits limits;
    limits.maxConnections = 3;
    startServer({}, limits);
    LogCapture log;
    std::vector<std::unique_ptr<QLocalSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(rawConnect());
    }
    // All three must have been taken before the fourth connects, or the cap would not be reached
    // yet.
    ASSERT_TRUE(waitFor([&] { return delegate.offered == 3; }));
    // The connect itself succeeds, since the kernel completes it before the server accepts. The
    // refusal shows only as a disconnect afterwards.
    auto refused = rawConnect();
    EXPECT_TRUE(waitFor([&] {
        refused->waitForReadyRead(10);
        return refused->state() == QLocalSocket::UnconnectedState;
    }));
    // The cap is applied before the delegate is asked, so a refused peer is never offered.
    EXPECT_EQ(delegate.offered, 3);
    EXPECT_TRUE(log.contains(QStringLiteral("3 connections are open already")));
    // Destroying the socket closes it. Its slot is free again only once the server has noticed,
    // hence the wait before the next peer.
    held.pop_back();
    ASSERT_TRUE(waitFor([&] { return delegate.invalidations == 1; }));
    auto next = rawConnect();
    EXPECT_TRUE(waitFor([&] { return delegate.offered == 4; }));
}

// Lowers this process's own descriptor limit until accepting fails, then frees descriptors and
// checks that the same listener takes connections again.
TEST_F(AppLinkServerTest, RunningOutOfDescriptorsPausesListeningAndNeverEndsIt)
{
    ConnectionLimits limits;
    limits.maxConnections = 5000;
    startServer({}, limits);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Counts the descriptors open now. Sockets and pipes are listed only with QDir::System.
    const auto openNow = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
    rlimit tight = saved;
    // Both ends are in this process, so each accepted connection costs two descriptors: 120 spare
    // ones last for about 60. Only the soft limit changes, so it can be raised again afterwards.
    tight.rlim_cur = static_cast<rlim_t>(openNow + 120);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    LogCapture log;
    const sockaddr_un address = unixAddress(QFile::encodeName(socketPath()));
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
        // Non-blocking, because the listener runs on this same thread: a connect that blocked on a
        // full backlog would wait for an accept that could never come.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            break; // this side is out of descriptors too; the rest of the backlog stays queued
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
        // Lets the listener accept between connects, so that its side uses up descriptors too.
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(waitFor([&] { return log.contains(QStringLiteral("cannot take a connection")); }))
        << held.size() << " held";
    EXPECT_TRUE(server->isListening());
    for (const int fd : held) {
        ::close(fd);
    }
    // Restored before the next peer connects, which needs a descriptor at each end.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    auto next = rawConnect();
    next->write(callFrame("handshake"));
    ASSERT_TRUE(waitForCalls(1)) << log.lines().join('\n').toStdString();
    // Pausing must not remove the socket file, or new peers would find nothing to connect to.
    EXPECT_TRUE(QFileInfo::exists(socketPath()));
}

TEST_F(AppLinkServerTest, DataSentBeforeTheDelegateAcceptsArrivesAfterIt)
{
    // Frames that are already buffered when the delegate runs reach the agent
    // only after shouldAcceptNewConnection has returned.
    class OrderingDelegate final : public AppLinkListenerDelegate
    {
    public:
        // This delegate sends no greeting and records its own mark, so the list holds just two
        // entries, in the order they happened.
        RecordingAgent agent;
        bool shouldAcceptNewConnection(AppLinkServer&, AppLinkConnection& c) override
        {
            c.setExportedObject(&agent);
            c.resume();
            QCoreApplication::processEvents(); // must not deliver anything yet
            // Recorded after events have been processed: if a frame had been delivered in the
            // meantime, handshake would stand before this mark.
            agent.calls.append(QStringLiteral("accepted"));
            return true;
        }
    } ordering;
    server->setDelegate(&ordering);
    auto app = connectApp();
    app->client().handshake();
    app->client().flush();
    ASSERT_TRUE(waitFor([&] { return ordering.agent.calls.size() == 2; }));
    EXPECT_EQ(ordering.agent.calls, (QStringList {QStringLiteral("accepted"), QStringLiteral("handshake")}));
    // The local delegate dies with this test body while the server lives on in the fixture, so the
    // fixture's delegate is put back.
    server->setDelegate(&delegate);
}

TEST_F(AppLinkServerTest, ARefusingDelegateClosesTheConnectionWithoutAFrame)
{
    // Read at each offer; the delegate then returns before it exports the agent or sends the
    // greeting.
    delegate.accept = false;
    auto app = connectApp();
    app->client().handshake();
    ASSERT_TRUE(app->client().waitForDisconnected(5000));
    EXPECT_TRUE(app->calls().isEmpty());
    EXPECT_FALSE(app->client().isAccepted());
    EXPECT_TRUE(delegate.agent.calls.isEmpty());
    // The delegate connects to the invalidated signal only when it accepts, so a refusal is not
    // counted.
    EXPECT_EQ(delegate.invalidations, 0);
}

// Two requests are open at once, and each answer has to find its own handler by reply ID, whatever
// order the answers come in.
TEST_F(AppLinkServerTest, UpcomingMeetingsReplyReachesTheHandlerOnce)
{
    auto socket = rawConnect();
    ASSERT_TRUE(waitFor([&] { return delegate.app != nullptr; }));
    auto app = delegate.app;
    QList<QVariantList> replies;
    app->agentUpcomingMeetings([&](const QVariantList& meetings) { replies.append(meetings); });
    app->agentUpcomingMeetings([&](const QVariantList& meetings) { replies.append(meetings); });

    FrameSink sink;
    ASSERT_TRUE(sink.waitForFrames(*socket, 3)); // readyForAppUploads, then the two requests
    const auto first = std::get<wire::Call>(wire::decodeMessage(sink.frames[1]));
    const auto second = std::get<wire::Call>(wire::decodeMessage(sink.frames[2]));
    EXPECT_EQ(first.selector, QStringLiteral("agentUpcomingMeetings:"));
    ASSERT_TRUE(first.replyID && second.replyID);
    // With equal IDs, an answer could not be matched to its request.
    EXPECT_NE(*first.replyID, *second.replyID);

    const QVariantList meetings {QVariantMap {{QStringLiteral("id"), QStringLiteral("m1")}}};
    // Answer the second first; a wrongly typed answer and a repeated one are dropped.
    socket->write(*wire::encodeFrame(wire::encodeReply({*second.replyID, meetings})));
    socket->write(*wire::encodeFrame(wire::encodeReply({*first.replyID, QStringLiteral("not a list")})));
    socket->write(*wire::encodeFrame(wire::encodeReply({*second.replyID, meetings})));
    // Sent last, so once it is recorded the three replies before it have been handled.
    socket->write(logFrame(QStringLiteral("done")));
    ASSERT_TRUE(waitForCalls(1));
    // One entry in all: the first request's handler never runs, as its answer had the wrong type,
    // and the second's runs once although it was answered twice.
    EXPECT_EQ(replies, QList<QVariantList> {meetings});
    EXPECT_EQ(delegate.invalidations, 0);
}

TEST_F(AppLinkServerTest, ReplyNeverComesWhenTheLinkGoes)
{
    auto mainApp = connectApp();
    ASSERT_TRUE(waitFor([&] { return delegate.app != nullptr; }));
    // A copy of the shared pointer: the delegate drops its own when the link ends, and the proxy
    // is still used after that.
    auto app = delegate.app;
    int replies = 0;
    app->agentUpcomingMeetings([&](const QVariantList&) { ++replies; });
    // The request must have reached the app before the link is cut, so that a reply really is
    // outstanding.
    ASSERT_TRUE(mainApp->waitForCall(QStringLiteral("agentUpcomingMeetings:")));
    mainApp.reset(); // the client library ends its link at once
    ASSERT_TRUE(waitFor([&] { return delegate.invalidations == 1; }));
    // Gives a late handler call the chance to run before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(replies, 0);

    // Calls on a proxy of a connection that is gone go to its error handler,
    // which by default writes the error to the system log.
    LogCapture log;
    app->agentCanTerminate(true);
    EXPECT_EQ(log.lines().size(), 1);
    EXPECT_TRUE(log.lines().value(0).contains(QStringLiteral("agentCanTerminate:")));
}

TEST_F(AppLinkServerTest, ProxySendsEveryAppCallWithLabelledArguments)
{
    auto mainApp = connectApp();
    ASSERT_TRUE(waitFor([&] { return delegate.app != nullptr; }));
    QStringList errors;
    // A second proxy on the same connection, with its own error handler in place of the default
    // that writes to the system log.
    auto app = delegate.connection->remoteObjectProxy([&](const QString& e) { errors.append(e); });
    app->openMeetingWithID(QStringLiteral("m1"));
    app->uploadFailed({{QStringLiteral("QAgentUploadUUIDKey"), QStringLiteral("m1")}});
    app->agentLog(QStringLiteral("line"), true, false);
    app->agentLog(QStringLiteral("bad"), false, false);
    // An empty QVariant cannot be encoded, so this call goes to the error handler and never
    // reaches the app.
    app->uploadSucceeded({{QStringLiteral("unsendable"), QVariant()}});
    // The greeting and the four sendable calls make five. The greeting is entry 0, so the checks
    // below start at 1.
    ASSERT_TRUE(waitFor([&] { return mainApp->calls().size() >= 5; }));
    const QList<ReceivedCall> calls = mainApp->calls();
    EXPECT_EQ(calls[1].selector, QStringLiteral("openMeetingWithID:"));
    EXPECT_EQ(
        calls[1].arguments, (QVariantMap {{QStringLiteral("openMeetingWithID"), QStringLiteral("m1")}}));
    EXPECT_EQ(calls[2].arguments.value(QStringLiteral("uploadFailed")),
        QVariant(QVariantMap {{QStringLiteral("QAgentUploadUUIDKey"), QStringLiteral("m1")}}));
    EXPECT_EQ(calls[3].arguments,
        (QVariantMap {{QStringLiteral("agentLog"), QStringLiteral("line")}, {QStringLiteral("debug"), true},
            {QStringLiteral("error"), false}}));
    EXPECT_EQ(errors.size(), 1);
}

// Goes through what listen may find at its path: nothing, a live Agent, a stale socket and an
// ordinary file. Only the stale socket may be replaced.
TEST(AppLinkListen, MakesAPrivateSocketReplacesAStaleOneAndLeavesALiveAgentAlone)
{
    ScratchHome home;
    const QString path = home.file(QStringLiteral("runtime/quorvandel/com.quorvandel.Agent.socket"));
    {
        // Defaults: the socket of the runtime folder.
        AppLinkServer first({});
        EXPECT_EQ(first.socketPath(), path);
        ASSERT_EQ(first.listen(), AppLinkServer::ListenResult::Listening);
        struct stat info
        { };
        ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0);
        EXPECT_TRUE(S_ISSOCK(info.st_mode));
        // Only the owner may connect, and the folder, at 0700, lets nobody else reach the file.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        ASSERT_EQ(::stat(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        // A second Agent finds the first serving and touches nothing.
        AcceptingDelegate delegate;
        first.setDelegate(&delegate);
        AppLinkServer second({});
        QString error;
        EXPECT_EQ(second.listen(&error), AppLinkServer::ListenResult::AlreadyServed);
        EXPECT_TRUE(error.contains(path)) << error.toStdString();
        EXPECT_EQ(delegate.offered, 0);
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(1000));
        ASSERT_TRUE(waitFor([&] { return delegate.offered == 1; }));
    }

    // A socket file left by a crash: bound, nobody listening, no lock held.
    ASSERT_FALSE(QFileInfo::exists(path));
    {
        // Binding creates the file and closing the descriptor does not remove it, which leaves the
        // path as a crashed Agent would.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray native = QFile::encodeName(path);
        std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_TRUE(QFileInfo::exists(path));
    {
        AppLinkServer third({});
        AcceptingDelegate delegate;
        third.setDelegate(&delegate);
        ASSERT_EQ(third.listen(), AppLinkServer::ListenResult::Listening);
        QLocalSocket socket;
        socket.connectToServer(path);
        ASSERT_TRUE(socket.waitForConnected(1000));
        ASSERT_TRUE(waitFor([&] { return delegate.offered == 1; }));
    }

    // Something that is no socket is never removed.
    writeFile(path, "keep me");
    AppLinkServer fourth({});
    QString error;
    EXPECT_EQ(fourth.listen(&error), AppLinkServer::ListenResult::Failed);
    EXPECT_TRUE(error.contains(QStringLiteral("not a socket"))) << error.toStdString();
    // The content is intact, so the failed listen neither removed nor overwrote the file.
    EXPECT_EQ(readFile(path), QByteArray("keep me"));
}

// The socket's folder must be private, and its parent must not let others swap that folder for
// another.
TEST(AppLinkListen, RefusesASocketFolderOthersCanChange)
{
    QTemporaryDir base {QStringLiteral("/tmp/qv-folders-XXXXXX")};
    ASSERT_TRUE(base.isValid());
    // Write access to a folder is enough to rename what is in it, however private the entry. So
    // 0770 on the runtime folder is refused even with a 0700 socket folder inside, while 01777
    // passes: the sticky bit leaves renaming to the owners.
    const struct
    {
        const char* name;
        mode_t runtimeMode;
        int folderMode; // -1: the listener makes it
        uid_t folderOwner;
        const char* refusal; // nullptr: served
    } cases[] = {
        {"private runtime folder", 0700, -1, ::getuid(), nullptr},
        {"sticky shared folder (/tmp)", 01777, -1, ::getuid(), nullptr},
        {"world-writable runtime folder", 0777, -1, ::getuid(), "lets other users rename or replace"},
        {"group-writable runtime folder", 0770, 0700, ::getuid(), "lets other users rename or replace"},
        {"socket folder open to others", 0700, 0777, ::getuid(), "has mode 0777, not 0700"},
        {"socket folder readable by others", 0700, 0755, ::getuid(), "has mode 0755, not 0700"},
        {"socket folder of another user", 0700, 0700, 65534, "belongs to user 65534"},
    };
    int index = 0;
    for (const auto& c : cases) {
        if (c.folderOwner != ::getuid() && ::getuid() != 0) {
            continue; // only root can give a folder away
        }
        // A new folder for each case that runs, so no case sees the modes or files of another.
        const QString runtime = base.filePath(QString::number(index++));
        ASSERT_TRUE(QDir().mkpath(runtime));
        // Set explicitly, because the mode that mkpath gives depends on the process's umask.
        ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), c.runtimeMode), 0);
        const QString folder = runtime + QStringLiteral("/quorvandel");
        if (c.folderMode >= 0) {
            ASSERT_TRUE(QDir().mkpath(folder));
            ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), static_cast<mode_t>(c.folderMode)), 0);
            ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), c.folderOwner, c.folderOwner), 0);
        }
        AppLinkServer server(AppLinkServer::Options {folder + QStringLiteral("/agent.socket"), {}});
        QString error;
        const auto result = server.listen(&error);
        if (!c.refusal) {
            EXPECT_EQ(result, AppLinkServer::ListenResult::Listening)
                << c.name << ": " << error.toStdString();
        } else {
            EXPECT_EQ(result, AppLinkServer::ListenResult::Failed) << c.name;
            EXPECT_TRUE(error.contains(QLatin1String(c.refusal))) << c.name << ": " << error.toStdString();
            // A refusal comes before anything is bound, so no socket is left in a folder that was
            // found unfit.
            EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("/agent.socket"))) << c.name;
        }
    }
}

// With socket activation the listening socket belongs to someone else and outlasts each Agent, so
// connections made while no Agent runs wait in its backlog.
TEST(AppLinkListen, ServesAPassedSocketAndLeavesItsFileForTheNextStart)
{
    ScratchHome home;
    QTemporaryDir folder(QStringLiteral("/tmp/qv-activation-XXXXXX"));
    const QString path = folder.filePath(QStringLiteral("com.quorvandel.Agent.socket"));
    // The service manager's socket; each Agent gets its own copy of it.
    const int managerSocket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray native = QFile::encodeName(path);
    std::memcpy(address.sun_path, native.constData(), static_cast<size_t>(native.size()));
    ASSERT_EQ(::bind(managerSocket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // From here on the kernel completes connects by itself, up to the backlog, without anyone
    // accepting.
    ASSERT_EQ(::listen(managerSocket, 8), 0);

    // The main app connects before any Agent runs; the connection waits.
    MainAppPeer early(path);
    ASSERT_TRUE(early.isConnected());
    early.client().handshake();
    // Moves the handshake into the kernel's buffer, where it waits along with the connection.
    ASSERT_TRUE(early.client().flush(1000));
    {
        AcceptingDelegate delegate;
        // The Agent gets a duplicate, so the original stays open whatever it does with its own.
        // The path given here cannot be bound, which shows that it is not used.
        AppLinkServer agent(AppLinkServer::Options {
            QStringLiteral("/nonexistent/elsewhere.socket"), {}, ::dup(managerSocket)});
        agent.setDelegate(&delegate);
        QString error;
        ASSERT_EQ(agent.listen(&error), AppLinkServer::ListenResult::Listening) << error.toStdString();
        EXPECT_TRUE(agent.isActivated());
        // The path is taken from the passed socket, not from the options.
        EXPECT_EQ(agent.socketPath(), path);
        ASSERT_TRUE(waitFor([&] { return delegate.agent.calls.contains(QStringLiteral("handshake")); }));
        ASSERT_TRUE(early.waitForCall(QStringLiteral("readyForAppUploads")));
        EXPECT_EQ(early.selectors().value(0), QStringLiteral("readyForAppUploads"));
    }
    // The Agent ended: the file stays, and the next connection waits for the next Agent.
    EXPECT_TRUE(QFileInfo::exists(path));
    QLocalSocket later;
    later.connectToServer(path);
    ASSERT_TRUE(later.waitForConnected(1000));
    {
        AcceptingDelegate delegate;
        // The second Agent serves the same socket through a new duplicate and finds the connection
        // made between the two.
        AppLinkServer agent(AppLinkServer::Options {{}, {}, ::dup(managerSocket)});
        agent.setDelegate(&delegate);
        ASSERT_EQ(agent.listen(), AppLinkServer::ListenResult::Listening);
        ASSERT_TRUE(waitFor([&] { return delegate.offered == 1; }));
    }
    ::close(managerSocket);
}

} // namespace
} // namespace qv::test
