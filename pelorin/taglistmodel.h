#pragma once

#include <QAbstractListModel>
#include <QHash>

#include <vector>

namespace pelorin {

// The tags in the reader's field, in arrival order, duplicates kept. Entries are held as their
// identifiers and shown as their TagText; equal texts are equal identifiers, so entries are
// compared by identifier.
//
// A leave costs O(copies * log n), not O(n): each entry takes the next of an ever-growing row of
// slots, a deleted entry leaves its slot empty, and a tree of counts over the slots (a Fenwick
// tree) gives an entry's row, and a row's entry, in O(log n). Each tag knows its own slots, so
// a leave finds its entries without a walk over the list. When most slots are empty they are
// closed up, in time proportional to the entries and once per as many events as there are
// entries, so that costs O(1) per event in the run.
class TagListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    // The view asks for the index of every row at each layout, that is at every event; the base
    // class's checks through rowCount() and columnCount() would be a third of that time.
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override
    {
        return !parent.isValid() && column == 0 && row >= 0 && row < rows_
                   ? createIndex(row, column)
                   : QModelIndex();
    }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void append(quint64 tagId);
    // Deletes every entry of the tag, walking from the last entry to the first.
    void removeAll(quint64 tagId);
    void clear();

    quint64 tagAt(int row) const { return slotTags_.at(std::size_t(slotOfRow(row))); }

private:
    // The slot of the row's entry; the row of a slot's entry.
    qsizetype slotOfRow(int row) const;
    int rowOfSlot(qsizetype slot) const;
    // Entries in slots before this one.
    int entriesBefore(qsizetype slot) const;
    void addToCounts(qsizetype slot, int delta);
    void closeUpSlots();

    std::vector<quint64> slotTags_; // the tag of each slot, empty or not
    std::vector<bool> occupied_;
    // Fenwick tree: counts_[i - 1] is the number of entries in the slots (i - lowbit(i), i].
    std::vector<int> counts_;
    QHash<quint64, std::vector<qsizetype>> slotsOfTag_; // each listed tag's slots, ascending
    int rows_ = 0;
};

} // namespace pelorin
