#include "support/S3Server.h"

#include "support/TestSupport.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFileInfo>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

namespace qv::test {

namespace {

// Whether process `pid` holds the socket listening on TCP port `port` of
// loopback: a free port can be taken by another test's server between our
// look-up and s3rver's bind, and a connection would then reach that server.
bool listensOn(qint64 pid, quint16 port)
{
    QFile table(QStringLiteral("/proc/net/tcp"));
    if (!table.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray local
        = QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    QByteArray inode;
    for (const QByteArray& line : table.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 9 && fields[1] == local && fields[3] == "0A") {
            inode = fields[9];
        }
    }
    if (inode.isEmpty()) {
        return false;
    }
    const QString socket = QStringLiteral("socket:[%1]").arg(QString::fromLatin1(inode));
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        if (fd.symLinkTarget().endsWith(socket) || QFile::symLinkTarget(fd.filePath()) == socket) {
            return true;
        }
    }
    return false;
}

} // namespace

S3Server::S3Server(QString bucket)
    : m_bucket(std::move(bucket))
{ }

S3Server::~S3Server()
{
    stop();
}

bool S3Server::start(QString* error, const QString& tlsKeyFile, const QString& tlsCertFile)
{
    const QString program = QStringLiteral(QV_TESTS_DIR "/node_modules/.bin/s3rver");
    if (!QFileInfo(program).isExecutable()) {
        *error = program + QStringLiteral(" is missing: run scripts/setup.sh (npm install in tests/)");
        return false;
    }
    m_tls = !tlsKeyFile.isEmpty();
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_port = freeLoopbackPort();
        QStringList arguments {QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
            QStringLiteral("--port"), QString::number(m_port), QStringLiteral("--directory"), m_dir.path(),
            QStringLiteral("--configure-bucket"), m_bucket, QStringLiteral("--silent")};
        if (m_allowMismatched) {
            arguments << QStringLiteral("--allow-mismatched-signatures");
        }
        if (m_tls) {
            arguments << QStringLiteral("--key") << tlsKeyFile << QStringLiteral("--cert") << tlsCertFile;
        }
        m_process = std::make_unique<QProcess>();
        m_process->setProcessChannelMode(QProcess::MergedChannels);
        m_process->start(program, arguments);
        if (!m_process->waitForStarted(10000)) {
            *error = QStringLiteral("s3rver did not start: ") + m_process->errorString();
            return false;
        }
        const QDeadlineTimer deadline(20000);
        while (!deadline.hasExpired() && m_process->state() == QProcess::Running) {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, m_port);
            if (socket.waitForConnected(200) && listensOn(m_process->processId(), m_port)) {
                return true;
            }
            QThread::msleep(50);
        }
        m_process->waitForFinished(100);
        *error = QStringLiteral("s3rver did not listen on port %1: %2")
                     .arg(m_port)
                     .arg(QString::fromLocal8Bit(m_process->readAll()));
        stop();
    }
    return false;
}

void S3Server::stop()
{
    if (!m_process) {
        return;
    }
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    m_process.reset();
}

storage::S3Config localStorageConfig(const QString& endpoint, const QString& bucket)
{
    storage::S3Config config;
    config.credentials.accessKeyId = QString::fromLatin1(S3Server::kAccessKeyId);
    config.credentials.secret = Secret(QString::fromLatin1(S3Server::kSecret));
    config.bucket = bucket;
    config.endpoint = endpoint;
    config.secure = false;
    config.addressing = storage::Addressing::Path;
    return config;
}

Settings localStorageSettings(const QString& endpoint, const QString& bucket)
{
    Settings settings;
    settings.set(QStringLiteral("s3.access_key_id"), QString::fromLatin1(S3Server::kAccessKeyId));
    settings.set(QStringLiteral("s3.secret_access_key"), QString::fromLatin1(S3Server::kSecret));
    settings.set(QStringLiteral("s3.bucket"), bucket);
    settings.set(QStringLiteral("s3.endpoint"), endpoint);
    settings.set(QStringLiteral("s3.secure"), QStringLiteral("false"));
    settings.set(QStringLiteral("s3.addressing"), QStringLiteral("path"));
    return settings;
}

Settings S3Server::settings() const
{
    Settings settings = localStorageSettings(endpoint(), m_bucket);
    settings.set(QStringLiteral("s3.secure"), m_tls ? QStringLiteral("true") : QStringLiteral("false"));
    return settings;
}

storage::S3Config S3Server::config() const
{
    storage::S3Config config = localStorageConfig(endpoint(), m_bucket);
    config.secure = m_tls;
    return config;
}

std::pair<int, QByteArray> fetch(HttpClient& http, const QUrl& url, const QString& caFile)
{
    std::optional<HttpResponse> response;
    HttpRequest request;
    request.url = url;
    request.maxAnswerBytes = kTestObjectAnswerBytes;
    request.caFile = caFile;
    http.send(request, [&](const HttpResponse& answer) { response = answer; });
    EXPECT_TRUE(waitFor([&] { return response.has_value(); }));
    return response ? std::pair {response->status, response->body} : std::pair {0, QByteArray()};
}

QList<QByteArray> S3Server::storedObjects() const
{
    QList<QByteArray> objects;
    QDirIterator it(directory(), {QStringLiteral("*._S3rver_object")}, QDir::Files | QDir::Hidden,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QByteArray md5 = readFile(path + QStringLiteral(".md5")).trimmed();
        if (md5.isEmpty()) {
            continue; // a request cut short
        }
        QByteArray bytes;
        waitFor([&] {
            bytes = readFile(path);
            return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex() == md5;
        });
        objects << bytes;
    }
    return objects;
}

} // namespace qv::test
