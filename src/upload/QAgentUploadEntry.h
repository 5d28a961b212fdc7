#pragma once

#include "upload/QAgentUpload.h"

#include <QList>
#include <QString>
#include <QVariantMap>
#include <QtGlobal>

#include <optional>

namespace qv {

// One upload plan entry while its parts travel; shared by the files of
// QAgentUpload (the step loop, the sending, the outcomes).
struct QAgentUpload::Entry
{
    qint64 itemId = 0; // in the ledger
    QVariantMap uploadInfo;
    int parts = 1;
    int ended = 0;
    bool mainStored = false;
    bool thumbStored = false;
    QString thumbKey;
    quint64 thumbSize = 0;
    // What the main app hears of the item, held back until every item before
    // it has ended: its failure reports in the order they came, then its
    // success report (kept in the ledger under reportId).
    bool finished = false;
    QList<QVariantMap> failureReports;
    std::optional<QVariantMap> successReport;
    qint64 reportId = 0;
};

} // namespace qv
