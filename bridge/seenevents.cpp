/*
 * Remembers the latest distinct event keys in memory and, once open() has succeeded, in a file of
 * 17-byte records. add() keeps a set for lookup and a queue for age in step; insert() goes through
 * it and also encodes the key into pending_, which flush() writes out. open() loads through add()
 * alone, so keys read back are not queued for writing again.
 */
#include "bridge/seenevents.h"

#include <QSaveFile>
#include <QtEndian>

namespace dravion {

namespace {

// A key on disk: the tag, the timestamp and action, the filterset; little-endian.
constexpr qsizetype keyBytes = 8 + 8 + 1;

} // namespace

SeenEvents::SeenEvents(qsizetype capacity) : capacity_(capacity) {}

// Does not call flush(), so keys inserted since the last one do not reach the file.
SeenEvents::~SeenEvents() = default;

bool SeenEvents::add(const Key& key)
{
    // A repeated key keeps its place in the queue: its age counts from when it was added, not from
    // when it was last seen.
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

bool SeenEvents::insert(const Key& key)
{
    if (!add(key))
        return false;
    if (file_)
        encode(pending_, key);
    return true;
}

void SeenEvents::encode(QByteArray& out, const Key& key)
{
    char bytes[keyBytes];
    qToLittleEndian(key.tag, bytes);
    qToLittleEndian(key.timestampAndAction, bytes + 8);
    bytes[16] = char(key.filterset);
    out.append(bytes, keyBytes);
}

QString SeenEvents::open(const QString& fileName)
{
    auto file = std::make_unique<QFile>(fileName);
    if (!file->open(QIODevice::ReadWrite | QIODevice::Append))
        return QStringLiteral("%1 cannot be opened (%2)").arg(fileName, file->errorString());
    file->seek(0);
    const QByteArray data = file->readAll();
    // A key cut short by the end of an earlier run is left out.
    const qsizetype whole = data.size() / keyBytes;
    // With 5000 keys in the file and a capacity of 4096, reading starts at key 904.
    for (qsizetype i = std::max<qsizetype>(0, whole - capacity_); i < whole; ++i) {
        const char* p = data.constData() + i * keyBytes;
        add(Key{qFromLittleEndian<quint64>(p), qFromLittleEndian<quint64>(p + 8), quint8(p[16])});
    }
    // A file of 100 bytes holds 5 whole keys and is cut to 85; appending after the odd 15 bytes
    // would shift every later key.
    if (data.size() != whole * keyBytes)
        file->resize(whole * keyBytes);
    fileKeys_ = whole;
    file_ = std::move(file);
    return {};
}

QString SeenEvents::flush()
{
    if (!file_ || pending_.isEmpty())
        return {};
    if (fileKeys_ + pending_.size() / keyBytes > 2 * capacity_) {
        // Written anew from the kept ones, in place of the file at once.
        QByteArray all;
        all.reserve(qsizetype(order_.size()) * keyBytes);
        for (const Key& key : order_)
            encode(all, key);
        QSaveFile save(file_->fileName());
        if (!save.open(QIODevice::WriteOnly) || save.write(all) != all.size() || !save.commit())
            return QStringLiteral("%1 cannot be written (%2)")
                .arg(file_->fileName(), save.errorString());
        // The rewrite from order_ covered the pending keys still kept. They are cleared only after
        // the commit, so a failed one can be tried again.
        pending_.clear();
        fileKeys_ = qint64(order_.size());
        // The commit put a new file under the name, while the old handle still refers to the
        // replaced one.
        auto file = std::make_unique<QFile>(file_->fileName());
        if (!file->open(QIODevice::WriteOnly | QIODevice::Append))
            return QStringLiteral("%1 cannot be opened (%2)")
                .arg(file->fileName(), file->errorString());
        file_ = std::move(file);
        return {};
    }
    const qint64 written = file_->write(pending_);
    const bool flushed = file_->flush();
    if (written != pending_.size() || !flushed) {
        // What was taken in part is cut off again; the keys stay pending.
        file_->resize(fileKeys_ * keyBytes);
        return QStringLiteral("%1 cannot be written (%2)")
            .arg(file_->fileName(), file_->errorString());
    }
    fileKeys_ += pending_.size() / keyBytes;
    pending_.clear();
    return {};
}

} // namespace dravion
