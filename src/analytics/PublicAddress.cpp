#include "analytics/PublicAddress.h"

#include "analytics/SegmentFormat.h"
#include "foundation/Settings.h"
#include "foundation/SystemLog.h"
#include "net/HttpClient.h"
#include "platform/ChildEnvironment.h"

#include <QHostAddress>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <optional>

namespace qv {

PublicAddress& PublicAddress::process()
{
    static PublicAddress values;
    return values;
}

bool isIpAddress(const QString& text)
{
    if (text.isEmpty() || text.size() > 45) {
        return false;
    }
    for (const QChar c : text) {
        const bool allowed = c.isDigit() || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
            || (c >= QLatin1Char('A') && c <= QLatin1Char('F')) || c == QLatin1Char('.')
            || c == QLatin1Char(':');
        if (!allowed) {
            return false;
        }
    }
    // Only the dotted quad counts for IPv4 ("203.0.113" is no address here).
    if (!text.contains(QLatin1Char(':')) && text.count(QLatin1Char('.')) != 3) {
        return false;
    }
    return !QHostAddress(text).isNull();
}

PublicAddressLookup::Config PublicAddressLookup::configFromSettings(const Settings& settings)
{
    Config config;
    config.digProgram = settings.string(QStringLiteral("lookup.dig"));
    config.resolver = settings.string(QStringLiteral("lookup.resolver"));
    config.specialName = settings.string(QStringLiteral("lookup.special_name"));
    config.geolocationHost = settings.string(QStringLiteral("lookup.geolocation_host"));
    config.caFile = settings.string(QStringLiteral("lookup.ca_file"));
    return config;
}

namespace {

// More than any address; dig's output beyond it is no address.
constexpr qsizetype kMaxDigOutputBytes = 4096;
// What is kept of dig's error output for the log; the rest is read and dropped.
constexpr qsizetype kMaxDigErrorBytes = 200;
// A country code with room for a line end and some white space; an answer
// over it is no country code.
constexpr qsizetype kMaxCountryAnswerBytes = 64;
// What the log shows of a refused answer.
constexpr qsizetype kExcerptBytes = 40;

// The start of bytes from outside as one short printable line.
QString excerpt(const QByteArray& bytes, qsizetype limit = kExcerptBytes)
{
    QString text;
    for (const char c : bytes.first(std::min(limit, bytes.size()))) {
        text += c >= 0x20 && c < 0x7f ? QLatin1Char(c) : QLatin1Char('?');
    }
    if (bytes.size() > limit) {
        text += QStringLiteral("...");
    }
    return text;
}

// The address is dig's whole output up to its first line end, if any.
QString addressIn(const QByteArray& output)
{
    const qsizetype end = output.indexOf('\n');
    const std::optional<QString> text = segment::decodeUtf8(end < 0 ? output : output.first(end));
    return text && isIpAddress(*text) ? *text : QString();
}

bool isAsciiLetter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

} // namespace

QString countryInAnswer(const HttpResponse& response, QString* refusal)
{
    const auto refuse = [refusal](const QString& why) {
        if (refusal) {
            *refusal = why;
        }
        return QString();
    };
    if (response.transportFailed) {
        return refuse(QStringLiteral("no answer (%1)").arg(excerpt(response.errorText.toUtf8(), 200)));
    }
    const QString what = QStringLiteral("status %1, %2 bytes").arg(response.status).arg(response.body.size());
    if (response.status != 200) {
        return refuse(QStringLiteral("%1: \"%2\"").arg(what, excerpt(response.body)));
    }
    if (response.body.size() > kMaxCountryAnswerBytes) {
        return refuse(QStringLiteral("%1, over %2").arg(what).arg(kMaxCountryAnswerBytes));
    }
    const QByteArray code = response.body.trimmed();
    if (code.size() != 2 || !isAsciiLetter(code.at(0)) || !isAsciiLetter(code.at(1))) {
        return refuse(QStringLiteral("%1, no country code: \"%2\"").arg(what, excerpt(response.body)));
    }
    return QString::fromLatin1(code.toUpper());
}

void PublicAddressLookup::ProcessRelease::operator()(QProcess* process) const
{
    // No signal of it reaches the lookup any more; it is deleted from the
    // event loop, as it may be the sender of the signal being handled.
    process->disconnect();
    if (process->state() == QProcess::NotRunning) {
        process->deleteLater();
        return;
    }
    // Gone once the killed process has ended, so that its end is collected.
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    process->kill();
}

PublicAddressLookup::PublicAddressLookup(Config config, HttpClient& http)
    : m_config(std::move(config))
    , m_http(http)
    , m_context(std::make_unique<QObject>())
{ }

PublicAddressLookup::~PublicAddressLookup()
{
    cancel();
}

void PublicAddressLookup::cancel()
{
    m_dig.reset();
    m_digOutput.clear();
    m_digErrors.clear();
    m_digErrorBytes = 0;
    m_addressHandler = nullptr;
    if (m_countryTransfer) {
        m_http.cancel(*std::exchange(m_countryTransfer, std::nullopt));
    }
    m_context = std::make_unique<QObject>();
}

void PublicAddressLookup::later(std::function<void()> function)
{
    QMetaObject::invokeMethod(m_context.get(), std::move(function), Qt::QueuedConnection);
}

void PublicAddressLookup::lookUp(LookupHandler done)
{
    cancel();
    retrieveIPAddress([this, done = std::move(done)](const QString& ipAddress) {
        retrieveCountry(ipAddress, [ipAddress, done](const QString& country) { done(ipAddress, country); });
    });
}

void PublicAddressLookup::retrieveIPAddress(AddressHandler done)
{
    m_dig.reset();
    m_digOutput.clear();
    m_digErrors.clear();
    m_digErrorBytes = 0;
    m_addressHandler = std::move(done);
    m_dig.reset(new QProcess);
    QProcess* dig = m_dig.get();
    dig->setProgram(m_config.digProgram);
    dig->setArguments({QStringLiteral("+short"), m_config.specialName, QLatin1Char('@') + m_config.resolver});
    dig->setInputChannelMode(QProcess::ForwardedInputChannel);
    dig->setProcessEnvironment(childEnvironment());
    dig->setProcessChannelMode(QProcess::SeparateChannels);
    QObject::connect(dig, &QProcess::readyReadStandardError, dig, [this, dig] { keepDigErrors(*dig); });
    QObject::connect(dig, &QProcess::readyReadStandardOutput, dig, [this, dig] {
        m_digOutput += dig->readAllStandardOutput();
        if (m_digOutput.size() > kMaxDigOutputBytes) {
            digEnded(false);
        }
    });
    QObject::connect(dig, &QProcess::finished, dig, [this, dig](int, QProcess::ExitStatus status) {
        m_digOutput += dig->readAllStandardOutput();
        keepDigErrors(*dig);
        digEnded(status == QProcess::NormalExit);
    });
    QObject::connect(dig, &QProcess::errorOccurred, dig, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) {
            digEnded(false);
        }
    });
    auto* limit = new QTimer(dig);
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer);
    QObject::connect(limit, &QTimer::timeout, dig, [this] { digEnded(false); });
    limit->start(std::max(0, m_config.digTimeLimitMs));
    dig->start(QIODevice::ReadOnly);
}

void PublicAddressLookup::keepDigErrors(QProcess& dig)
{
    // Read to the end, so that dig never waits on a full pipe, but only the
    // start is kept.
    const QByteArray bytes = dig.readAllStandardError();
    m_digErrorBytes += bytes.size();
    if (m_digErrors.size() <= kMaxDigErrorBytes) {
        m_digErrors += bytes.first(std::min(bytes.size(), kMaxDigErrorBytes + 1 - m_digErrors.size()));
    }
}

void PublicAddressLookup::digEnded(bool usable)
{
    const QString address = usable ? addressIn(m_digOutput) : QString();
    if (m_digErrorBytes > 0) {
        systemLog(QStringLiteral("AGENT: dig wrote %1 bytes of errors: %2")
                      .arg(m_digErrorBytes)
                      .arg(excerpt(m_digErrors.trimmed(), kMaxDigErrorBytes)));
    }
    m_dig.reset();
    m_digOutput.clear();
    m_digErrors.clear();
    m_digErrorBytes = 0;
    // Never before the call that started dig returned (a dig that cannot
    // start fails inside start()).
    if (AddressHandler done = std::exchange(m_addressHandler, nullptr)) {
        later([done = std::move(done), address] { done(address); });
    }
}

void PublicAddressLookup::retrieveCountry(const QString& ipAddress, CountryHandler done)
{
    // The address comes from the network; only an address (or nothing, which
    // asks about the caller) may become part of the path.
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setAuthority(m_config.geolocationHost, QUrl::StrictMode);
    url.setPath(QLatin1Char('/') + ipAddress + QStringLiteral("/country"), QUrl::StrictMode);
    if ((!ipAddress.isEmpty() && !isIpAddress(ipAddress)) || !url.isValid() || url.host().isEmpty()) {
        later([done = std::move(done)] { done(QString()); });
        return;
    }

    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Cache-Control", "no-cache"}};
    request.timeoutSeconds = m_config.countryTimeoutSeconds;
    request.caFile = m_config.caFile;
    // A country is two letters: a longer answer ends the transfer at once.
    request.maxAnswerBytes = kMaxCountryAnswerBytes;

    m_countryTransfer = m_http.send(request, [this, done = std::move(done)](const HttpResponse& response) {
        m_countryTransfer.reset();
        QString refusal;
        const QString country = countryInAnswer(response, &refusal);
        if (country.isEmpty()) {
            systemLog(QStringLiteral("AGENT: the geolocation service gave no country: ") + refusal);
        }
        done(country);
    });
}

} // namespace qv
