#pragma once

#include "foundation/Result.h"

#include <QString>
#include <QVariantMap>
#include <QtGlobal>

// The records a job sends the main app (through the Agent): progress
// records, upload reports of a success or a failure, and the completion
// note. Their keys are in UploadKeys.h.
namespace qv::upload {

// What every progress record and upload report starts with: the job's
// meeting ID and how far it is.
struct JobProgress
{
    QString meetingID;
    float percentDone = 0.0F;
    quint64 timeLeft = 0;
};

// A progress record; spaceLeft is the storage text ("30% of 5GB used").
QVariantMap progressRecord(const JobProgress& progress, const QString& spaceLeft);

// The report of an entry whose main object was stored, from its uploadInfo:
// the main file's path, URL and size, the thumbnail's URL and size when it
// was stored too, and the screen note's or else the logo's ID.
QVariantMap successReport(
    const JobProgress& progress, const QString& spaceLeft, const QVariantMap& uploadInfo);

// The report of a failed request for the file at sourcePath; the error's
// description only when it has one.
QVariantMap failureReport(const JobProgress& progress, const QString& sourcePath, const Error& error);

// The report of a content item that was never sent (it had no plan, or its
// job was refused): for a file item, the path its bookmark names.
QVariantMap itemFailureReport(const JobProgress& progress, const QVariantMap& item, const Error& error);

// The record or report with its progress (percent done, time left) replaced:
// a report held back for its turn tells how far the job is when it goes.
QVariantMap withProgress(QVariantMap report, const JobProgress& progress);

// The note that a job has ended with every item stored.
QVariantMap completionNote(const QString& meetingID);

} // namespace qv::upload
