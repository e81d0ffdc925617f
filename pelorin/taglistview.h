#pragma once

#include <QListView>

namespace pelorin {

// The view of the tag list. Only the user selects: a click or a key selects as in any list, but
// when the view moves its current entry by itself (the current entry left the list, which the
// view answers by making a neighbour current), nothing becomes selected. A flash read or write
// therefore never goes to an entry the user did not choose.
class TagListView : public QListView
{
    Q_OBJECT

public:
    using QListView::QListView;

protected:
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
};

} // namespace pelorin
