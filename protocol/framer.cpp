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
