/*
 * Holds each tag's flash as one fixed-size array and the events as packed records, which buffer()
 * appends and buffered() parses back.
 */
#include "simulator/world.h"

namespace dravion::sim {

QByteArray World::flash(quint64 tagId) const
{
    // An unknown tag reads as zeros without gaining an entry.
    return flash_.value(tagId, QByteArray(flashSize, '\0'));
}

bool World::writeFlash(quint64 tagId, qsizetype offset, QByteArrayView bytes)
{
    if (offset < 0 || offset + bytes.size() > flashSize)
        return false;
    auto it = flash_.find(tagId);
    if (it == flash_.end())
        it = flash_.insert(tagId, QByteArray(flashSize, '\0'));
    // Swaps equal lengths, so the array stays flashSize long.
    it->replace(offset, bytes.size(), bytes.toByteArray());
    return true;
}

void World::buffer(TagEventRecord event)
{
    if (bufferLimit_ <= 0)
        return;
    event.setHead(CMD_GET_BUFFER, TagEventRecord::length);
    // Dropping from the front of a QByteArray moves no bytes.
    const qsizetype excess = bufferedCount() + 1 - bufferLimit_;
    // With limit 3 and 3 held, excess is 3 + 1 - 3 = 1: one record goes before the append.
    if (excess > 0)
        buffer_.remove(0, excess * TagEventRecord::size);
    buffer_.append(event.bytes());
    ++revision_;
}

QList<TagEventRecord> World::buffered() const
{
    QList<TagEventRecord> events(bufferedCount());
    // Record i starts at i * size, since buffer_ holds whole records only.
    for (qsizetype i = 0; i < events.size(); ++i)
        events[i].receive(QByteArrayView(buffer_).sliced(i * TagEventRecord::size));
    return events;
}

} // namespace dravion::sim
