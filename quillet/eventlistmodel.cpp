#include "quillet/eventlistmodel.h"

#include "protocol/eventline.h"
#include "protocol/records.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace quillet {

EventListModel::~EventListModel() = default;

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
    return blocks_[std::size_t(row / rowsPerBlock)]->data() +
           std::size_t(row % rowsPerBlock) * recordSize;
}

uchar* EventListModel::rowBytes(int row)
{
    return blocks_[std::size_t(row / rowsPerBlock)]->data() +
           std::size_t(row % rowsPerBlock) * recordSize;
}

QString EventListModel::lineAt(int row) const
{
    return eventLine(recordAt(row));
}

dravion::TagEventRecord EventListModel::recordAt(int row) const
{
    dravion::TagEventRecord record;
    record.receive(QByteArrayView(rowBytes(row), recordSize));
    return record;
}

void EventListModel::append(QByteArrayView record)
{
    if (kept_ == std::numeric_limits<int>::max())
        return; // a view cannot address more rows
    if (kept_ % rowsPerBlock == 0 && std::size_t(kept_ / rowsPerBlock) == blocks_.size())
        blocks_.push_back(std::make_unique_for_overwrite<Block>());
    uchar* row = rowBytes(kept_);
    const qsizetype count = std::min<qsizetype>(record.size(), recordSize);
    std::memcpy(row, record.data(), std::size_t(count));
    std::memset(row + count, 0, std::size_t(recordSize - count));
    ++kept_;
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
    if (kept_ == 0)
        return;
    beginResetModel();
    blocks_.clear();
    shown_ = 0;
    kept_ = 0;
    endResetModel();
}

} // namespace quillet
