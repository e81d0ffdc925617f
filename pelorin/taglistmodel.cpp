#include "pelorin/taglistmodel.h"

#include "protocol/valuetexts.h"

#include <bit>

namespace pelorin {

namespace {

qsizetype lowestBit(qsizetype i)
{
    return i & -i;
}

} // namespace

int TagListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : rows_;
}

QVariant TagListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rows_)
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return dravion::tagText(tagAt(index.row()));
    return {};
}

int TagListModel::entriesBefore(qsizetype slot) const
{
    int count = 0;
    for (qsizetype i = slot; i > 0; i -= lowestBit(i))
        count += counts_[std::size_t(i - 1)];
    return count;
}

void TagListModel::addToCounts(qsizetype slot, int delta)
{
    const auto size = qsizetype(counts_.size());
    for (qsizetype i = slot + 1; i <= size; i += lowestBit(i))
        counts_[std::size_t(i - 1)] += delta;
}

int TagListModel::rowOfSlot(qsizetype slot) const
{
    return entriesBefore(slot);
}

qsizetype TagListModel::slotOfRow(int row) const
{
    // Down the tree: the last slot with at most `row` entries before it and its own entry.
    const auto size = qsizetype(counts_.size());
    qsizetype slot = 0;
    int left = row;
    for (qsizetype step = std::bit_floor(std::size_t(size)); step > 0; step /= 2) {
        if (slot + step <= size && counts_[std::size_t(slot + step - 1)] <= left) {
            slot += step;
            left -= counts_[std::size_t(slot - 1)];
        }
    }
    return slot;
}

void TagListModel::append(quint64 tagId)
{
    // Most of the slots empty: close them up first, so that the slots stay at most twice the
    // entries (and a few).
    if (slotTags_.size() >= 2 * std::size_t(rows_) + 1024)
        closeUpSlots();
    const auto slot = qsizetype(slotTags_.size());
    beginInsertRows({}, rows_, rows_);
    slotTags_.push_back(tagId);
    occupied_.push_back(true);
    // The new node counts the slots (slot + 1 - lowbit, slot]: its own entry and those before
    // it in that range.
    const qsizetype node = slot + 1;
    counts_.push_back(1 + entriesBefore(slot) - entriesBefore(node - lowestBit(node)));
    slotsOfTag_[tagId].push_back(slot);
    ++rows_;
    endInsertRows();
}

void TagListModel::removeAll(quint64 tagId)
{
    const auto found = slotsOfTag_.find(tagId);
    if (found == slotsOfTag_.end())
        return;
    // Taken out of the map first: the views may ask for rows while the entries go.
    const std::vector<qsizetype> leaving = std::move(found.value());
    slotsOfTag_.erase(found);
    for (auto slot = leaving.rbegin(); slot != leaving.rend(); ++slot) {
        const int row = rowOfSlot(*slot);
        beginRemoveRows({}, row, row);
        occupied_[std::size_t(*slot)] = false;
        addToCounts(*slot, -1);
        --rows_;
        endRemoveRows();
    }
}

void TagListModel::clear()
{
    const bool listed = rows_ > 0;
    if (listed)
        beginResetModel();
    slotTags_.clear();
    occupied_.clear();
    counts_.clear();
    slotsOfTag_.clear();
    rows_ = 0;
    if (listed)
        endResetModel();
}

void TagListModel::closeUpSlots()
{
    // Every entry keeps its row; only the slots are numbered again.
    std::vector<qsizetype> renumbered(slotTags_.size(), -1);
    qsizetype next = 0;
    for (std::size_t slot = 0; slot < slotTags_.size(); ++slot) {
        if (!occupied_[slot])
            continue;
        slotTags_[std::size_t(next)] = slotTags_[slot];
        renumbered[slot] = next++;
    }
    slotTags_.resize(std::size_t(next));
    occupied_.assign(std::size_t(next), true);
    // Every slot holds an entry: node i counts lowbit(i) slots.
    counts_.resize(std::size_t(next));
    for (qsizetype node = 1; node <= next; ++node)
        counts_[std::size_t(node - 1)] = int(lowestBit(node));
    for (std::vector<qsizetype>& tagSlots : slotsOfTag_)
        for (qsizetype& slot : tagSlots)
            slot = renumbered[std::size_t(slot)];
}

} // namespace pelorin
