#pragma once

#include <QString>
#include <QVariantMap>

// How upload tells a failed item: the Agent's failure report in words.
namespace qv::agentctl {

// "Request failed: forbidden (403); the store said AccessDenied: Access Denied; check ...".
QString failureText(const QVariantMap& report);

} // namespace qv::agentctl
