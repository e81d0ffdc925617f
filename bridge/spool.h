#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

#include <deque>
#include <memory>

namespace dravion::bridge {

// The events the broker has not acknowledged yet, in the order they came, on disk: segment files
// that are only appended to, and a small file holding the first sequence number still kept (what
// is below it was acknowledged or dropped). A segment goes once every event in it is below that
// number. What is appended reaches the file at flush(), once per turn of the event loop, so that
// a kill of the bridge loses nothing handed over before the last turn; sync() puts it on the
// device.
class Spool
{
public:
    struct Entry
    {
        quint64 seq = 0;
        QByteArray topic;
        QByteArray payload;
        qint64 received = 0; // milliseconds since the epoch
        bool done = false;   // acknowledged, but an older one is not yet
    };

    // `limit`: the bytes the kept events may take at most; past it the oldest are dropped.
    Spool(QString folder, qint64 limit);
    ~Spool();

    // Takes up what an earlier run left; an error text, or empty.
    QString open();
    // Keeps an event; returns how many of the oldest were dropped for it.
    qint64 append(const QByteArray& topic, const QByteArray& payload, qint64 received);
    // The broker acknowledged the event `seq`.
    void release(quint64 seq);
    // Writes what was appended and the first kept number; an error text, or empty.
    QString flush();
    void sync();

    const std::deque<Entry>& entries() const { return entries_; }
    // The entry of `seq`, or null when it is no longer kept.
    const Entry* find(quint64 seq) const;
    quint64 firstKept() const { return entries_.empty() ? nextSeq_ : entries_.front().seq; }
    quint64 nextSeq() const { return nextSeq_; }
    qint64 depth() const { return qint64(entries_.size()); }
    qint64 bytes() const { return bytes_; }

private:
    void dropFront();
    QString startSegment(quint64 first);
    static void encode(QByteArray& out, const Entry& entry);
    void removeFinishedSegments();

    QString folder_;
    qint64 limit_;
    qint64 segmentLimit_;
    std::deque<Entry> entries_;
    qint64 bytes_ = 0;
    quint64 nextSeq_ = 1;
    quint64 keptWritten_ = 0;
    quint64 segmentFirst_ = 0;
    qint64 segmentBytes_ = 0; // written into the current segment
    QByteArray pending_;
    quint64 pendingFirst_ = 0; // the sequence number of the first event in pending_
    // The last write failed: from `unwritten_` on, the events kept are written anew.
    bool failing_ = false;
    quint64 unwritten_ = 0;
    std::unique_ptr<QFile> segment_;
    std::unique_ptr<QFile> kept_;
    // The older segments, by their first number.
    std::deque<std::pair<quint64, QString>> segments_;
};

} // namespace dravion::bridge
