#include "pelorin/taglistview.h"

namespace pelorin {

QItemSelectionModel::SelectionFlags TagListView::selectionCommand(const QModelIndex& index,
                                                                  const QEvent* event) const
{
    // The view asks without an event when it changes the current entry for the model's sake; a
    // selection that follows the user's click or key always comes with that event.
    if (!event)
        return QItemSelectionModel::NoUpdate;
    return QListView::selectionCommand(index, event);
}

} // namespace pelorin
