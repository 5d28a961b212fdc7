/*
 * Finds or starts a Ceph gateway and works on it through command-line programs. shared() settles
 * once per program which gateway is used and reads its endpoints and keys from rgw.env; the other
 * methods build on those values. Bucket and object work goes through s3tool.py over plain HTTP,
 * role work through radosgw-admin, and both block in run() until the program ends or its time is
 * up. A gateway started here leaves its folder and PIDs in two statics, from which an exit handler
 * stops it.
 */
#include "support/RgwServer.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <csignal>
#include <cstdlib>
#include <unistd.h>

namespace qv::test {
namespace {

const QString kScript = QStringLiteral(QV_TESTS_DIR "/support/rgw.sh");
const QString kTool = QStringLiteral(QV_TESTS_DIR "/support/s3tool.py");
// Debian's python3, which has python3-botocore (scripts/setup.sh).
const QString kPython = QStringLiteral("/usr/bin/python3");

// A gateway this program started itself: its folder and its daemons, stopped
// by PID at exit.
QByteArray s_ownDir;
QList<pid_t> s_ownPids;

// Signals all daemons before waiting for the first, so that they shut down side by side. Each then
// gets up to 50 polls of 100 ms, about 5 s, before SIGKILL. The folder goes last, because running
// daemons still use it.
void stopOwnGateway()
{
    for (const pid_t pid : std::as_const(s_ownPids)) {
        ::kill(pid, SIGTERM);
    }
    for (const pid_t pid : std::as_const(s_ownPids)) {
        for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) {
            ::usleep(100000);
        }
        ::kill(pid, SIGKILL);
    }
    // Empty when QV_RGW_DIR named the gateway: that one belongs to someone else and is left alone.
    if (!s_ownDir.isEmpty()) {
        const QByteArray command = "rm -rf '" + s_ownDir + "'";
        [[maybe_unused]] const int status = std::system(command.constData());
    }
}

// Runs a program to its end within the time; its exit code (-1 when it did
// not end) and what it printed.
int run(const QString& program, const QStringList& arguments, int timeoutMs, QByteArray* out, QByteArray* err)
{
    QProcess process;
    process.start(program, arguments);
    // This is also false when the program could not be started, so a missing program ends in -1
    // too.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Reaps the killed process and collects what it had still left in its pipes, for the reads
        // that follow.
        process.waitForFinished(5000);
        *out = process.readAllStandardOutput();
        *err = process.readAllStandardError() + "\n(stopped after " + QByteArray::number(timeoutMs / 1000)
            + " s)";
        return -1;
    }
    *out = process.readAllStandardOutput();
    *err = process.readAllStandardError();
    // After a crash the exit code means nothing, so a crash counts as -1 as well.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

} // namespace

const RgwServer* RgwServer::shared(QString* error)
{
    static RgwServer* server = nullptr;
    static QString startError;
    // Either outcome is kept. Later calls get the same server with an empty error, or nullptr with
    // the first reason, so a gateway that failed to start does not cost every test another wait of
    // up to 180 s.
    if (server || !startError.isEmpty()) {
        *error = startError;
        return server;
    }
    QString dir = qEnvironmentVariable("QV_RGW_DIR");
    if (dir.isEmpty()) {
        // Run by hand: a gateway of this program's own.
        // Not below TMPDIR, which a test's scratch home points at and removes.
        dir = QDir(QStringLiteral("/tmp"))
                  .filePath(QStringLiteral("qv-rgw-%1-%2")
                                .arg(QCoreApplication::applicationPid())
                                .arg(QRandomGenerator::global()->generate(), 0, 16));
        QByteArray out;
        QByteArray err;
        s_ownDir = QFile::encodeName(dir);
        // Registered before the script runs, so that a start that fails halfway is cleaned up too.
        // The handler reads the PIDs only at exit, so they can be filled in below.
        std::atexit(stopOwnGateway);
        const int status
            = run(QStringLiteral("bash"), {kScript, QStringLiteral("start"), dir}, 180000, &out, &err);
        // Done before the status is looked at, since some daemons may be up even when the script
        // failed. The list order is also the order of the stop signals: the gateway first, then
        // the storage and the monitor it depends on.
        for (const char* daemon : {"radosgw", "osd", "mon"}) {
            QFile pidFile(dir + QStringLiteral("/run/%1.pid").arg(QLatin1String(daemon)));
            if (pidFile.open(QIODevice::ReadOnly)) {
                // Text that is no number reads as 0, and kill() with 0 would signal this program's
                // own process group; a negative number would signal another group, and 1 is init.
                if (const pid_t pid = pid_t(pidFile.readAll().trimmed().toInt()); pid > 1) {
                    s_ownPids.append(pid);
                }
            }
        }
        if (status != 0) {
            // All four strings go in with one arg() call, so a "%1" inside the logs is not taken
            // for a place marker.
            startError = QStringLiteral("the RADOS Gateway did not start (%1 start %2):\n%3%4")
                             .arg(kScript, dir, QString::fromLocal8Bit(out), QString::fromLocal8Bit(err));
            *error = startError;
            return nullptr;
        }
    }
    QFile env(dir + QStringLiteral("/rgw.env"));
    if (!env.open(QIODevice::ReadOnly)) {
        startError = QStringLiteral("no RADOS Gateway in %1 (%2): did the test rgw.start pass?")
                         .arg(dir, env.errorString());
        *error = startError;
        return nullptr;
    }
    QHash<QString, QString> values;
    for (const QByteArray& line : env.readAll().split('\n')) {
        const qsizetype equals = line.indexOf('=');
        // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives A the
        // value "b=c". Blank lines and lines without a name are skipped.
        if (equals > 0) {
            values.insert(QString::fromUtf8(line.left(equals)), QString::fromUtf8(line.mid(equals + 1)));
        }
    }
    auto* made = new RgwServer;
    made->m_dir = dir;
    made->m_http = values.value(QStringLiteral("RGW_HTTP"));
    made->m_https = values.value(QStringLiteral("RGW_HTTPS"));
    made->m_ca = values.value(QStringLiteral("RGW_CA"));
    made->m_accessKey = values.value(QStringLiteral("RGW_ACCESS_KEY"));
    made->m_secret = values.value(QStringLiteral("RGW_SECRET"));
    if (made->m_http.isEmpty() || made->m_https.isEmpty() || made->m_accessKey.isEmpty()) {
        delete made;
        startError = QStringLiteral("%1 lacks a value").arg(env.fileName());
        *error = startError;
        return nullptr;
    }
    // Set only once the values are complete, and not deleted afterwards, so the pointer handed to
    // tests stays good until the program ends.
    server = made;
    error->clear();
    return server;
}

QStringList RgwServer::tool(const QStringList& arguments, QString* error) const
{
    QByteArray out;
    QByteArray err;
    const QStringList all
        = QStringList {kTool, QStringLiteral("http://") + m_http, m_accessKey, m_secret} + arguments;
    const int status = run(kPython, all, 120000, &out, &err);
    if (status != 0) {
        // The message quotes the caller's arguments and not the whole command, which holds the key
        // pair.
        const QString why = QStringLiteral("s3tool.py %1 failed (%2): %3")
                                .arg(arguments.join(QLatin1Char(' ')))
                                .arg(status)
                                .arg(QString::fromLocal8Bit(err));
        // With an error string the caller decides what a failure means. Without one the current
        // test is marked failed here but runs on.
        if (error) {
            *error = why;
        } else {
            ADD_FAILURE() << why.toStdString();
        }
        // One odd entry instead of an empty list, which a caller of keys() or uploads() would read
        // as nothing stored.
        return {QStringLiteral("error")};
    }
    // Skipping empty parts drops the one after the last newline: "a\nb\n" gives two lines, not
    // three.
    QStringList lines = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines;
}

QString RgwServer::makeBucket(QString* error) const
{
    // The PID keeps programs apart and the counter keeps apart the buckets of one program. The
    // random part, below 1048576 and so at most five hex digits, covers a PID used again on a
    // gateway that is still running.
    static int made = 0;
    // tool() writes the string only when it fails, so it has to start empty for the check at the
    // end to tell success from failure.
    error->clear();
    const QString name = QStringLiteral("qv-%1-%2-%3")
                             .arg(QCoreApplication::applicationPid())
                             .arg(++made)
                             .arg(QRandomGenerator::global()->bounded(1 << 20), 0, 16);
    tool({QStringLiteral("make-bucket"), name}, error);
    return error->isEmpty() ? name : QString();
}

// Picks the endpoint from the two flags. Virtual-hosted addressing over plain HTTP joins the host
// of one endpoint to the port of the other: s3.localhost:8443 and plain port 8000 give
// s3.localhost:8000.
storage::S3Config RgwServer::config(const QString& bucket, storage::SignatureVersion signature,
    storage::Addressing addressing, bool secure) const
{
    storage::S3Config config;
    config.credentials.accessKeyId = m_accessKey;
    config.credentials.secret = Secret(m_secret);
    config.bucket = bucket;
    config.signature = signature;
    config.addressing = addressing;
    config.secure = secure;
    if (secure) {
        config.endpoint = m_https;
        config.caFile = m_ca;
    } else if (addressing == storage::Addressing::VirtualHosted) {
        // The bucket as a subdomain needs a name: the gateway's, on the plain port.
        config.endpoint = m_https.section(QLatin1Char(':'), 0, 0) + QLatin1Char(':')
            + m_http.section(QLatin1Char(':'), 1);
    } else {
        config.endpoint = m_http;
    }
    return config;
}

QString RgwServer::objectDigest(const QString& bucket, const QString& key) const
{
    // A failed run gives "error" here, and a run that printed nothing gives an empty string;
    // neither can equal a digest.
    return tool({QStringLiteral("sha256"), bucket, key}).value(0);
}

QStringList RgwServer::objectDigests(const QString& bucket, const QStringList& keys) const
{
    return tool(QStringList {QStringLiteral("sha256"), bucket} + keys);
}

QStringList RgwServer::contentTypes(const QString& bucket, const QStringList& keys) const
{
    return tool(QStringList {QStringLiteral("type"), bucket} + keys);
}

QStringList RgwServer::keys(const QString& bucket, const QString& prefix) const
{
    return tool({QStringLiteral("list"), bucket, prefix});
}

QStringList RgwServer::uploads(const QString& bucket, const QString& prefix) const
{
    return tool({QStringLiteral("uploads"), bucket, prefix});
}

QStringList RgwServer::createUploads(const QString& bucket, const QStringList& keys) const
{
    return tool(QStringList {QStringLiteral("create-uploads"), bucket} + keys);
}

QString digestOf(const QByteArray& bytes)
{
    // Tests can compare this with the tool's line as plain text, so the form has to match exactly:
    // three bytes give "3", a space and 64 lower-case hex digits.
    return QStringLiteral("%1 %2")
        .arg(bytes.size())
        .arg(QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()));
}

} // namespace qv::test

namespace qv::test {

bool RgwServer::admin(const QStringList& arguments, QString* error) const
{
    QByteArray out;
    QByteArray err;
    // The configuration file in the gateway's folder points the command at this cluster and not at
    // one set up on the machine.
    const QStringList command = QStringList {QStringLiteral("-c"), m_dir + QStringLiteral("/ceph.conf"),
                                    QStringLiteral("-n"), QStringLiteral("client.rgw")}
        + arguments;
    if (run(QStringLiteral("radosgw-admin"), command, 30000, &out, &err) != 0) {
        *error = QStringLiteral("radosgw-admin %1 failed: %2")
                     .arg(arguments.join(QLatin1Char(' ')), QString::fromLocal8Bit(err + out));
        return false;
    }
    return true;
}

bool RgwServer::makeRole(const QString& name, QString* error) const
{
    // The trust document says who may assume the role; the policy after it says what a session of
    // the role may do. A role needs both to be of use.
    const QString trust = QStringLiteral(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                         R"("Principal":{"AWS":["arn:aws:iam:::user/quorvandel-tests"]},)"
                                         R"("Action":["sts:AssumeRole"]}]})");
    const QString policy = QStringLiteral(R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow",)"
                                          R"("Action":["s3:*"],"Resource":["arn:aws:s3:::*"]}]})");
    // The role must exist before a policy can be put on it. The first failure ends the chain, so
    // the error tells of the step that failed.
    return admin({QStringLiteral("role"), QStringLiteral("create"), QStringLiteral("--role-name=") + name,
                     QStringLiteral("--path=/"), QStringLiteral("--assume-role-policy-doc=") + trust},
               error)
        && admin({QStringLiteral("role-policy"), QStringLiteral("put"), QStringLiteral("--role-name=") + name,
                     QStringLiteral("--policy-name=all"), QStringLiteral("--policy-doc=") + policy},
            error);
}

bool RgwServer::remakeRole(const QString& name, QString* error) const
{
    // The policy goes first, because a role that still has one cannot be deleted. A failure
    // partway returns false and leaves the role without its policy or gone.
    return admin({QStringLiteral("role-policy"), QStringLiteral("delete"),
                     QStringLiteral("--role-name=") + name, QStringLiteral("--policy-name=all")},
               error)
        && admin(
            {QStringLiteral("role"), QStringLiteral("delete"), QStringLiteral("--role-name=") + name}, error)
        && makeRole(name, error);
}

} // namespace qv::test
