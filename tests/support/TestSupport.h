#pragma once

#include "foundation/Clock.h"

#include <QDateTime>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimeZone>

#include <functional>
#include <mutex>

namespace qv::test {

// A scratch folder that also points the XDG folders, TMPDIR and the settings
// file into itself for as long as it lives, so a test never touches the
// user's real files. The previous environment comes back when it ends.
class ScratchHome
{
public:
    ScratchHome();
    ~ScratchHome();
    ScratchHome(const ScratchHome&) = delete;
    ScratchHome& operator=(const ScratchHome&) = delete;

    QString path() const { return m_dir.path(); }
    QString file(const QString& relative) const { return m_dir.filePath(relative); }
    // The environment a child process (the Agent) should run with.
    QProcessEnvironment environment() const;

private:
    QTemporaryDir m_dir;
    QList<QPair<QByteArray, QByteArray>> m_saved;
};

// Sets an environment variable for a scope.
class ScopedEnv
{
public:
    ScopedEnv(const char* name, const QString& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    QByteArray m_name;
    QByteArray m_old;
    bool m_had;
};

// A clock that stands still until the test moves it.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(QDateTime start = QDateTime(QDate(2026, 12, 18), QTime(9, 0), QTimeZone::utc()))
        : m_now(std::move(start))
    { }
    QDateTime now() const override { return m_now; }
    qint64 monotonicMs() const override { return m_monotonicMs; }
    // A step of the wall clock only, as NTP or the user makes one.
    void set(QDateTime now) { m_now = std::move(now); }
    // Time passes: both clocks move on.
    void advanceMs(qint64 ms)
    {
        m_now = m_now.addMSecs(ms);
        m_monotonicMs += ms;
    }

private:
    QDateTime m_now;
    qint64 m_monotonicMs = 1'000'000;
};

// Collects the system log's lines while it lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const;
    bool contains(const QString& text) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// Runs the event loop until the condition holds or the time is up; returns the condition.
bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000);

// Writes bytes to a file (creating folders); returns the path.
QString writeFile(const QString& path, const QByteArray& bytes);
QByteArray readFile(const QString& path);

// Runs the current test again in a child process with a mount namespace of
// its own (unshare -m), where it may mount a small tmpfs (mountTmpfs) without
// touching the machine's mounts. The outer process gets Outer (and a failure
// when the inner run failed) or Skipped (no namespace, or the inner run
// skipped; output says why); the inner one gets Inner.
enum class MountNamespace { Inner, Outer, Skipped };
MountNamespace runInMountNamespace(QString* output);
// Runs the test suite.name of this program (a *Child suite, which CTest does
// not list) in a child process with a network namespace of its own (unshare
// -n), with `variable` set to 1 there. Passed when the child passed; a
// failure with its output when it ran and failed; skipped (with the reason
// in output) when no namespace can be made here (not root, no unshare).
enum class ChildRun { Passed, Failed, Skipped };
ChildRun runInNetworkNamespace(const char* childTest, const char* variable, QString* output);
// Runs `ip` with the arguments (split at spaces); whether it succeeded.
bool runIp(const QString& arguments);

// Mounts a tmpfs of the size on the folder (made when missing).
bool mountTmpfs(const QString& folder, qint64 bytes);
// Fills the file system that holds the folder up to its last byte.
void fillFileSystem(const QString& folder);

// In a test body: the rest of the test runs again in a mount namespace of its
// own (runInMountNamespace; the outer run returns, or skips when there is no
// namespace), with a tmpfs of the size on the folder (or skips when it cannot
// be mounted).
#define QV_TEST_ON_A_SMALL_TMPFS(folder, bytes)                                                              \
    do {                                                                                                     \
        QString qvNamespaceOutput;                                                                           \
        switch (::qv::test::runInMountNamespace(&qvNamespaceOutput)) {                                       \
        case ::qv::test::MountNamespace::Skipped:                                                            \
            GTEST_SKIP() << "no mount namespace for a small tmpfs: " << qvNamespaceOutput.toStdString();     \
        case ::qv::test::MountNamespace::Outer:                                                              \
            return;                                                                                          \
        case ::qv::test::MountNamespace::Inner:                                                              \
            break;                                                                                           \
        }                                                                                                    \
        if (!::qv::test::mountTmpfs(folder, bytes)) {                                                        \
            GTEST_SKIP() << "cannot mount a tmpfs";                                                          \
        }                                                                                                    \
    } while (false)

// Bytes that do not compress and differ from seed to seed, the same every run.
QByteArray randomBytes(qsizetype size, quint32 seed = 7);

} // namespace qv::test

// Readable failure output for Qt values in GoogleTest assertions.
#include "foundation/TextFormat.h"

#include <ostream>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QVariant& value, std::ostream* os)
{
    *os << value.typeName() << ' ' << qv::describeValue(value).toStdString();
}
inline void PrintTo(const QVariantMap& value, std::ostream* os)
{
    *os << qv::describeValue(value).toStdString();
}
inline void PrintTo(const QVariantList& value, std::ostream* os)
{
    *os << qv::describeValue(value).toStdString();
}
inline void PrintTo(const QByteArray& value, std::ostream* os)
{
    *os << "bytes " << value.toHex().toStdString();
}
