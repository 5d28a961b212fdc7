#include "platform/RecordJournal.h"

#include "platform/FileDescriptor.h"
#include "platform/OwnFiles.h"
#include "wire/PropertyList.h"

#include <QFile>
#include <QThreadPool>
#include <QtEndian>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

constexpr char kMark[] = {'Q', 'V', 'J', '1'};
constexpr qint64 kMarkSize = sizeof(kMark);
constexpr qint64 kFrameHeaderSize = 8;

constexpr std::array<quint32, 256> makeCrcTable()
{
    std::array<quint32, 256> table {};
    for (quint32 i = 0; i < 256; ++i) {
        quint32 c = i;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[i] = c;
    }
    return table;
}

// CRC-32 as zlib and PNG have it.
quint32 crc32(const char* data, qint64 size)
{
    static constexpr std::array<quint32, 256> kTable = makeCrcTable();
    quint32 c = 0xFFFFFFFFu;
    for (qint64 i = 0; i < size; ++i) {
        c = kTable[(c ^ static_cast<quint8>(data[i])) & 0xFF] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// The length of the whole frame at offset, or 0 when none starts there.
qint64 frameAt(const QByteArray& bytes, qint64 offset)
{
    if (bytes.size() - offset < kFrameHeaderSize) {
        return 0;
    }
    const char* header = bytes.constData() + offset;
    const qint64 length = qFromBigEndian<quint32>(header);
    if (length == 0 || length > RecordJournal::kMaxRecordBytes
        || length > bytes.size() - offset - kFrameHeaderSize) {
        return 0;
    }
    if (crc32(header + kFrameHeaderSize, length) != qFromBigEndian<quint32>(header + 4)) {
        return 0;
    }
    return kFrameHeaderSize + length;
}

} // namespace

// Syncs the data of the open file on a pool thread, one sync at a time. It
// holds a file descriptor of its own, so a sync under way outlives a close.
struct RecordJournal::Syncer
{
    explicit Syncer(int descriptor)
        : fd(descriptor)
    { }

    static void request(const std::shared_ptr<Syncer>& syncer)
    {
        syncer->dirty.store(true);
        if (syncer->fd.get() < 0 || syncer->running.exchange(true)) {
            return; // the sync under way looks at dirty again when it ends
        }
        QThreadPool::globalInstance()->start([syncer] {
            for (;;) {
                while (syncer->dirty.exchange(false)) {
                    ::fdatasync(syncer->fd.get());
                }
                syncer->running.store(false);
                // An append between the last look and the store above.
                if (!syncer->dirty.load() || syncer->running.exchange(true)) {
                    return;
                }
            }
        });
    }

    const FileDescriptor fd;
    std::atomic<bool> dirty {false};
    std::atomic<bool> running {false};
};

RecordJournal::RecordJournal(QString path, qint64 limit)
    : m_path(std::move(path))
    , m_limit(limit)
{ }

RecordJournal::~RecordJournal()
{
    close();
}

RecordJournal::Contents RecordJournal::read(qsizetype maxRecords)
{
    close();
    m_known = true;
    m_frames = 0;
    m_bytes = 0;
    Contents contents;
    struct stat info
    { };
    if (::lstat(QFile::encodeName(m_path).constData(), &info) != 0 && errno == ENOENT) {
        return contents;
    }
    const std::optional<QByteArray> bytes = ownfiles::read(m_path, m_limit);
    if (!bytes || (!bytes->isEmpty() && !bytes->startsWith(QByteArrayView(kMark, kMarkSize)))) {
        contents.damaged = true;
        return contents;
    }
    if (bytes->isEmpty()) {
        return contents;
    }
    // The whole frames first (their CRCs checked), then the newest of them parsed.
    qint64 end = kMarkSize;
    for (qint64 length = frameAt(*bytes, end); length > 0; length = frameAt(*bytes, end)) {
        end += length;
        ++m_frames;
    }
    m_bytes = end;
    contents.damaged = end < bytes->size();
    qsizetype skip = maxRecords < m_frames ? m_frames - maxRecords : 0;
    for (qint64 at = kMarkSize; at < end;) {
        const qint64 length = qFromBigEndian<quint32>(bytes->constData() + at);
        if (skip > 0) {
            --skip;
        } else if (const std::optional<QVariantMap> record = plist::parseDictionary(
                       QByteArray::fromRawData(bytes->constData() + at + kFrameHeaderSize, length))) {
            contents.records.append(*record);
        }
        at += kFrameHeaderSize + length;
    }
    return contents;
}

bool RecordJournal::append(const QVariantMap& record, QString* error)
{
    QString ignored;
    QString& why = error ? *error : ignored;
    const std::optional<QByteArray> payload = plist::serialize(record, plist::Format::Binary);
    if (!payload) {
        why = QStringLiteral("the record has no property-list form");
        return false;
    }
    if (payload->size() > kMaxRecordBytes) {
        why = QStringLiteral("the record is larger than %1 bytes").arg(kMaxRecordBytes);
        return false;
    }
    if (m_fd < 0 && !open(&why)) {
        return false;
    }
    QByteArray frame;
    frame.reserve(kMarkSize + kFrameHeaderSize + payload->size());
    if (m_bytes == 0) {
        frame.append(kMark, kMarkSize);
    }
    char header[kFrameHeaderSize];
    qToBigEndian<quint32>(static_cast<quint32>(payload->size()), header);
    qToBigEndian<quint32>(crc32(payload->constData(), payload->size()), header + 4);
    frame.append(header, kFrameHeaderSize);
    frame.append(*payload);
    int failure = 0;
    if (!writeWhole(m_fd, frame, &failure, m_bytes)) {
        why = errnoText(failure);
        // Back to the last whole frame; when even that fails, the next append
        // scans the file again.
        if (::ftruncate(m_fd, static_cast<off_t>(m_bytes)) != 0) {
            close();
            m_known = false;
        }
        return false;
    }
    m_bytes += frame.size();
    ++m_frames;
    Syncer::request(m_syncer);
    return true;
}

void RecordJournal::remove()
{
    close();
    const bool removed = ::unlink(QFile::encodeName(m_path).constData()) == 0 || errno == ENOENT;
    // A file left in place is scanned again before the next append.
    m_known = removed;
    m_frames = 0;
    m_bytes = 0;
}

bool RecordJournal::moveTo(const QString& target, QString* error)
{
    close();
    if (::rename(QFile::encodeName(m_path).constData(), QFile::encodeName(target).constData()) != 0) {
        if (error) {
            *error = errnoText(errno);
        }
        m_known = false;
        return false;
    }
    m_known = true;
    m_frames = 0;
    m_bytes = 0;
    return true;
}

bool RecordJournal::open(QString* error)
{
    if (!m_known) {
        read(0);
    }
    // O_NONBLOCK: a FIFO put in the file's place must not hold the Agent up.
    m_fd = ::open(QFile::encodeName(m_path).constData(),
        O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
    if (m_fd < 0) {
        *error = errno == ELOOP ? QStringLiteral("it is a symbolic link") : errnoText(errno);
        return false;
    }
    struct stat info
    { };
    if (::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        *error = QStringLiteral("it is not a regular file");
        close();
        return false;
    }
    if (info.st_nlink != 1 || info.st_uid != ::geteuid()) {
        // Another name of someone else's file: that file is left whole, and
        // the journal begins a file of its own under its name.
        close();
        if (::unlink(QFile::encodeName(m_path).constData()) != 0) {
            *error = errnoText(errno);
            return false;
        }
        m_fd = ::open(QFile::encodeName(m_path).constData(),
            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600);
        if (m_fd < 0 || ::fstat(m_fd, &info) != 0) {
            *error = errnoText(errno);
            close();
            return false;
        }
        m_bytes = 0;
        m_frames = 0;
    }
    // A damaged tail, or a file that was refused, is cut off before the next frame.
    if (info.st_size != m_bytes && ::ftruncate(m_fd, static_cast<off_t>(m_bytes)) != 0) {
        *error = errnoText(errno);
        close();
        return false;
    }
    m_syncer = std::make_shared<Syncer>(::fcntl(m_fd, F_DUPFD_CLOEXEC, 0));
    return true;
}

void RecordJournal::close()
{
    m_syncer.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace qv
