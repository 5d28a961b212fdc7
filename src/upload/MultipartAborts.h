#pragma once

#include "upload/SharedContainer.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <chrono>
#include <deque>
#include <memory>

class QDirIterator;

namespace qv::storage {
class S3Client;
}

// At start-up, the multipart uploads an earlier run left open that no pending
// item continues are aborted (the bucket bills them until then), and their
// records dropped. The records are outside input and may be many: the folder
// is read a few files a turn of the event loop, at most kMaxQueued uploads are
// held at once (the files after them wait until those have ended), and at most
// kInFlight aborts go out at a time. An abort answered as done, or with "no
// such upload" (gone already), drops the record; any other failure keeps it
// and holds every abort for a while, doubling from kFirstHold up to kLongestHold
// while failures go on in a row. A record file that is none of its job's (see
// MultipartRecords) sends nothing and is set aside as "<name>.bad-<time>".
namespace qv::upload {

class MultipartAborts
{
public:
    static constexpr int kInFlight = 4;
    static constexpr qsizetype kMaxQueued = 4096;
    static constexpr int kFilesPerTurn = 2;
    static constexpr std::chrono::milliseconds kFirstHold = std::chrono::seconds(15);
    static constexpr std::chrono::milliseconds kLongestHold = std::chrono::hours(1);

    explicit MultipartAborts(SharedContainer container);
    ~MultipartAborts();
    MultipartAborts(const MultipartAborts&) = delete;
    MultipartAborts& operator=(const MultipartAborts&) = delete;

    // Begins with the records in the folder now; uploads under neededKeys are
    // those pending items will continue, and stay.
    void start(const QSet<QString>& neededKeys, storage::S3Client& storage);

    // Every record read and every abort ended (none held for a retry).
    bool settled() const;

private:
    struct FileWork;
    struct Abort
    {
        std::shared_ptr<FileWork> file;
        QString key;
        QString uploadId;
    };

    void pump();
    void schedule();
    void readFile(const QString& name);
    void send(Abort abort);
    void ended(const Abort& abort, bool done);
    void flush(FileWork& file);
    void noteSettled();

    SharedContainer m_container;
    storage::S3Client* m_storage = nullptr;
    QSet<QString> m_neededKeys;
    std::unique_ptr<QDirIterator> m_names;
    std::deque<Abort> m_queue;
    int m_inFlight = 0;
    bool m_held = false;
    bool m_waitLogged = false;
    bool m_settledLogged = false;
    bool m_scheduled = false;
    std::chrono::milliseconds m_nextHold = kFirstHold;
    QObject m_context;
    QTimer m_holdTimer;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace qv::upload
