#include "quillet/eventlistmodel.h"

#include "protocol/eventline.h"
#include "protocol/records.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#ifdef Q_OS_LINUX
#include <sys/mman.h>
#elif defined(Q_OS_WIN)
#include <malloc.h>
#endif

namespace quillet {

using dravion::TagEventRecord;

EventListModel::~EventListModel() = default;

void EventListModel::BlockDeleter::operator()(uchar* block) const
{
#ifdef Q_OS_LINUX
    munmap(block, blockBytes);
#elif defined(Q_OS_WIN)
    _aligned_free(block);
#else
    std::free(block);
#endif
}

EventListModel::Block EventListModel::newBlock()
{
#ifdef Q_OS_LINUX
    // A mapping of its own, aligned to its size so that it can be one huge page: twice the size
    // mapped, then cut down to the aligned block inside. (The allocator's aligned_alloc() keeps
    // the whole mapping of twice the size for a block this large.)
    constexpr std::size_t twice = 2 * blockBytes;
    void* area = mmap(nullptr, twice, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (start + blockBytes - 1) & ~std::uintptr_t(blockBytes - 1);
    if (aligned > start)
        munmap(area, aligned - start);
    if (start + twice > aligned + blockBytes)
        munmap(reinterpret_cast<void*>(aligned + blockBytes), start + twice - aligned - blockBytes);
    void* block = reinterpret_cast<void*>(aligned);
    // A hint: where the system gives huge pages only on request, it gives one here.
    madvise(block, blockBytes, MADV_HUGEPAGE);
#elif defined(Q_OS_WIN)
    // Windows' C library has no aligned_alloc(); its own aligned allocation is freed apart.
    void* block = _aligned_malloc(blockBytes, blockBytes);
    if (!block)
        throw std::bad_alloc();
#else
    void* block = std::aligned_alloc(blockBytes, blockBytes);
    if (!block)
        throw std::bad_alloc();
#endif
    return Block(static_cast<uchar*>(block));
}

EventListModel::Block EventListModel::readyBlock(Block block)
{
    // One write a page of the smallest size makes the system hand the whole block out.
    for (std::size_t at = 0; at < blockBytes; at += 4096)
        block[at] = 0;
    return block;
}

void EventListModel::takeBlock()
{
    // Raises std::bad_alloc, and changes nothing, when there is no memory for the block.
    if (blocks_.size() >= blockLimit_)
        throw std::bad_alloc();
    const bool first = blocks_.empty();
    std::shared_ptr<uchar[]> block(spare_.valid() ? spare_.get() : newBlock());
    blocks_.push_back(std::move(block));
    tail_ = blocks_.back().get();
    // The last block holds no row past the most a view can address, so that append() need not
    // check for it.
    freeRows_ = int(std::min<qint64>(rowsPerBlock, qint64(rowLimit_) - kept_));
    // A list that needs a second block is in a flood, or grows for long: the next one is mapped
    // now and a worker touches its pages meanwhile. Where no thread can be started, or no memory
    // is left for it, the next block is made when it is needed, as the first one is.
    if (first || blocks_.size() >= blockLimit_)
        return;
    try {
        spare_ = std::async(std::launch::async, &EventListModel::readyBlock, newBlock());
    } catch (const std::system_error&) {
        spare_ = {};
    } catch (const std::bad_alloc&) {
        spare_ = {};
    }
}

void EventListModel::setLimitsForTests(std::size_t blocks, int rows)
{
    blockLimit_ = blocks;
    rowLimit_ = rows;
}

int EventListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : shown_;
}

QVariant EventListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= shown_)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return lineAt(index.row());
    return {};
}

const uchar* EventListModel::rowBytes(int row) const
{
    return blocks_[std::size_t(row / rowsPerBlock)].get() +
           std::size_t(row % rowsPerBlock) * TagEventRecord::size;
}

EventListModel::Rows
EventListModel::rowsOf(const std::vector<std::pair<qint64, qint64>>& ranges) const
{
    Rows rows;
    rows.blocks_.resize(blocks_.size());
    for (const auto& [first, last] : ranges)
        for (qint64 block = first / rowsPerBlock; block <= last / rowsPerBlock; ++block)
            rows.blocks_[std::size_t(block)] = blocks_[std::size_t(block)];
    return rows;
}

TagEventRecord EventListModel::Rows::recordAt(qint64 row) const
{
    TagEventRecord record;
    record.receive(QByteArrayView(blocks_[std::size_t(row / rowsPerBlock)].get() +
                                      std::size_t(row % rowsPerBlock) * TagEventRecord::size,
                                  TagEventRecord::size));
    return record;
}

QString EventListModel::lineAt(int row) const
{
    return eventLine(recordAt(row));
}

TagEventRecord EventListModel::recordAt(int row) const
{
    TagEventRecord record;
    record.receive(QByteArrayView(rowBytes(row), TagEventRecord::size));
    return record;
}

bool EventListModel::appendSlowly(QByteArrayView record)
{
    if (full_ != Full::No)
        return false;
    if (kept_ == rowLimit_) {
        full_ = Full::RowLimit; // a view cannot address more rows
        return false;
    }
    if (freeRows_ == 0) {
        try {
            takeBlock();
        } catch (const std::bad_alloc&) {
            full_ = Full::NoMemory;
            return false;
        }
    }
    if (record.size() >= TagEventRecord::size) {
        std::memcpy(tail_, record.data(), TagEventRecord::size);
    } else {
        std::memcpy(tail_, record.data(), std::size_t(record.size()));
        std::memset(tail_ + record.size(), 0, std::size_t(TagEventRecord::size - record.size()));
    }
    tail_ += TagEventRecord::size;
    --freeRows_;
    ++kept_;
    return true;
}

void EventListModel::commit()
{
    if (kept_ == shown_)
        return;
    beginInsertRows({}, shown_, kept_ - 1);
    shown_ = kept_;
    endInsertRows();
}

void EventListModel::clear()
{
    full_ = Full::No;
    if (kept_ == 0)
        return;
    beginResetModel();
    blocks_.clear();
    tail_ = nullptr;
    freeRows_ = 0;
    shown_ = 0;
    kept_ = 0;
    endResetModel();
}

} // namespace quillet
