#pragma once

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace qv {

// An append-only file of property-list dictionaries, beside a file that holds
// the rest of the same records: adding a record writes that record alone, so
// what it costs does not grow with the records before it.
//
// The file starts with a four-byte mark ("QVJ1"); each record follows as a
// frame: its length and the CRC-32 of its bytes (each four bytes, big-endian),
// then the record as a binary property list. A reader takes the frames up to
// the first one that is cut short, too long or does not match its CRC, and
// drops that one and the rest: a write cut short by a crash or a full disk
// loses that record alone. A failed append cuts the file back to its last
// whole frame, so the next one follows a whole file.
//
// Appends reach the file with write(): once append() returns, the record
// survives the end of the process (SIGKILL included). The file's data is then
// synced on a worker thread (fdatasync, one at a time; appends made meanwhile
// go with the next), which takes milliseconds to a few hundred on a busy disk
// and so must not hold up the caller: a crash of the whole machine may lose
// the records of the sync under way. Like the Agent's other own files, the
// journal is never reached through a link, and it is made 0600.
class RecordJournal
{
public:
    // The largest record a frame holds; a larger one is refused by append().
    static constexpr qint64 kMaxRecordBytes = 1024 * 1024;

    struct Contents
    {
        // Oldest first: at most the newest maxRecords whole frames, less those
        // whose bytes are no dictionary.
        QList<QVariantMap> records;
        // True when something after the last whole frame was dropped, or the
        // file was refused (over the size limit, not a regular file, no mark).
        bool damaged = false;
    };

    // limit: the largest file read() takes.
    RecordJournal(QString path, qint64 limit);
    ~RecordJournal();
    RecordJournal(const RecordJournal&) = delete;
    RecordJournal& operator=(const RecordJournal&) = delete;

    const QString& path() const { return m_path; }

    // Reads the file; a missing file holds nothing. A file over the limit is
    // refused (it reads as empty and damaged, and the next append starts it
    // anew). Every frame's length and CRC are checked, but at most maxRecords
    // (the newest) are parsed.
    Contents read(qsizetype maxRecords);

    // Appends one record. A file this object has not read yet is scanned
    // first; a damaged tail is cut off before the new frame.
    bool append(const QVariantMap& record, QString* error = nullptr);

    // Removes the file, once its records are kept elsewhere.
    void remove();

    // Renames the file to target (replacing what is there); the next append
    // starts a new file at the path.
    bool moveTo(const QString& target, QString* error = nullptr);

    // The whole frames in the file and its size up to the last of them (as
    // this object last read or wrote it).
    qsizetype frames() const { return m_frames; }
    qint64 bytes() const { return m_bytes; }

private:
    struct Syncer;

    bool open(QString* error);
    void close();

    QString m_path;
    qint64 m_limit;
    int m_fd = -1;
    std::shared_ptr<Syncer> m_syncer; // of the open file
    bool m_known = false; // frames and bytes are those of the file
    qsizetype m_frames = 0;
    qint64 m_bytes = 0;
};

} // namespace qv
