#include "pelorin/taglistmodel.h"

#include "protocol/valuetexts.h"

namespace pelorin {

int TagListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(tags_.size());
}

QVariant TagListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(tags_.size()))
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return dravion::tagText(tags_[std::size_t(index.row())]);
    return {};
}

void TagListModel::append(quint64 tagId)
{
    const int row = int(tags_.size());
    beginInsertRows({}, row, row);
    tags_.push_back(tagId);
    ++occurrences_[tagId];
    endInsertRows();
}

void TagListModel::removeAll(quint64 tagId)
{
    // Most leave events name a tag that is listed once or not at all; the count spares the walk.
    const auto found = occurrences_.find(tagId);
    if (found == occurrences_.end())
        return;
    int left = found.value();
    occurrences_.erase(found);
    for (int row = int(tags_.size()) - 1; row >= 0 && left > 0; --row) {
        if (tags_[std::size_t(row)] != tagId)
            continue;
        beginRemoveRows({}, row, row);
        tags_.erase(tags_.begin() + row);
        endRemoveRows();
        --left;
    }
}

void TagListModel::clear()
{
    if (tags_.empty())
        return;
    beginResetModel();
    tags_.clear();
    occurrences_.clear();
    endResetModel();
}

} // namespace pelorin
