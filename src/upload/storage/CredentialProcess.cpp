#include "upload/storage/CredentialProcess.h"

#include "net/HttpClient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QProcess>
#include <QTimer>

namespace qv::storage {
namespace {

constexpr qsizetype kMaxKeyIdLength = 128;
constexpr qsizetype kMaxSecretLength = 128;
constexpr qsizetype kMaxTokenLength = 16 * 1024;
constexpr qsizetype kMaxExpirationLength = 64;

Error refusal(const QString& why)
{
    return Error {
        HttpErrorCode::kUserAuthenticationRequired, QStringLiteral("s3.credential_process %1").arg(why)};
}

bool isVisibleAscii(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x21 || c.unicode() > 0x7e) {
            return false;
        }
    }
    return true;
}

bool isKeyId(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')
            || u == '-' || u == '_' || u == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// A string member within its bounds: its text, or why not (the member's name, never its value).
std::optional<QString> member(const QJsonObject& object, const char* name, qsizetype longest,
    bool (*allowed)(const QString&), QString* why)
{
    const QJsonValue value = object.value(QLatin1String(name));
    if (value.isUndefined()) {
        *why = QStringLiteral("printed no %1").arg(QLatin1String(name));
        return std::nullopt;
    }
    if (!value.isString()) {
        *why = QStringLiteral("printed a %1 that is not a string").arg(QLatin1String(name));
        return std::nullopt;
    }
    const QString text = value.toString();
    if (text.isEmpty() || text.size() > longest) {
        *why = QStringLiteral("printed a %1 of %2 characters (1 to %3 are taken)")
                   .arg(QLatin1String(name))
                   .arg(text.size())
                   .arg(longest);
        return std::nullopt;
    }
    if (!allowed(text)) {
        *why = QStringLiteral("printed a %1 with characters it may not hold").arg(QLatin1String(name));
        return std::nullopt;
    }
    return text;
}

} // namespace

Result<ProcessCredentials> parseCredentialOutput(const QByteArray& output, const QDateTime& now)
{
    if (output.size() > kMaxCredentialOutput) {
        return refusal(QStringLiteral("printed more than %1 bytes").arg(kMaxCredentialOutput));
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(output, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        return refusal(QStringLiteral("printed no JSON object"));
    }
    const QJsonObject object = document.object();
    const QJsonValue version = object.value(QLatin1String("Version"));
    if (!version.isDouble() || version.toDouble() != 1.0) {
        return refusal(QStringLiteral("printed no Version 1"));
    }
    QString why;
    const std::optional<QString> keyId = member(object, "AccessKeyId", kMaxKeyIdLength, isKeyId, &why);
    if (!keyId) {
        return refusal(why);
    }
    const std::optional<QString> secret
        = member(object, "SecretAccessKey", kMaxSecretLength, isVisibleAscii, &why);
    if (!secret) {
        return refusal(why);
    }
    ProcessCredentials credentials;
    credentials.credentials.accessKeyId = *keyId;
    credentials.credentials.secret = Secret(*secret);
    if (object.contains(QLatin1String("SessionToken"))) {
        const std::optional<QString> token
            = member(object, "SessionToken", kMaxTokenLength, isVisibleAscii, &why);
        if (!token) {
            return refusal(why);
        }
        credentials.credentials.sessionToken = Secret(*token);
    }
    if (object.contains(QLatin1String("Expiration"))) {
        const std::optional<QString> text = member(
            object, "Expiration", kMaxExpirationLength, [](const QString&) { return true; }, &why);
        if (!text) {
            return refusal(why);
        }
        const QDateTime expiration = QDateTime::fromString(*text, Qt::ISODateWithMs);
        // A time without its offset is no time at all for keys: local or UTC?
        const bool hasOffset = text->endsWith(QLatin1Char('Z'))
            || (text->size() > 6
                && (text->at(text->size() - 6) == QLatin1Char('+')
                    || text->at(text->size() - 6) == QLatin1Char('-')));
        if (!expiration.isValid() || !hasOffset) {
            return refusal(
                QStringLiteral("printed an Expiration that is not an ISO 8601 time with its offset"));
        }
        if (expiration <= now) {
            return refusal(QStringLiteral("printed keys that have already expired"));
        }
        credentials.expiration = expiration;
    }
    return credentials;
}

CredentialProcess::CredentialProcess(QString commandLine, std::function<QDateTime()> now, int timeLimitMs)
    : m_commandLine(std::move(commandLine))
    , m_now(std::move(now))
    , m_timeLimitMs(timeLimitMs)
{ }

CredentialProcess::~CredentialProcess()
{
    if (m_process) {
        m_process->disconnect();
        m_process->kill();
        m_process->waitForFinished(1000);
        delete m_process;
    }
}

void CredentialProcess::run(Handler onEnded)
{
    m_waiting.push_back(std::move(onEnded));
    if (m_process) {
        return;
    }
    ++m_runs;
    const QStringList arguments = QProcess::splitCommand(m_commandLine);
    if (arguments.isEmpty()) {
        QTimer::singleShot(0, &m_context, [this] { end(refusal(QStringLiteral("names no command"))); });
        return;
    }
    m_output.clear();
    m_overflowed = false;
    m_timedOut = false;
    m_process = new QProcess;
    m_process->setProgram(arguments.first());
    m_process->setArguments(arguments.mid(1));
    m_process->setStandardInputFile(QProcess::nullDevice());
    m_process->setStandardErrorFile(QProcess::nullDevice());
    QProcess* process = m_process;
    QObject::connect(process, &QProcess::readyReadStandardOutput, &m_context, [this, process] {
        const QByteArray chunk = process->readAllStandardOutput();
        if (m_overflowed) {
            return;
        }
        if (m_output.size() + chunk.size() > kMaxCredentialOutput) {
            m_overflowed = true;
            m_output.clear();
            process->kill();
            return;
        }
        m_output += chunk;
    });
    auto timer = new QTimer(process);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, &m_context, [this, process] {
        m_timedOut = true;
        process->kill();
    });
    QObject::connect(
        process, &QProcess::errorOccurred, &m_context, [this, process](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) {
                return; // a crash or a kill ends in finished()
            }
            process->disconnect(&m_context);
            QTimer::singleShot(
                0, &m_context, [this] { end(refusal(QStringLiteral("could not be started"))); });
        });
    QObject::connect(
        process, &QProcess::finished, &m_context, [this, process](int exitCode, QProcess::ExitStatus status) {
            process->disconnect(&m_context);
            m_output += process->readAllStandardOutput();
            if (m_overflowed || m_output.size() > kMaxCredentialOutput) {
                end(refusal(QStringLiteral("printed more than %1 bytes").arg(kMaxCredentialOutput)));
            } else if (m_timedOut) {
                end(refusal(QStringLiteral("did not finish within %1 s").arg(m_timeLimitMs / 1000.0)));
            } else if (status != QProcess::NormalExit) {
                end(refusal(QStringLiteral("was ended by a signal")));
            } else if (exitCode != 0) {
                end(refusal(QStringLiteral("exited with status %1").arg(exitCode)));
            } else {
                end(parseCredentialOutput(m_output, m_now()));
            }
        });
    timer->start(m_timeLimitMs);
    process->start(QIODevice::ReadOnly);
}

void CredentialProcess::end(const Result<ProcessCredentials>& result)
{
    if (m_process) {
        m_process->deleteLater();
        m_process = nullptr;
    }
    m_output.fill('\0');
    m_output.clear();
    std::vector<Handler> waiting = std::move(m_waiting);
    m_waiting.clear();
    for (const Handler& handler : waiting) {
        if (handler) {
            handler(result);
        }
    }
}

} // namespace qv::storage
