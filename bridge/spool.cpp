/*
 * Queues events in memory and mirrors them to segment files, from which open() rebuilds the queue
 * after a restart. append() numbers an event, stores it in entries_ and encodes it into pending_;
 * flush() writes pending_ to the current segment, then the first kept number, then removes the
 * segments that number has passed. release() and dropFront() change only the memory, and the disk
 * follows at a later flush(). After a failed write, entries_ is the source for writing again.
 * Until open() has made a segment, flush() writes nothing.
 */
#include "bridge/spool.h"

#include <QDir>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace dravion::bridge {

namespace {

// A record: its length after these 4 bytes, the sequence number, the receipt, the topic's
// length, the topic, the payload; little-endian.
constexpr qsizetype headBytes = 4 + 8 + 8 + 2;

// Padded to 16 hex digits so that sorting by name in open() is sorting by number: 255 gives
// events-00000000000000ff.seg.
QString segmentName(quint64 first)
{
    return QStringLiteral("events-%1.seg").arg(first, 16, 16, QLatin1Char('0'));
}

template <typename T> void put(QByteArray& out, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

} // namespace

// A segment takes an eighth of the limit, within 4 KiB and 64 MiB: a limit of 1 MiB gives segments
// of 128 KiB. Smaller segments let disk space be freed in smaller steps.
Spool::Spool(QString folder, qint64 limit)
    : folder_(std::move(folder)), limit_(std::max<qint64>(limit, 1)),
      segmentLimit_(std::clamp<qint64>(limit_ / 8, 4096, 64 << 20))
{
}

Spool::~Spool()
{
    flush();
    sync();
}

QString Spool::open()
{
    QDir dir(folder_);
    kept_ = std::make_unique<QFile>(dir.filePath(QStringLiteral("kept")));
    if (!kept_->open(QIODevice::ReadWrite))
        return QStringLiteral("%1 cannot be opened (%2)")
            .arg(kept_->fileName(), kept_->errorString());
    quint64 kept = 0;
    if (const QByteArray bytes = kept_->read(8); bytes.size() == 8)
        kept = qFromLittleEndian<quint64>(bytes.constData());
    keptWritten_ = kept;
    // Numbering goes on from the kept number even when no segment is left, and starts at 1 because
    // the loop below takes a first of 0 as "no record yet".
    nextSeq_ = std::max<quint64>(kept, 1);
    const QStringList names =
        dir.entryList({QStringLiteral("events-*.seg")}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadWrite))
            return QStringLiteral("%1 cannot be opened (%2)")
                .arg(file.fileName(), file.errorString());
        const QByteArray data = file.readAll();
        qsizetype at = 0;
        quint64 first = 0, last = 0;
        while (data.size() - at >= headBytes) {
            const quint32 rest = qFromLittleEndian<quint32>(data.constData() + at);
            // The length must cover at least the 18 head bytes after it, and the whole record must
            // be there; otherwise reading stops at this record.
            if (rest < headBytes - 4 || data.size() - at - 4 < qsizetype(rest))
                break;
            const char* p = data.constData() + at + 4;
            Entry entry;
            entry.seq = qFromLittleEndian<quint64>(p);
            entry.received = qFromLittleEndian<qint64>(p + 8);
            const quint16 topicBytes = qFromLittleEndian<quint16>(p + 16);
            if (topicBytes > rest - (headBytes - 4))
                break;
            entry.topic = QByteArray(p + 18, topicBytes);
            entry.payload = QByteArray(p + 18 + topicBytes, rest - (headBytes - 4) - topicBytes);
            at += 4 + rest;
            if (!first)
                first = entry.seq;
            last = entry.seq;
            nextSeq_ = std::max(nextSeq_, entry.seq + 1);
            // Below the kept number the event is already done with. A number not above the last
            // one is a second copy, which arises when a failed write had stored some whole records
            // and the retry wrote them again to the next segment.
            if (entry.seq < kept || (!entries_.empty() && entry.seq <= entries_.back().seq))
                continue;
            bytes_ += headBytes + entry.topic.size() + entry.payload.size();
            entries_.push_back(std::move(entry));
        }
        // A record cut short by the end of an earlier run.
        if (at < data.size())
            file.resize(at);
        if (!first || last < kept)
            file.remove();
        else
            segments_.emplace_back(first, file.fileName());
    }
    // The limit may be smaller than in the earlier run.
    while (bytes_ > limit_ && entries_.size() > 1)
        dropFront();
    return startSegment(nextSeq_);
}

QString Spool::startSegment(quint64 first)
{
    // The current segment joins the older ones only if it was opened, and is put on the device
    // first, since sync() reaches just the current one.
    if (segment_ && segment_->isOpen()) {
        segment_->flush();
        ::fdatasync(segment_->handle());
        segments_.emplace_back(segmentFirst_, segment_->fileName());
    }
    segmentFirst_ = first;
    segmentBytes_ = 0;
    segment_ = std::make_unique<QFile>(QDir(folder_).filePath(segmentName(first)));
    // Unbuffered, so that write() in flush() tells how many bytes the system really took.
    if (!segment_->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
        return QStringLiteral("%1 cannot be written (%2)")
            .arg(segment_->fileName(), segment_->errorString());
    return {};
}

qint64 Spool::append(const QByteArray& topic, const QByteArray& payload, qint64 received)
{
    const quint64 seq = nextSeq_++;
    const qint64 size = headBytes + topic.size() + payload.size();
    entries_.push_back(Entry{seq, topic, payload, received, false});
    // While the files cannot be written, the next flush writes anew from the entries.
    if (!failing_) {
        if (pending_.isEmpty())
            pendingFirst_ = seq;
        encode(pending_, entries_.back());
    }
    bytes_ += size;
    qint64 dropped = 0;
    // The newest event stays even if it alone is over the limit. With a limit of 100 and events of
    // 50 bytes, head included, the third makes 150 and one is dropped.
    while (bytes_ > limit_ && entries_.size() > 1) {
        dropFront();
        ++dropped;
    }
    return dropped;
}

void Spool::encode(QByteArray& out, const Entry& entry)
{
    // The length leaves out its own 4 bytes: a topic of 5 and a payload of 10 give 33, in a record
    // of 37 bytes.
    put<quint32>(out, quint32(headBytes - 4 + entry.topic.size() + entry.payload.size()));
    put<quint64>(out, entry.seq);
    put<qint64>(out, entry.received);
    put<quint16>(out, quint16(entry.topic.size()));
    out.append(entry.topic);
    out.append(entry.payload);
}

void Spool::dropFront()
{
    const Entry& front = entries_.front();
    // Counted off before pop_front(), which destroys the entry that front refers to.
    bytes_ -= headBytes + front.topic.size() + front.payload.size();
    entries_.pop_front();
    // What was acknowledged behind it goes with it.
    while (!entries_.empty() && entries_.front().done) {
        bytes_ -= headBytes + entries_.front().topic.size() + entries_.front().payload.size();
        entries_.pop_front();
    }
}

const Spool::Entry* Spool::find(quint64 seq) const
{
    if (entries_.empty() || seq < entries_.front().seq || seq > entries_.back().seq)
        return nullptr;
    return &entries_[seq - entries_.front().seq];
}

void Spool::release(quint64 seq)
{
    if (entries_.empty() || seq < entries_.front().seq || seq > entries_.back().seq)
        return;
    // Acknowledgements may come out of order: with 5, 6 and 7 kept, releasing 6 only marks it, and
    // releasing 5 then removes both and makes 7 the first kept.
    entries_[seq - entries_.front().seq].done = true;
    while (!entries_.empty() && entries_.front().done) {
        bytes_ -= headBytes + entries_.front().topic.size() + entries_.front().payload.size();
        entries_.pop_front();
    }
}

QString Spool::flush()
{
    if (!segment_)
        return {};
    if (failing_) {
        // The segment that failed is given up (a record cut short at its end is cut off at
        // start); what is kept and not yet on disk goes into the next, named by its first.
        const quint64 from = std::max(unwritten_, firstKept());
        pending_.clear();
        for (auto entry = entries_.cbegin() + qsizetype(from - firstKept());
             entry < entries_.cend(); ++entry)
            if (!entry->done)
                encode(pending_, *entry);
        // If this write fails too, the next try starts from here again.
        pendingFirst_ = from;
        // A retry into the same segment empties it instead of calling startSegment(), which would
        // also list the file among the older segments and so let it be removed while in use.
        if (segmentFirst_ == from && segment_->isOpen()) {
            // It holds nothing older than what is written now.
            segment_->resize(0);
            segmentBytes_ = 0;
        } else if (const QString error = startSegment(from); !error.isEmpty()) {
            // failing_ stays set, so the next flush() builds pending_ again from the entries.
            pending_.clear();
            return error;
        }
        failing_ = false;
    }
    if (!pending_.isEmpty()) {
        const qint64 written = segment_->write(pending_);
        // Taken at once, before another call can change errno.
        const int error = errno;
        // A write the system took in part (a full device, a bound on the file's size) failed
        // as well.
        if (written != pending_.size()) {
            pending_.clear();
            failing_ = true;
            unwritten_ = pendingFirst_;
            return QStringLiteral("%1 cannot be written (%2)")
                .arg(segment_->fileName(), written < 0 ? segment_->errorString()
                                                       : QString::fromLocal8Bit(strerror(error)));
        }
        pending_.clear();
        segmentBytes_ += written;
    }
    // With nothing kept this is nextSeq_, which marks all earlier events as done. If writing it
    // fails, keptWritten_ keeps its old value and the next flush() tries again.
    const quint64 kept = firstKept();
    if (kept != keptWritten_) {
        // One call a turn: the file is rewritten in place, never read but at start.
        char bytes[8];
        qToLittleEndian(kept, bytes);
        if (::pwrite(kept_->handle(), bytes, sizeof bytes, 0) != qint64(sizeof bytes))
            return QStringLiteral("%1 cannot be written (%2)")
                .arg(kept_->fileName(), QString::fromLocal8Bit(strerror(errno)));
        keptWritten_ = kept;
        removeFinishedSegments();
    }
    // Checked after the whole batch is written, so a segment can pass its limit by part of a batch
    // but no record is split over two.
    if (segmentBytes_ >= segmentLimit_)
        return startSegment(nextSeq_);
    return {};
}

void Spool::removeFinishedSegments()
{
    // A segment is finished once the next one starts at or below the first kept number.
    while (!segments_.empty()) {
        // With segments from 1 and 40 and the current one from 90, a kept number of 60 removes
        // only the first, and 95 removes both. The current segment is not removed here.
        const quint64 nextFirst = segments_.size() > 1 ? segments_[1].first : segmentFirst_;
        if (nextFirst > keptWritten_)
            break;
        QFile::remove(segments_.front().second);
        segments_.pop_front();
    }
}

// Leaves pending_ alone: only what flush() has already written gets to the device.
void Spool::sync()
{
    if (segment_)
        ::fdatasync(segment_->handle());
    if (kept_)
        ::fdatasync(kept_->handle());
}

} // namespace dravion::bridge
