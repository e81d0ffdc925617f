#include "pelorin/taglistview.h"

#include <QScopedValueRollback>

namespace pelorin {

void TagListView::rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end)
{
    // A single-selection view makes the entry after (or before) a leaving current entry current
    // and selects it; while entries leave, it moves the current entry only.
    const QScopedValueRollback<bool> leaving(entriesLeaving_, true);
    QListView::rowsAboutToBeRemoved(parent, start, end);
}

QItemSelectionModel::SelectionFlags TagListView::selectionCommand(const QModelIndex& index,
                                                                  const QEvent* event) const
{
    if (entriesLeaving_)
        return QItemSelectionModel::NoUpdate;
    return QListView::selectionCommand(index, event);
}

} // namespace pelorin
