#pragma once

#include "protocol/records.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QSet>
#include <QString>

#include <deque>
#include <memory>

namespace dravion {

// The events already passed on, by what tells two of them apart: the tag, the action, the
// timestamp and the filterset. Only the last `capacity` are kept (memory stays flat however long
// the run), which is more than a reader's buffer holds. With a file they outlive the process:
// each one added is appended to it at flush(), and the file is written anew from the kept ones
// once it holds twice as many.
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

    explicit SeenEvents(qsizetype capacity = 4096);
    ~SeenEvents();

    static Key keyOf(const TagEventRecord& event)
    {
        return Key{event.tagId(), event.timestamp() << 8 | event.structAction(), event.filterset()};
    }

    // Takes up the events the file holds and appends to it from now on; an error text, or empty.
    QString open(const QString& file);
    // Writes what was added since; an error text, or empty.
    QString flush();

    bool contains(const Key& key) const { return set_.contains(key); }
    // Adds the key; false when it was there already.
    bool insert(const Key& key);
    qsizetype size() const { return set_.size(); }

private:
    bool add(const Key& key);
    static void encode(QByteArray& out, const Key& key);

    qsizetype capacity_;
    QSet<Key> set_;
    std::deque<Key> order_;
    std::unique_ptr<QFile> file_;
    QByteArray pending_;
    qint64 fileKeys_ = 0;
};

} // namespace dravion
