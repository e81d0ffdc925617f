#pragma once

#include <QAbstractListModel>
#include <QHash>

#include <vector>

namespace pelorin {

// The tags in the reader's field, in arrival order, duplicates kept. Entries are held as their
// identifiers and shown as their TagText; equal texts are equal identifiers, so entries are
// compared by identifier.
class TagListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    using QAbstractListModel::QAbstractListModel;

    // The view asks for the index of every row at each layout, that is at every event; the base
    // class's checks through rowCount() and columnCount() would be a third of that time.
    QModelIndex index(int row, int column = 0, const QModelIndex& parent = {}) const override
    {
        return !parent.isValid() && column == 0 && row >= 0 && row < int(tags_.size())
                   ? createIndex(row, column)
                   : QModelIndex();
    }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    void append(quint64 tagId);
    // Deletes every entry of the tag, walking from the last entry to the first.
    void removeAll(quint64 tagId);
    void clear();

    quint64 tagAt(int row) const { return tags_.at(std::size_t(row)); }

private:
    std::vector<quint64> tags_;
    QHash<quint64, int> occurrences_;
};

} // namespace pelorin
