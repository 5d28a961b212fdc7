#include "support/TestSupport.h"

#include "foundation/SystemLog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

namespace qv::test {
namespace {

const char* const kScratchVariables[]
    = {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "TMPDIR", "QUORVANDEL_AGENT_CONFIG"};

} // namespace

ScratchHome::ScratchHome()
{
    for (const char* name : kScratchVariables) {
        m_saved.append({name, qgetenv(name)});
    }
    const QString base = m_dir.path();
    for (const char* sub : {"config", "data", "runtime", "tmp"}) {
        QDir().mkpath(base + QLatin1Char('/') + QLatin1String(sub));
    }
    QFile::setPermissions(base + QStringLiteral("/runtime"),
        QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(base + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(base + QStringLiteral("/data")));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(base + QStringLiteral("/runtime")));
    qputenv("TMPDIR", QFile::encodeName(base + QStringLiteral("/tmp")));
    qputenv(
        "QUORVANDEL_AGENT_CONFIG", QFile::encodeName(base + QStringLiteral("/config/quorvandel/agent.conf")));
}

ScratchHome::~ScratchHome()
{
    for (const auto& [name, value] : m_saved) {
        if (value.isNull()) {
            qunsetenv(name.constData());
        } else {
            qputenv(name.constData(), value);
        }
    }
}

QProcessEnvironment ScratchHome::environment() const
{
    return QProcessEnvironment::systemEnvironment();
}

ScopedEnv::ScopedEnv(const char* name, const QString& value)
    : m_name(name)
    , m_old(qgetenv(name))
    , m_had(qEnvironmentVariableIsSet(name))
{
    qputenv(name, value.toUtf8());
}

ScopedEnv::~ScopedEnv()
{
    if (m_had) {
        qputenv(m_name.constData(), m_old);
    } else {
        qunsetenv(m_name.constData());
    }
}

LogCapture::LogCapture()
{
    setSystemLogSink([this](const QString& line) {
        std::lock_guard lock(m_mutex);
        m_lines << line;
    });
}

LogCapture::~LogCapture()
{
    resetSystemLogSink();
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

bool LogCapture::contains(const QString& text) const
{
    std::lock_guard lock(m_mutex);
    for (const QString& line : m_lines) {
        if (line.contains(text)) {
            return true;
        }
    }
    return false;
}

void LogCapture::clear()
{
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return condition();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

QString writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes);
    }
    return path;
}

MountNamespace runInMountNamespace(QString* output)
{
    constexpr char kInner[] = "QV_TEST_IN_MOUNT_NAMESPACE";
    if (qEnvironmentVariableIsSet(kInner)) {
        return MountNamespace::Inner;
    }
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty()) {
        *output = QStringLiteral("no unshare program");
        return MountNamespace::Skipped;
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kInner), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(unshare,
        {QStringLiteral("-m"), QStringLiteral("--propagation"), QStringLiteral("private"),
            QCoreApplication::applicationFilePath(),
            QStringLiteral("--gtest_filter=%1.%2")
                .arg(QLatin1String(info->test_suite_name()), QLatin1String(info->name()))});
    child.waitForFinished(300000);
    *output = QString::fromUtf8(child.readAll());
    if (output->contains(QLatin1String("[  SKIPPED ]"))
        || (child.exitCode() != 0 && !output->contains(QLatin1String("[ RUN      ]")))) {
        return MountNamespace::Skipped;
    }
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        ADD_FAILURE() << "in its own mount namespace:\n" << output->toStdString();
    }
    return MountNamespace::Outer;
}

ChildRun runInNetworkNamespace(const char* childTest, const char* variable, QString* output)
{
    if (::geteuid() != 0) {
        *output = QStringLiteral("needs root to make a network namespace (unshare -n)");
        return ChildRun::Skipped;
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(variable), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
        {QStringLiteral("-n"), QCoreApplication::applicationFilePath(),
            QStringLiteral("--gtest_filter=") + QLatin1String(childTest)});
    const bool ended = child.waitForFinished(120000);
    *output = QString::fromLocal8Bit(child.readAll());
    if (!ended && child.error() == QProcess::FailedToStart) {
        *output = QStringLiteral("no unshare program");
        return ChildRun::Skipped;
    }
    if (output->contains(QLatin1String("unshare failed"))
        || output->contains(QLatin1String("Operation not permitted"))) {
        return ChildRun::Skipped;
    }
    return ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0
            && output->contains(QLatin1String("[  PASSED  ] 1 test"))
        ? ChildRun::Passed
        : ChildRun::Failed;
}

bool runIp(const QString& arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments.split(QLatin1Char(' ')));
    process.waitForFinished(10000);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool mountTmpfs(const QString& folder, qint64 bytes)
{
    QDir().mkpath(folder);
    const QByteArray options = "size=" + QByteArray::number(bytes) + ",mode=0700";
    return ::mount("tmpfs", QFile::encodeName(folder).constData(), "tmpfs", 0, options.constData()) == 0;
}

void fillFileSystem(const QString& folder)
{
    QFile filler(folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::Append | QIODevice::Unbuffered)) {
        return;
    }
    const QByteArray block(4096, 'f');
    for (qsizetype size = block.size(); size > 0; size /= 2) {
        while (filler.write(block.constData(), size) == size) { }
    }
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray randomBytes(qsizetype size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = char(generator.bounded(256));
    }
    return bytes;
}

} // namespace qv::test
