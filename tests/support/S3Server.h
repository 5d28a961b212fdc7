#pragma once

#include "net/HttpClient.h"
#include "support/LoopbackHttpServer.h"
#include "upload/storage/S3Client.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <memory>

namespace qv::test {

// A storage configuration for a local server: path addressing, s3rver's key pair.
storage::S3Config localStorageConfig(
    const QString& endpoint, const QString& bucket = QStringLiteral("quorvandel"));
// The same as the Agent's settings (s3.*).
Settings localStorageSettings(const QString& endpoint, const QString& bucket = QStringLiteral("quorvandel"));

// s3rver 3.5.0 (tests/node_modules, installed by scripts/setup.sh) on a free
// loopback port with a scratch folder and one bucket; stopped when it ends.
// It checks Signature Version 2 with the key pair S3RVER / S3RVER; of version 4
// it checks only the form (the key ID, the three parts, the date), not the signature.
class S3Server
{
public:
    static constexpr const char* kAccessKeyId = "S3RVER";
    static constexpr const char* kSecret = "S3RVER";

    explicit S3Server(QString bucket = QStringLiteral("quorvandel"));
    ~S3Server();
    S3Server(const S3Server&) = delete;
    S3Server& operator=(const S3Server&) = delete;

    // Starts the server and waits until it listens; false with the reason when it cannot.
    // With a key and certificate it speaks https.
    bool start(QString* error, const QString& tlsKeyFile = {}, const QString& tlsCertFile = {});
    void stop();

    // Before start(): accept requests whose signature does not match (s3rver
    // then checks only their form), for requests whose checks lie elsewhere.
    void setAllowMismatchedSignatures(bool allow) { m_allowMismatched = allow; }

    quint16 port() const { return m_port; }
    QString endpoint() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
    QString bucket() const { return m_bucket; }
    QString directory() const { return m_dir.path(); }

    // A storage client configuration for this server: path addressing, its key pair.
    storage::S3Config config() const;
    // The same as the Agent's settings (s3.*).
    Settings settings() const;
    // The bytes of every object the server holds. s3rver answers a PUT before
    // the object's bytes are all on disk, and leaves what it had of a request
    // cut short without the MD5 it writes for a whole one: an object counts
    // once it has its MD5, and is read when its bytes match it (waiting up to
    // 10 s for them). Objects under hidden names ("users/.u1/...") count too.
    QList<QByteArray> storedObjects() const;

private:
    QString m_bucket;
    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    bool m_tls = false;
    bool m_allowMismatched = false;
};

// Reads an object back with a plain, unsigned GET: its status and body (0
// and nothing when no answer came). caFile: a CA bundle for https.
// What a test that reads a whole object back lets its answer be, and its
// client's answers together (the Agent reads no object back).
inline constexpr qint64 kTestObjectAnswerBytes = qint64(1) << 30;

std::pair<int, QByteArray> fetch(HttpClient& http, const QUrl& url, const QString& caFile = {});

// A test suite that shares one s3rver among its tests: started before the
// first test, stopped after the last; every test fails at once, with the
// reason, when the server could not start.
class S3ServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_server = new S3Server;
        QString error;
        s_startError = s_server->start(&error) ? QString() : error;
    }
    static void TearDownTestSuite()
    {
        delete s_server;
        s_server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(s_startError.isEmpty()) << s_startError.toStdString(); }

    static inline S3Server* s_server = nullptr;
    static inline QString s_startError;
};

} // namespace qv::test
