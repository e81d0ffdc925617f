#include "protocol/framer.h"

#include "protocol/records.h"

#include <algorithm>

namespace dravion {

void Framer::append(QByteArrayView bytes)
{
    if (stopped_ || bytes.isEmpty())
        return;
    // Drop what earlier records used before growing the buffer.
    if (readPos_ > 0 && (readPos_ == buffer_.size() || readPos_ >= buffer_.size() / 2)) {
        buffer_.remove(0, readPos_);
        readPos_ = 0;
    }
    buffer_.append(bytes);
}

std::optional<Framer::Frame> Framer::next()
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

QList<Framer::Frame> Framer::feed(QByteArrayView bytes)
{
    append(bytes);
    QList<Frame> frames;
    while (auto frame = next())
        frames.append(*frame);
    return frames;
}

void Framer::reset()
{
    buffer_.clear();
    readPos_ = 0;
    stopped_ = false;
}

} // namespace dravion
