#include "protocol/framer.h"

#include "protocol/records.h"

#include <algorithm>
#include <cstring>

namespace dravion {

void Framer::dropTaken()
{
    // Drop what earlier records used before growing the buffer: the rest (at most half) moves
    // to the front and the storage stays where it is. (QByteArray::remove() at the front would
    // only move the start forward, and the next growth would then take new memory.)
    if (readPos_ > 0 && (readPos_ == buffer_.size() || readPos_ >= buffer_.size() / 2)) {
        const qsizetype rest = buffer_.size() - readPos_;
        std::memmove(buffer_.data(), buffer_.constData() + readPos_, std::size_t(rest));
        buffer_.resize(rest);
        readPos_ = 0;
    }
}

void Framer::append(QByteArrayView bytes)
{
    if (stopped_ || bytes.isEmpty())
        return;
    dropTaken();
    buffer_.append(bytes);
}

char* Framer::space(qsizetype size)
{
    dropTaken();
    filling_ = buffer_.size();
    // Growing does not touch the new bytes; the storage is kept when the buffer shrinks again,
    // so that a steady stream reads into the same memory every time.
    buffer_.resize(filling_ + size);
    return buffer_.data() + filling_;
}

void Framer::fill(qsizetype count)
{
    buffer_.resize(filling_ + (stopped_ ? 0 : std::max<qsizetype>(count, 0)));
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
