#include "UploadFailures.h"

#include "wire/UploadKeys.h"

namespace qv::agentctl {

namespace {

// What to check for a failure report: the setting or the thing behind it.
QString whatToCheck(const QVariantMap& report)
{
    const int status = report.value(report::errorHTTPStatus).toInt();
    const QString code = report.value(report::errorServiceCode).toString();
    const int error = report.value(report::errorCode).toInt();
    const QString description = report.value(report::errorLocalizedDescription).toString();
    if (code == QLatin1String("NoSuchBucket") || (status == 404 && code.isEmpty())) {
        return QStringLiteral("check s3.bucket, and s3.addressing for the store (path or virtual)");
    }
    if (code == QLatin1String("InvalidAccessKeyId")) {
        return QStringLiteral("check s3.access_key_id");
    }
    if (code == QLatin1String("SignatureDoesNotMatch") || status == 403) {
        return QStringLiteral("check s3.access_key_id and s3.secret_access_key, and s3.signature (v2 or v4)");
    }
    if (code == QLatin1String("AuthorizationHeaderMalformed") || code == QLatin1String("InvalidRequest")) {
        return QStringLiteral("check s3.signature and s3.region");
    }
    if (status != 0) {
        return QStringLiteral("check s3.endpoint, s3.bucket and the store's own log");
    }
    switch (error) {
    case -1003: // cannot find the host
        return QStringLiteral(
            "check s3.endpoint, and s3.addressing (virtual puts the bucket before the host)");
    case -1004: // cannot connect
    case -1001: // timed out
    case -1005: // connection lost
    case -1009: // not connected
        return QStringLiteral(
            "check s3.endpoint (host and port), s3.secure, and that the store is up and reachable");
    case -1200: // TLS
    case -1202:
    case -1205:
        return QStringLiteral("check s3.secure (true for HTTPS) and s3.ca_file for a private certificate");
    case 256:
    case 257:
    case 260:
    case 265:
        return QStringLiteral("check the file: it must stay readable and unchanged until it is stored");
    default:
        break;
    }
    if (description.contains(QLatin1String("ID cannot be used"))) {
        return QStringLiteral(
            "check --user and --meeting: no \"/\", \"+\", control character, \".\" or \"..\"");
    }
    return QStringLiteral("see the Agent's log");
}

} // namespace

QString failureText(const QVariantMap& report)
{
    QString text = report.value(report::errorLocalizedDescription).toString();
    if (text.isEmpty()) {
        text = QStringLiteral("error %1").arg(report.value(report::errorCode).toLongLong());
    }
    const QString code = report.value(report::errorServiceCode).toString();
    const QString message = report.value(report::errorServiceMessage).toString();
    if (!code.isEmpty() || !message.isEmpty()) {
        text
            += QStringLiteral("; the store said %1").arg(code.isEmpty() ? QStringLiteral("(no code)") : code);
        if (!message.isEmpty()) {
            text += QStringLiteral(": ") + message;
        }
    }
    return text + QStringLiteral("; ") + whatToCheck(report);
}

} // namespace qv::agentctl
