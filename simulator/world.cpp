#include "simulator/world.h"

namespace dravion::sim {

QByteArray World::flash(quint64 tagId) const
{
    return flash_.value(tagId, QByteArray(flashSize, '\0'));
}

bool World::writeFlash(quint64 tagId, qsizetype offset, QByteArrayView bytes)
{
    if (offset < 0 || offset + bytes.size() > flashSize)
        return false;
    auto it = flash_.find(tagId);
    if (it == flash_.end())
        it = flash_.insert(tagId, QByteArray(flashSize, '\0'));
    it->replace(offset, bytes.size(), bytes.toByteArray());
    return true;
}

void World::buffer(TagEventRecord event)
{
    if (bufferLimit_ <= 0)
        return;
    event.setHead(CMD_GET_BUFFER, TagEventRecord::length);
    while (buffer_.size() >= bufferLimit_)
        buffer_.removeFirst();
    buffer_.append(event);
}

} // namespace dravion::sim
