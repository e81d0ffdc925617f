#pragma once

#include "protocol/records.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <set>

namespace dravion::sim {

// What the reader knows, shared by every client: the tags in its field, the flash memory of
// every tag it has seen, and its event buffer.
class World
{
public:
    static constexpr qsizetype flashSize = FLASH_DATA_SIZE;

    explicit World(qsizetype bufferLimit) : bufferLimit_(bufferLimit) {}

    // False when the tag already is in the field (enter) or is not (leave).
    bool enter(quint64 tagId) { return field_.insert(tagId).second; }
    bool leave(quint64 tagId) { return field_.erase(tagId) > 0; }
    bool isInField(quint64 tagId) const { return field_.contains(tagId); }
    QList<quint64> tagsInField() const { return {field_.begin(), field_.end()}; }

    // A tag's flash, flashSize bytes; zero until written.
    QByteArray flash(quint64 tagId) const;
    // Stores bytes from `offset`; returns false, storing nothing, when they reach past the flash.
    bool writeFlash(quint64 tagId, qsizetype offset, QByteArrayView bytes);

    // Keeps the event as a buffered one (command 0x0301, Struct_init 0); past the limit the
    // oldest is dropped.
    void buffer(TagEventRecord event);
    // The buffered events as the get-buffer answer sends them: their records one after the other,
    // oldest first. Held in one buffer, so that an answer shares it instead of building a copy.
    QByteArray bufferedBytes() const { return buffer_; }
    qsizetype bufferedCount() const { return buffer_.size() / TagEventRecord::size; }
    QList<TagEventRecord> buffered() const;
    void clearBuffer()
    {
        buffer_.clear();
        ++revision_;
    }
    // Changes whenever the buffer does.
    quint64 bufferRevision() const { return revision_; }

private:
    std::set<quint64> field_;
    QHash<quint64, QByteArray> flash_;
    QByteArray buffer_;
    quint64 revision_ = 0;
    qsizetype bufferLimit_;
};

} // namespace dravion::sim
