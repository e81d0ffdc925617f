#pragma once

#include "protocol/records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <algorithm>
#include <optional>

namespace dravion {

// Cuts the reader's byte stream into records by Struct_Length. Bytes are kept across appends;
// every complete record comes out once, in the order it arrived. Struct_init is screened as soon
// as its four bytes are there: a non-zero value ends the stream (a refused password or a reader
// error), and every byte after it is dropped until reset().
class Framer
{
public:
    enum class Kind
    {
        Record,
        PasswordRefused,
        ReaderError
    };

    struct Frame
    {
        Kind kind = Kind::Record;
        // The record's bytes, head included (empty for a refusal or an error). Valid until the
        // next append(), space() or reset().
        QByteArrayView record;
        quint32 structInit = 0;
    };

    void append(QByteArrayView bytes);
    // For a source that writes in place (a socket read): room for up to `size` bytes at the end
    // of what is held, then fill(n) takes the first n of them (the rest are dropped). Between the
    // two no other call may come. Like append(), space() ends the validity of records handed out
    // before.
    char* space(qsizetype size);
    void fill(qsizetype count);
    // The next complete record, or a screening outcome, or nothing while more bytes are needed.
    std::optional<Frame> next();
    // The fast path of next() for a stream of records: the next complete record's bytes, or an
    // empty view where next() would give anything else (nothing yet, or a screening outcome,
    // which next() then gives). A record is never empty: it holds its head at least.
    QByteArrayView nextRecordBytes();
    // append() and then every frame it completed.
    QList<Frame> feed(QByteArrayView bytes);

    // Drops everything held, e.g. a record still incomplete when the connection ended.
    void reset();

    bool isStopped() const { return stopped_; }
    qsizetype bufferedBytes() const { return buffer_.size() - readPos_; }

private:
    void dropTaken();

    QByteArray buffer_;
    qsizetype readPos_ = 0;
    qsizetype filling_ = 0;
    bool stopped_ = false;
};

// Inline: these run once for every record the reader sends.
inline QByteArrayView Framer::nextRecordBytes()
{
    const qsizetype available = buffer_.size() - readPos_;
    if (stopped_ || available < HEAD_SIZE)
        return {};
    const QByteArrayView head(buffer_.constData() + readPos_, available);
    if (structInitOf(head) != 0)
        return {};
    // A length below the head's own size counts as the head alone.
    const qsizetype length = std::max<qsizetype>(HEAD_SIZE, structLengthOf(head));
    if (available < length)
        return {};
    readPos_ += length;
    return head.first(length);
}

inline std::optional<Framer::Frame> Framer::next()
{
    if (stopped_)
        return std::nullopt;
    const qsizetype available = buffer_.size() - readPos_;
    if (available < 4)
        return std::nullopt;
    const QByteArrayView head = QByteArrayView(buffer_).sliced(readPos_);

    const quint32 init = structInitOf(head);
    if (init != 0) {
        stopped_ = true;
        // Drop the rest, but keep the storage: records already handed out still point into it.
        readPos_ = buffer_.size();
        return Frame{init == PASS_MARK ? Kind::PasswordRefused : Kind::ReaderError, {}, init};
    }
    if (available < HEAD_SIZE)
        return std::nullopt;

    // A length below the head's own size counts as the head alone.
    const qsizetype length = std::max<qsizetype>(HEAD_SIZE, structLengthOf(head));
    if (available < length)
        return std::nullopt;
    readPos_ += length;
    return Frame{Kind::Record, head.first(length), 0};
}

} // namespace dravion
