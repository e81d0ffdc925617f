#pragma once

#include <QListView>

namespace pelorin {

// The view of the tag list. Only the user selects: a click, a key or typing the start of a tag's
// text selects as in any list, but when an entry leaves and the view moves its current entry to
// a neighbour, the neighbour does not become selected. A flash read or write therefore never
// goes to an entry the user did not choose.
class TagListView : public QListView
{
    Q_OBJECT

public:
    using QListView::QListView;

protected:
    void rowsAboutToBeRemoved(const QModelIndex& parent, int start, int end) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;

private:
    bool entriesLeaving_ = false;
};

} // namespace pelorin
