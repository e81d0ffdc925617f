#pragma once

#include "protocol/records.h"

#include <QHash>
#include <QSet>

#include <deque>

namespace dravion {

// The events already passed on, by what tells two of them apart: the tag, the action, the
// timestamp and the filterset. Only the last `capacity` are kept (memory stays flat however long
// the run), which is more than a reader's buffer holds.
class SeenEvents
{
public:
    struct Key
    {
        quint64 tag = 0;
        quint64 timestampAndAction = 0; // the 56-bit timestamp, then the action's byte
        quint8 filterset = 0;
        friend bool operator==(const Key&, const Key&) = default;
        friend size_t qHash(const Key& key, size_t seed = 0) noexcept
        {
            return qHashMulti(seed, key.tag, key.timestampAndAction, key.filterset);
        }
    };

    explicit SeenEvents(qsizetype capacity = 4096) : capacity_(capacity) {}

    static Key keyOf(const TagEventRecord& event)
    {
        return Key{event.tagId(), event.timestamp() << 8 | event.structAction(), event.filterset()};
    }

    bool contains(const Key& key) const { return set_.contains(key); }
    // Adds the key; false when it was there already.
    bool insert(const Key& key)
    {
        if (set_.contains(key))
            return false;
        set_.insert(key);
        order_.push_back(key);
        if (qsizetype(order_.size()) > capacity_) {
            set_.remove(order_.front());
            order_.pop_front();
        }
        return true;
    }
    qsizetype size() const { return set_.size(); }

private:
    qsizetype capacity_;
    QSet<Key> set_;
    std::deque<Key> order_;
};

} // namespace dravion
