/*
 * Works through the folder of multipart records in turns of the event loop. pump() reads a few
 * record files into m_queue and sends aborts from its front; it is called again by the zero timer,
 * by each answer that arrives and by the end of a hold. The aborts of one file share a FileWork,
 * which gathers the ids that ended so that the file is not rewritten for each of them. start()
 * must come first, as it sets the storage client and the folder iterator; while that iterator
 * exists, names may be left to look at.
 */
#include "upload/MultipartAborts.h"

#include "foundation/SystemLog.h"
#include "foundation/TextFormat.h"
#include "platform/OwnFiles.h"
#include "upload/Identifiers.h"
#include "upload/MultipartRecords.h"
#include "upload/storage/S3Client.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace qv::upload {
namespace {

} // namespace

// The aborts of one record file that have not ended, and the ids of those that
// ended, to drop from the file in one write.
struct MultipartAborts::FileWork
{
    MultipartRecords records;
    int outstanding = 0;
    QStringList ended;
};

MultipartAborts::MultipartAborts(SharedContainer container)
    : m_container(std::move(container))
{
    m_holdTimer.setSingleShot(true);
    // The end of a hold leaves m_nextHold as it is: only an abort that succeeds sets it back, so a
    // failure right after a hold brings a longer one.
    QObject::connect(&m_holdTimer, &QTimer::timeout, &m_context, [this] {
        m_held = false;
        pump();
    });
}

// Defined here because the header only forward-declares QDirIterator. Ids that ended but were not
// flushed stay in their file, so a later run aborts them once more.
MultipartAborts::~MultipartAborts() = default;

// The client is kept as a plain pointer and must outlive the aborts. Without a folder nothing is
// begun.
void MultipartAborts::start(const QSet<QString>& neededKeys, storage::S3Client& storage)
{
    const auto folder = m_container.multipartURL();
    if (!folder) {
        return;
    }
    m_storage = &storage;
    m_neededKeys = neededKeys;
    m_names = std::make_unique<QDirIterator>(*folder, QDir::Files | QDir::Hidden | QDir::System);
    m_settledLogged = false;
    schedule();
}

bool MultipartAborts::settled() const
{
    return !m_names && m_queue.empty() && m_inFlight == 0;
}

void MultipartAborts::schedule()
{
    // One pending timer is enough. With m_context as its receiver, it is dropped when this object
    // goes.
    if (m_scheduled) {
        return;
    }
    m_scheduled = true;
    QTimer::singleShot(0, &m_context, [this] {
        m_scheduled = false;
        pump();
    });
}

void MultipartAborts::pump()
{
    // A few files a turn, and only while their uploads fit in the queue.
    for (int read = 0; m_names && read < kFilesPerTurn;) {
        // There must be room for the fullest file allowed before the next name is taken, so the
        // iterator stays where it is and that file is read later.
        if (m_queue.size() + MultipartRecords::kMaxUploadsPerFile > std::size_t(kMaxQueued)) {
            if (!m_waitLogged) {
                m_waitLogged = true;
                systemLog(formatText(
                    QStringLiteral("AGENT: more than %@ multipart uploads of an earlier run to abort; the "
                                   "rest are read as these end"),
                    {QString::number(kMaxQueued)}));
            }
            break;
        }
        if (!m_names->hasNext()) {
            m_names.reset();
            break;
        }
        m_names->next();
        const QString name = m_names->fileName();
        // Names passed over do not count towards the files of this turn.
        if (ownfiles::isTemporary(name) || ownfiles::isSetAside(name) || jobKeyProblem(name)) {
            continue;
        }
        readFile(name);
        ++read;
    }
    while (!m_held && m_inFlight < kInFlight && !m_queue.empty()) {
        Abort abort = std::move(m_queue.front());
        m_queue.pop_front();
        send(std::move(abort));
    }
    // With the queue too full no timer is set, as it would only spin: the next answer or the end
    // of the hold calls pump() again.
    if (m_names && m_queue.size() + MultipartRecords::kMaxUploadsPerFile <= std::size_t(kMaxQueued)) {
        schedule();
    }
    noteSettled();
}

void MultipartAborts::readFile(const QString& name)
{
    const MultipartRecords records(m_container, name);
    const MultipartRecords::Contents contents = records.read();
    const auto path = m_container.multipartURLForUUID(name);
    if (!path) {
        return;
    }
    if (!contents.refusal.isEmpty()) {
        // A file that is no property list was set aside as it was read.
        if (QFileInfo::exists(*path)) {
            ownfiles::setAside(*path, contents.refusal);
        }
        return;
    }
    if (contents.usable.empty() && contents.abortOnly.empty()) {
        QFile::remove(*path); // nothing in it could be continued or aborted
        return;
    }
    auto file = std::make_shared<FileWork>(FileWork {records, 0, {}});
    for (const auto* list : {&contents.usable, &contents.abortOnly}) {
        for (const MultipartRecord& record : *list) {
            // Only a usable record can be continued, so an abort-only one is aborted even under a
            // needed key.
            if (list == &contents.usable && m_neededKeys.contains(record.key)) {
                continue;
            }
            ++file->outstanding;
            m_queue.push_back({file, record.key, record.state.uploadId});
        }
    }
    if (file->outstanding > 0) {
        // One line a file: the failures are logged one by one, and they are few.
        systemLog(
            formatText(QStringLiteral("AGENT: aborting %@ multipart uploads of %@, which no job continues"),
                {QString::number(file->outstanding), name}));
    }
}

void MultipartAborts::send(Abort abort)
{
    ++m_inFlight;
    // Copied first: the lambda below moves abort away within the same call, and the order in which
    // arguments are evaluated is not fixed.
    const QString key = abort.key;
    const QString uploadId = abort.uploadId;
    m_storage->abortMultipartUpload(
        key, uploadId, [this, alive = std::weak_ptr<int>(m_alive), abort = std::move(abort)](bool done) {
            if (alive.lock()) {
                ended(abort, done);
            }
        });
}

void MultipartAborts::ended(const Abort& abort, bool done)
{
    --m_inFlight;
    FileWork& file = *abort.file;
    if (done) {
        m_nextHold = kFirstHold;
        --file.outstanding;
        file.ended << abort.uploadId;
        if (file.outstanding == 0) {
            flush(file);
        }
    } else {
        // Kept for a later try, after the others: a refusing service gets no
        // more until the hold is over.
        flush(file);
        m_queue.push_back(abort);
        // Aborts already out may fail together. Only the first starts a hold, so four failures at
        // once wait 15 s once and do not double it four times.
        if (!m_held) {
            m_held = true;
            m_holdTimer.start(m_nextHold);
            // Failures in a row hold for 15 s, 30 s, 60 s and so on; after 1920 s the doubled 3840
            // s is cut to one hour.
            m_nextHold = std::min(m_nextHold * 2, kLongestHold);
        }
    }
    pump();
}

void MultipartAborts::flush(FileWork& file)
{
    if (!file.ended.isEmpty()) {
        file.records.remove(file.ended);
        file.ended.clear();
    }
}

void MultipartAborts::noteSettled()
{
    if (settled() && !m_settledLogged) {
        m_settledLogged = true;
        systemLog(QStringLiteral("AGENT: the multipart uploads of earlier runs are settled"));
    }
}

} // namespace qv::upload
