/*
 * Presents an EventListView to Qt's accessibility layer as a one-column table of lines. Once the
 * factory is installed, Qt gets an EventListAccessible for a view, which makes an
 * EventLineAccessible when a row is asked for and keeps its QAccessible id in items_ under the row
 * number. Lookups by child number, screen point, focus or selection get their items from cellAt,
 * and modelChange keeps the row numbers in items_ in step with the model. A line's action goes
 * back up through its parent's selectRow and unselectRow.
 */
#include "quillet/eventlistaccessible.h"

#include "quillet/eventlistview.h"

#include <QAbstractItemView>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <mutex>

namespace quillet {

namespace {

QAccessibleInterface* eventListFactory(const QString& className, QObject* object)
{
    // Only the class itself: a class derived from it gets its own interface, or this one through
    // its base class's name.
    if (className == QLatin1StringView(EventListView::staticMetaObject.className()))
        if (auto* view = qobject_cast<EventListView*>(object))
            return new EventListAccessible(view);
    // Null tells Qt that this factory has nothing for the object, so it goes on looking, in the
    // end under the names of the base classes.
    return nullptr;
}

// `rect` must be in the widget's own coordinates, since it is moved by the screen position of the
// widget's top left corner.
QRect globalRect(const QWidget* widget, QRect rect)
{
    return rect.translated(widget->mapToGlobal(QPoint(0, 0)));
}

} // namespace

void installEventListAccessible()
{
    static std::once_flag installed;
    std::call_once(installed, [] { QAccessible::installFactory(eventListFactory); });
}

EventListAccessible::EventListAccessible(EventListView* view) : QAccessibleObject(view) {}

EventListAccessible::~EventListAccessible()
{
    // QAccessible owns the registered items and items_ holds only their ids, so emptying the hash
    // alone would leave them registered.
    dropItems();
}

QAbstractItemView* EventListAccessible::view() const
{
    return static_cast<QAbstractItemView*>(object());
}

// object() turns null once the view is destroyed. rowCount, rect, state and others use view()
// unchecked, so this must hold before they are called.
bool EventListAccessible::isValid() const
{
    return QAccessibleObject::isValid() && view();
}

QWindow* EventListAccessible::window() const
{
    return view()->window()->windowHandle();
}

QAccessibleInterface* EventListAccessible::parent() const
{
    QObject* parentObject = view()->parent();
    // A view without a parent is placed under the application object.
    return QAccessible::queryAccessibleInterface(parentObject ? parentObject : qApp);
}

int EventListAccessible::rowCount() const
{
    const QAbstractItemModel* model = view()->model();
    // A view without a model counts as an empty list.
    return model ? model->rowCount(view()->rootIndex()) : 0;
}

int EventListAccessible::columnCount() const
{
    const QAbstractItemModel* model = view()->model();
    return model ? model->columnCount(view()->rootIndex()) : 0;
}

int EventListAccessible::childCount() const
{
    return rowCount();
}

QAccessibleInterface* EventListAccessible::child(int index) const
{
    return cellAt(index, 0);
}

// Gives the kept item of the row while it is valid, else makes and registers a new one, so
// repeated questions about a row get the same object. Null for a column other than 0 or a row out
// of range. items_ is mutable because this const lookup fills it.
QAccessibleInterface* EventListAccessible::cellAt(int row, int column) const
{
    const QAbstractItemModel* model = view()->model();
    if (!model || column != 0 || row < 0 || row >= rowCount())
        return nullptr;
    if (const auto found = items_.constFind(row); found != items_.constEnd()) {
        QAccessibleInterface* item = QAccessible::accessibleInterface(found.value());
        if (item && item->isValid())
            return item;
        QAccessible::deleteAccessibleInterface(found.value()); // a row of a model since replaced
        items_.erase(found);
    }
    auto* item = new EventLineAccessible(view(), model->index(row, 0, view()->rootIndex()));
    // Registering hands the item to QAccessible, so from here on it is deleted by its id and not
    // with delete.
    items_.insert(row, QAccessible::registerAccessibleInterface(item));
    return item;
}

int EventListAccessible::indexOfChild(const QAccessibleInterface* child) const
{
    auto* item = dynamic_cast<const EventLineAccessible*>(child);
    // The parent test compares pointers. It works because Qt returns the one interface it has
    // registered for the view, and it turns away lines of other lists.
    if (!item || !item->isValid() || item->parent() != this)
        return -1;
    return item->row();
}

QAccessibleInterface* EventListAccessible::childAt(int x, int y) const
{
    // indexAt expects viewport coordinates, which can differ from the view's own by the frame.
    const QPoint point = view()->viewport()->mapFromGlobal(QPoint(x, y));
    const QModelIndex index = view()->indexAt(point);
    return index.isValid() ? cellAt(index.row(), 0) : nullptr;
}

QAccessibleInterface* EventListAccessible::focusChild() const
{
    const QModelIndex current = view()->currentIndex();
    return current.isValid() ? cellAt(current.row(), 0) : nullptr;
}

QString EventListAccessible::text(QAccessible::Text t) const
{
    if (t == QAccessible::Description)
        return view()->accessibleDescription();
    // Each kind of text other than Description gets the name.
    return view()->accessibleName();
}

QRect EventListAccessible::rect() const
{
    if (!view()->isVisible())
        return {};
    return globalRect(view(), view()->rect());
}

QAccessible::State EventListAccessible::state() const
{
    QAccessible::State state;
    const QAbstractItemView* list = view();
    if (!list->testAttribute(Qt::WA_WState_Visible))
        state.invisible = true;
    if (list->focusPolicy() != Qt::NoFocus)
        state.focusable = true;
    if (list->hasFocus())
        state.focused = true;
    if (!list->isEnabled())
        state.disabled = true;
    return state;
}

void* EventListAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // tableInterface() gets its pointer from here, and EventLineAccessible::doAction needs it to
    // change the selection.
    if (type == QAccessible::TableInterface)
        return static_cast<QAccessibleTableInterface*>(this);
    return nullptr;
}

int EventListAccessible::selectedCellCount() const
{
    return int(view()->selectionModel() ? view()->selectionModel()->selectedIndexes().size() : 0);
}

QList<QAccessibleInterface*> EventListAccessible::selectedCells() const
{
    QList<QAccessibleInterface*> cells;
    if (!view()->selectionModel())
        return cells;
    const QModelIndexList selected = view()->selectionModel()->selectedIndexes();
    // cellAt gives null for an index outside column 0, and such an index is left out.
    for (const QModelIndex& index : selected)
        if (QAccessibleInterface* cell = cellAt(index.row(), index.column()))
            cells << cell;
    return cells;
}

int EventListAccessible::selectedRowCount() const
{
    return int(selectedRows().size());
}

QList<int> EventListAccessible::selectedRows() const
{
    QList<int> rows;
    if (!view()->selectionModel())
        return rows;
    const QModelIndexList selected = view()->selectionModel()->selectedRows();
    for (const QModelIndex& index : selected)
        rows << index.row();
    return rows;
}

bool EventListAccessible::isRowSelected(int row) const
{
    const QAbstractItemModel* model = view()->model();
    return model && view()->selectionModel() &&
           view()->selectionModel()->isRowSelected(row, view()->rootIndex());
}

// With row 2 selected, selectRow(5) leaves only row 5 in SingleSelection mode, but rows 2 and 5 in
// MultiSelection mode. Returns false, with the selection untouched, when there is no model or
// selection model, the row is out of range or the view allows no selection.
bool EventListAccessible::selectRow(int row)
{
    const QAbstractItemModel* model = view()->model();
    if (!model || !view()->selectionModel() || row < 0 || row >= rowCount() ||
        view()->selectionMode() == QAbstractItemView::NoSelection)
        return false;
    const QModelIndex index = model->index(row, 0, view()->rootIndex());
    const auto command = view()->selectionMode() == QAbstractItemView::SingleSelection
                             ? QItemSelectionModel::ClearAndSelect
                             : QItemSelectionModel::Select;
    view()->selectionModel()->select(index, command | QItemSelectionModel::Rows);
    return true;
}

bool EventListAccessible::unselectRow(int row)
{
    const QAbstractItemModel* model = view()->model();
    if (!model || !view()->selectionModel() || row < 0 || row >= rowCount())
        return false;
    // Only this row is deselected; the others keep their state. The result is true even if the row
    // was not selected.
    view()->selectionModel()->select(model->index(row, 0, view()->rootIndex()),
                                     QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
    return true;
}

void EventListAccessible::modelChange(QAccessibleTableModelChangeEvent* event)
{
    if (items_.isEmpty())
        return;
    switch (event->modelChangeType()) {
    // With items for rows 0 and 7, an insertion at row 8 changes nothing, while one at row 3 moves
    // the second item and needs the new keys made below.
    case QAccessibleTableModelChangeEvent::RowsInserted:
        // Rows appended after every item leave the items where they are.
        if (std::all_of(items_.keyBegin(), items_.keyEnd(),
                        [event](int row) { return row < event->firstRow(); }))
            return;
        break;
    case QAccessibleTableModelChangeEvent::DataChanged:
        // Items read their text from the model at each request, so changed data leaves nothing
        // stale in them.
        return;
    case QAccessibleTableModelChangeEvent::ModelReset:
        // A reset invalidates persistent indexes, so no item could be matched to a row again.
        dropItems();
        return;
    default:
        break;
    }
    // The items follow their rows (their indexes are persistent); an item whose row went is
    // dropped.
    QHash<int, QAccessible::Id> moved;
    for (auto it = items_.constBegin(); it != items_.constEnd(); ++it) {
        auto* item =
            static_cast<EventLineAccessible*>(QAccessible::accessibleInterface(it.value()));
        // When row 3 of the items 3 and 4 is removed, the first is no longer valid and is deleted,
        // and the second now reports row 3 and is stored under it. A separate hash keeps new keys
        // from clashing with old ones not yet visited. An item whose row is already taken is
        // deleted, so each row has one item.
        if (item && item->isValid() && !moved.contains(item->row()))
            moved.insert(item->row(), it.value());
        else
            QAccessible::deleteAccessibleInterface(it.value());
    }
    items_ = moved;
}

void EventListAccessible::dropItems()
{
    for (const QAccessible::Id id : std::as_const(items_))
        QAccessible::deleteAccessibleInterface(id);
    items_.clear();
}

EventLineAccessible::EventLineAccessible(QAbstractItemView* view, const QModelIndex& index)
    : view_(view), index_(index)
{
}

bool EventLineAccessible::isValid() const
{
    // After the view gets another model, the index can still be valid in the old one, so the
    // models are compared as well. view_ is null once the view is gone.
    return view_ && index_.isValid() && index_.model() == view_->model();
}

QWindow* EventLineAccessible::window() const
{
    return view_ ? view_->window()->windowHandle() : nullptr;
}

QAccessibleInterface* EventLineAccessible::parent() const
{
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
}

QAccessibleInterface* EventLineAccessible::table() const
{
    return parent();
}

QString EventLineAccessible::text(QAccessible::Text t) const
{
    if (!isValid())
        return {};
    switch (t) {
    case QAccessible::Name: {
        QString value = index_.data(Qt::AccessibleTextRole).toString();
        return value.isEmpty() ? index_.data(Qt::DisplayRole).toString() : value;
    }
    case QAccessible::Description:
        return index_.data(Qt::AccessibleDescriptionRole).toString();
    default:
        return {};
    }
}

QRect EventLineAccessible::rect() const
{
    if (!isValid())
        return {};
    const QRect place = view_->visualRect(index_);
    // A row without a place in the view stays an empty rectangle instead of being moved to a
    // screen position.
    if (place.isNull())
        return {};
    // visualRect is in viewport coordinates, so the viewport's offset inside the view is added
    // before globalRect, which starts from the view's corner.
    return globalRect(view_, place.translated(view_->viewport()->mapTo(view_, QPoint(0, 0))));
}

QAccessible::State EventLineAccessible::state() const
{
    QAccessible::State state;
    if (!isValid())
        return state;
    // An empty rectangle intersects nothing, so a row without a place is marked invisible too,
    // like one scrolled out of the view.
    if (!globalRect(view_, view_->rect()).intersects(rect()))
        state.invisible = true;
    if (isSelected())
        state.selected = true;
    if (view_->selectionModel() && view_->selectionModel()->currentIndex() == index_)
        state.focused = true;
    const Qt::ItemFlags flags = index_.flags();
    if (flags & Qt::ItemIsSelectable) {
        state.selectable = true;
        state.focusable = true;
        // The view's selection mode is reported on each selectable line; modes other than these
        // two set neither flag.
        if (view_->selectionMode() == QAbstractItemView::MultiSelection)
            state.multiSelectable = true;
        if (view_->selectionMode() == QAbstractItemView::ExtendedSelection)
            state.extSelectable = true;
    }
    if (flags & Qt::ItemIsEditable)
        state.editable = true;
    if (!(flags & Qt::ItemIsEnabled))
        state.disabled = true;
    return state;
}

void* EventLineAccessible::interface_cast(QAccessible::InterfaceType type)
{
    // The caller gets a bare void pointer, so each cast must pick the matching base: the bases lie
    // at different addresses within the object, and plain `this` would not do.
    if (type == QAccessible::TableCellInterface)
        return static_cast<QAccessibleTableCellInterface*>(this);
    if (type == QAccessible::ActionInterface)
        return static_cast<QAccessibleActionInterface*>(this);
    return nullptr;
}

bool EventLineAccessible::isSelected() const
{
    return isValid() && view_->selectionModel() && view_->selectionModel()->isSelected(index_);
}

QStringList EventLineAccessible::actionNames() const
{
    return {toggleAction()};
}

void EventLineAccessible::doAction(const QString& actionName)
{
    // Another action name, a line whose row is gone or a view without a selection model leaves the
    // selection as it is.
    if (actionName != toggleAction() || !isValid() || !view_->selectionModel())
        return;
    QAccessibleInterface* list = parent();
    // Going through the list's table interface applies selectRow's rules for the selection mode,
    // so toggling a line on in SingleSelection mode clears the line selected before.
    QAccessibleTableInterface* rows = list ? list->tableInterface() : nullptr;
    if (!rows)
        return;
    if (isSelected())
        rows->unselectRow(row());
    else
        rows->selectRow(row());
}

} // namespace quillet
