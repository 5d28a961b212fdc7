#pragma once

#include "foundation/Result.h"
#include "upload/storage/Credentials.h"

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QProcess;

// Short-lived keys from a command (s3.credential_process), as aws-cli runs
// its credential_process: the command prints a JSON object, {"Version": 1,
// "AccessKeyId": ..., "SecretAccessKey": ..., "SessionToken": ...,
// "Expiration": "2026-12-19T07:00:00Z"}, on its standard output and exits 0.
// What it prints is outside input holding secrets: bounded, checked, and
// never logged; an error says what was wrong with it, never what it was.
namespace qv::storage {

// The most a credential process may print, and how long it may run.
inline constexpr qsizetype kMaxCredentialOutput = 64 * 1024;
inline constexpr int kCredentialProcessSeconds = 30;

// The keys a credential process handed out; no expiration: they never expire.
struct ProcessCredentials
{
    Credentials credentials;
    std::optional<QDateTime> expiration;
};

// The output of a credential process, checked against `now`: JSON of at most
// kMaxCredentialOutput bytes, Version 1, an access key ID (letters, digits,
// "-", "_", ".", at most 128), a secret (visible ASCII, at most 128), a
// session token when given (visible ASCII, at most 16 KiB) and an Expiration
// when given (ISO 8601 with its offset, later than now). Other members are
// left alone. kUserAuthenticationRequired otherwise.
Result<ProcessCredentials> parseCredentialOutput(const QByteArray& output, const QDateTime& now);

// Runs the command line, split as QProcess::splitCommand() splits it and
// started without a shell, with no standard input and its standard error
// dropped. One run at a time: run() while one runs only adds its handler to
// the run's. A run that exceeds the time limit or prints more than
// kMaxCredentialOutput is killed. Handlers run on the thread of the event
// loop, after run() has returned.
class CredentialProcess
{
public:
    using Handler = std::function<void(const Result<ProcessCredentials>& result)>;

    CredentialProcess(QString commandLine, std::function<QDateTime()> now,
        int timeLimitMs = kCredentialProcessSeconds * 1000);
    ~CredentialProcess();
    CredentialProcess(const CredentialProcess&) = delete;
    CredentialProcess& operator=(const CredentialProcess&) = delete;

    void run(Handler onEnded);
    bool isRunning() const { return m_process != nullptr; }
    // The runs begun so far.
    int runs() const { return m_runs; }

private:
    void end(const Result<ProcessCredentials>& result);

    QString m_commandLine;
    std::function<QDateTime()> m_now;
    int m_timeLimitMs;
    QProcess* m_process = nullptr;
    QByteArray m_output;
    bool m_overflowed = false;
    bool m_timedOut = false;
    std::vector<Handler> m_waiting;
    int m_runs = 0;
    QObject m_context;
};

} // namespace qv::storage
