#pragma once

#include "protocol/records.h"

#include <QAbstractListModel>
#include <QByteArrayView>

#include <array>
#include <cstring>
#include <future>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace quillet {

// One of the event tool's lists: the records received, in arrival order, each shown as its
// EventLine. A list can grow for as long as the tool runs, so a row keeps nothing but the 25
// bytes of its record (a record of another length keeps its first 25 bytes; its Struct_Length
// says that only its head is shown) and a line is made only when it is drawn or read.
class EventListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    // Rows live in fixed blocks: growing never moves or copies what is kept, and at most one
    // block is partly unused. A block is one huge page of the system where it has them (2 MiB),
    // so that taking fresh memory for a flood of records costs one page fault a block, not one
    // every 4 KiB.
    static constexpr std::size_t blockBytes = 2 * 1024 * 1024;
    static constexpr int rowsPerBlock = int(blockBytes / dravion::TagEventRecord::size);

    using QAbstractListModel::QAbstractListModel;
    ~EventListModel() override;

    // Asked for every row drawn, read or checked; the base class's checks through rowCount()
    // and columnCount() would double its cost.
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override
    {
        return !parent.isValid() && column == 0 && row >= 0 && row < shown_
                   ? createIndex(row, column)
                   : QModelIndex();
    }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    // Why a list takes no more records: the system refused the memory of its next block, or it
    // holds the most rows a view can address. Clearing the list ends it.
    enum class Full
    {
        No,
        NoMemory,
        RowLimit
    };

    // Keeps a received record (its first 25 bytes, zero past its end) without showing it yet,
    // and gives true; once the list is full it keeps nothing and gives false. Inline for the
    // common case, a full record with room in the last block.
    bool append(QByteArrayView record)
    {
        if (freeRows_ > 0 && record.size() >= dravion::TagEventRecord::size) {
            std::memcpy(tail_, record.data(), dravion::TagEventRecord::size);
            tail_ += dravion::TagEventRecord::size;
            --freeRows_;
            ++kept_;
            return true;
        }
        return appendSlowly(record);
    }
    Full full() const { return full_; }
    // Shows every record appended since the last commit, as one insertion.
    void commit();
    void clear();

    // For tests: the memory of a block past the first `blocks` is refused as the system refuses
    // it, and a row past the first `rows` is one past the most a view can address.
    void setLimitsForTests(std::size_t blocks, int rows);

    QString lineAt(int row) const;
    // The record kept for a shown row, as it was received (zero past its end).
    dravion::TagEventRecord recordAt(int row) const;

    // Rows of the list as they are now, which stay readable for as long as this lives, also
    // once the list is cleared: what a copy keeps until it is pasted. It shares the list's
    // blocks that hold them, and holds no other.
    class Rows
    {
    public:
        dravion::TagEventRecord recordAt(qint64 row) const;

    private:
        friend class EventListModel;
        std::vector<std::shared_ptr<const uchar[]>> blocks_; // empty where no row is kept
    };
    // The rows of the ranges given (first and last row of each, all shown rows).
    Rows rowsOf(const std::vector<std::pair<qint64, qint64>>& ranges) const;

private:
    bool appendSlowly(QByteArrayView record);
    struct BlockDeleter
    {
        void operator()(uchar* block) const;
    };
    using Block = std::unique_ptr<uchar[], BlockDeleter>;
    static Block newBlock();
    // A block whose memory the system has already handed out: the page faults and the zeroing
    // of fresh memory (the larger part of what a flood costs) happen there.
    static Block readyBlock(Block block);
    void takeBlock();

    const uchar* rowBytes(int row) const;

    // Shared with the rows a copy keeps.
    std::vector<std::shared_ptr<uchar[]>> blocks_;
    // The next block, made ready by a worker thread while this one fills, once a list has
    // grown past its first block; the event loop then only writes the rows.
    std::future<Block> spare_;
    uchar* tail_ = nullptr; // where the next row goes, in the last block
    int freeRows_ = 0;      // rows left in the last block
    int shown_ = 0;         // rows the views know of
    int kept_ = 0;          // rows kept, shown or not yet
    Full full_ = Full::No;
    std::size_t blockLimit_ = std::numeric_limits<std::size_t>::max();
    int rowLimit_ = std::numeric_limits<int>::max();
};

} // namespace quillet
