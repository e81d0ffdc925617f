#include "quillet/eventlistview.h"

#include "quillet/eventlistaccessible.h"

#include <QAccessible>
#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScopeGuard>
#include <QScrollBar>
#include <QStyleOptionSlider>

#include <algorithm>
#include <limits>

namespace quillet {

namespace {

// How far off the viewport a row's rectangle may lie; farther rows are placed at this distance,
// which keeps every coordinate Qt derives from it inside an int.
constexpr qint64 farOff = qint64(1) << 24;

int clampToInt(qint64 value)
{
    return int(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                  std::numeric_limits<int>::max()));
}

// The vertical scroll bar. Every batch of appended rows grows its range, and in a long list that
// moves no pixel of it; such a change repaints nothing (a scroll bar's paint costs more than
// taking in the batch).
class RowScrollBar : public QScrollBar
{
public:
    using QScrollBar::QScrollBar;

protected:
    void sliderChange(SliderChange change) override
    {
        if (change == SliderRangeChange && look() == painted_)
            return;
        QScrollBar::sliderChange(change);
    }
    void paintEvent(QPaintEvent* event) override
    {
        painted_ = look();
        QScrollBar::paintEvent(event);
    }

private:
    // What the style draws from the range: the slider's place and size, and whether the bar
    // and its ends are active.
    struct Look
    {
        QRect slider;
        bool enabled = false;
        bool atMinimum = false;
        bool atMaximum = false;
        bool operator==(const Look&) const = default;
    };
    Look look() const
    {
        QStyleOptionSlider option;
        initStyleOption(&option);
        return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                        this),
                minimum() < maximum(), value() == minimum(), value() == maximum()};
    }

    Look painted_{QRect(0, 0, -1, -1), true, true, true}; // nothing painted yet
};

} // namespace

EventListView::EventListView(QWidget* parent) : QAbstractItemView(parent)
{
    installEventListAccessible();
    setVerticalScrollMode(ScrollPerItem);
    setHorizontalScrollMode(ScrollPerPixel);
    // The base view follows its own scroll bar; a replaced one is followed the same way.
    auto* bar = new RowScrollBar(Qt::Vertical, this);
    setVerticalScrollBar(bar);
    connect(bar, &QScrollBar::actionTriggered, this, &EventListView::verticalScrollbarAction);
    connect(bar, &QScrollBar::valueChanged, this, &EventListView::verticalScrollbarValueChanged);
    // The scroll area lays out its bars again after every change of the range, which repaints
    // them; only a change between scrolling and not scrolling needs that (updateRowRange).
    disconnect(bar, SIGNAL(rangeChanged(int, int)), this, SLOT(_q_showOrHideScrollBars()));
}

int EventListView::rowCount() const
{
    return model() ? model()->rowCount(rootIndex()) : 0;
}

int EventListView::topRow() const
{
    return verticalScrollBar()->value();
}

int EventListView::pageRows() const
{
    return std::max(1, viewport()->height() / rowHeight);
}

int EventListView::contentWidth() const
{
    return std::max(viewport()->width(), lineWidth_);
}

qint64 EventListView::rowTop(int row) const
{
    return (qint64(row) - topRow()) * rowHeight;
}

void EventListView::setModel(QAbstractItemModel* newModel)
{
    if (model())
        disconnect(model(), nullptr, this, nullptr);
    QAbstractItemView::setModel(newModel);
    lineWidth_ = 0;
    anchor_ = QPersistentModelIndex();
    pressedY_ = -1;
    if (newModel) {
        // The base view follows insertions and resets; removals change the range too.
        connect(newModel, &QAbstractItemModel::rowsRemoved, this, [this] {
            updateRowRange();
            viewport()->update();
        });
        connect(newModel, &QAbstractItemModel::modelReset, this, [this] { updateGeometries(); });
    }
    updateGeometries();
}

QRect EventListView::visualRect(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex() ||
        index.column() != 0)
        return {};
    const qint64 top = std::clamp<qint64>(rowTop(index.row()), -farOff, farOff);
    return {-horizontalOffset(), int(top), contentWidth(), rowHeight};
}

QModelIndex EventListView::indexAt(const QPoint& point) const
{
    if (point.y() < 0 || !model())
        return {};
    const qint64 row = qint64(topRow()) + point.y() / rowHeight;
    const int x = point.x() + horizontalOffset();
    if (row >= rowCount() || x < 0 || x >= contentWidth())
        return {};
    return model()->index(int(row), 0, rootIndex());
}

void EventListView::scrollTo(const QModelIndex& index, ScrollHint hint)
{
    if (!index.isValid() || index.model() != model() || index.parent() != rootIndex())
        return;
    const qint64 row = index.row();
    const qint64 page = pageRows();
    qint64 top = topRow();
    switch (hint) {
    case EnsureVisible:
        if (row < top)
            top = row;
        else if (row >= top + page)
            top = row - page + 1;
        break;
    case PositionAtTop:
        top = row;
        break;
    case PositionAtBottom:
        top = row - page + 1;
        break;
    case PositionAtCenter:
        top = row - page / 2;
        break;
    }
    verticalScrollBar()->setValue(clampToInt(top)); // the scroll bar keeps it in its range
}

void EventListView::keyboardSearch(const QString& search)
{
    const int rows = rowCount();
    if (rows == 0)
        return;
    const bool startOver = search.isEmpty() || !sinceTyped_.isValid() ||
                           sinceTyped_.elapsed() > QApplication::keyboardInputInterval();
    sinceTyped_.start();
    typed_ = startOver ? search : typed_ + search;
    const QModelIndex current = currentIndex();
    // A new search, or one of a character typed again and again, starts below the current line,
    // as in the base view.
    const bool sameCharacter = typed_.size() > 1 && typed_.count(typed_.back()) == typed_.size();
    qint64 row = current.isValid() ? current.row() : 0;
    if (current.isValid() && (startOver || sameCharacter))
        row = (row + 1) % rows;
    for (qint64 looked = 0; looked < std::min<qint64>(rows, searchRows); ++looked) {
        const QModelIndex index = model()->index(int(row), 0, rootIndex());
        if ((model()->flags(index) & Qt::ItemIsEnabled) &&
            index.data(Qt::DisplayRole).toString().startsWith(typed_, Qt::CaseInsensitive)) {
            setCurrentIndex(index);
            return;
        }
        row = (row + 1) % rows;
    }
}

QModelIndex EventListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers)
{
    const int rows = rowCount();
    if (rows == 0)
        return {};
    const QModelIndex current = currentIndex();
    if (!current.isValid())
        return model()->index(0, 0, rootIndex());
    qint64 row = current.row();
    switch (cursorAction) {
    case MoveUp:
    case MovePrevious:
        --row;
        break;
    case MoveDown:
    case MoveNext:
        ++row;
        break;
    // A page keeps one line of the last page in sight, as a list box does.
    case MovePageUp:
        row -= std::max(1, pageRows() - 1);
        break;
    case MovePageDown:
        row += std::max(1, pageRows() - 1);
        break;
    case MoveHome:
        row = 0;
        break;
    case MoveEnd:
        row = rows - 1;
        break;
    case MoveLeft:
    case MoveRight:
        break;
    }
    return model()->index(int(std::clamp<qint64>(row, 0, rows - 1)), 0, rootIndex());
}

void EventListView::initViewItemOption(QStyleOptionViewItem* option) const
{
    QAbstractItemView::initViewItemOption(option);
    // The selection covers the whole line, as the styles draw a list box's (they ask which kind
    // of view they draw).
    option->showDecorationSelected = true;
}

int EventListView::horizontalOffset() const
{
    return horizontalScrollBar()->value();
}

int EventListView::verticalOffset() const
{
    // Only differences of it are used (a press against the current scroll position).
    return clampToInt(qint64(topRow()) * rowHeight);
}

qint64 EventListView::rowAtY(qint64 y) const
{
    // Rounded down, above the top row too.
    return topRow() + (y >= 0 ? y / rowHeight : -((-y + rowHeight - 1) / rowHeight));
}

QItemSelectionModel::SelectionFlags EventListView::selectionCommand(const QModelIndex& index,
                                                                    const QEvent* event) const
{
    const QItemSelectionModel::SelectionFlags command =
        QAbstractItemView::selectionCommand(index, event);
    // Without an event, setCurrentIndex() asks: the line it makes current is the anchor unless
    // the selection runs on from the anchor (Shift is held).
    if (!event && !selectingAll_) {
        currentSet_ = true;
        if (!(command & QItemSelectionModel::Current))
            anchor_ = index;
    }
    return command;
}

void EventListView::selectAll()
{
    selectingAll_ = true;
    const auto done = qScopeGuard([this] { selectingAll_ = false; });
    QAbstractItemView::selectAll();
}

void EventListView::keyPressEvent(QKeyEvent* event)
{
    // A move with Shift selects from the anchor (the current line when there is none yet); any
    // other move makes the new current line the anchor.
    const QPersistentModelIndex before = currentIndex();
    keyStart_ = before;
    currentSet_ = false;
    selecting_ = Selecting::FromAnchor;
    const auto done = qScopeGuard([this] {
        selecting_ = Selecting::Other;
        keyStart_ = QPersistentModelIndex();
    });
    QAbstractItemView::keyPressEvent(event);
    const QModelIndex after = currentIndex();
    // (A line found by typing was made current with setCurrentIndex(), which set the anchor.)
    if (after != before && after.isValid() && !currentSet_ &&
        !(selectionCommand(after, event) & QItemSelectionModel::Current))
        anchor_ = after;
}

void EventListView::mousePressEvent(QMouseEvent* event)
{
    // A press without Shift starts the selection at the line pressed (none below the last
    // line), and a drag at the point pressed.
    const QPoint pos = event->position().toPoint();
    const QModelIndex index = indexAt(pos);
    if (selectionModel()) {
        const QItemSelectionModel::SelectionFlags command = selectionCommand(index, event);
        if (dragEnabled() || !(command & QItemSelectionModel::Current))
            pressedY_ = qint64(topRow()) * rowHeight + pos.y();
        if (!(command & QItemSelectionModel::Current))
            anchor_ = index;
        else if (!anchor_.isValid())
            anchor_ = currentIndex();
    }
    selecting_ = Selecting::FromAnchor;
    const auto done = qScopeGuard([this] { selecting_ = Selecting::Other; });
    QAbstractItemView::mousePressEvent(event);
}

void EventListView::mouseMoveEvent(QMouseEvent* event)
{
    if (selectionMode() != SingleSelection)
        selecting_ = Selecting::FromPress;
    const auto done = qScopeGuard([this] { selecting_ = Selecting::Other; });
    QAbstractItemView::mouseMoveEvent(event);
}

void EventListView::setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command)
{
    if (!selectionModel())
        return;
    // The rectangle runs from where the selection starts (its top left) to where the key or
    // the mouse is now (its bottom right, in the viewport). The start may lie farther off the
    // viewport than the rectangle can say: it is taken from the rows kept of it.
    qint64 start = rowAtY(rect.top());
    if (selecting_ == Selecting::FromAnchor) {
        if (!anchor_.isValid())
            anchor_ = keyStart_;
        if (anchor_.isValid() && anchor_.model() == model())
            start = anchor_.row();
    } else if (selecting_ == Selecting::FromPress && pressedY_ >= 0) {
        start = pressedY_ / rowHeight;
    }
    const qint64 end = rowAtY(rect.bottom());

    QItemSelection selection;
    const qint64 rows = rowCount();
    const int left = -horizontalOffset();
    const auto inColumn = [&](int x) { return x >= left && x < left + contentWidth(); };
    const auto select = [&](qint64 first, qint64 last) {
        selection.select(model()->index(int(first), 0, rootIndex()),
                         model()->index(int(last), 0, rootIndex()));
    };
    if (rect.width() == 1 && rect.height() == 1) {
        // A click: the line under it.
        if (end >= 0 && end < rows && inColumn(rect.left()))
            select(end, end);
    } else if (state() == DragSelectingState) {
        // A drag: every line the rectangle touches.
        const QRect area = rect.normalized();
        const qint64 first = std::max<qint64>(0, std::min(start, end));
        const qint64 last = std::min(rows - 1, std::max(start, end));
        if (first <= last && area.right() >= left && area.left() < left + contentWidth())
            select(first, last);
    } else {
        // A key or a click with Shift: from the start's line to the current one, both lines.
        if (start >= 0 && start < rows && end >= 0 && end < rows && inColumn(rect.left()) &&
            inColumn(rect.right()))
            select(std::min(start, end), std::max(start, end));
    }
    selectionModel()->select(selection, command);
}

QRegion EventListView::visualRegionForSelection(const QItemSelection& selection) const
{
    QRegion region;
    const qint64 top = topRow();
    const qint64 bottom = top + pageRows(); // the partly shown row below the last whole one
    for (const QItemSelectionRange& range : selection) {
        if (range.parent() != rootIndex() || range.left() > 0)
            continue;
        const qint64 first = std::max<qint64>(range.top(), top);
        const qint64 last = std::min<qint64>(range.bottom(), bottom);
        if (first > last)
            continue;
        region += QRect(-horizontalOffset(), int((first - top) * rowHeight), contentWidth(),
                        int((last - first + 1) * rowHeight));
    }
    return region;
}

void EventListView::paintEvent(QPaintEvent* event)
{
    const int rows = rowCount();
    if (rows == 0)
        return;
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    QPainter painter(viewport());

    const QRect area = event->rect();
    const qint64 top = topRow();
    const qint64 first = top + std::max(0, area.top()) / rowHeight;
    const qint64 last = std::min<qint64>(rows - 1, top + std::max(0, area.bottom()) / rowHeight);

    const QModelIndex current = currentIndex();
    const QItemSelectionModel* selections = selectionModel();
    const bool focus = (hasFocus() || viewport()->hasFocus()) && current.isValid();
    const QStyle::State state = option.state;
    const bool enabled = (state & QStyle::State_Enabled) != 0;
    const QModelIndex hover = hover_;

    // As a list box draws its lines: the row's background without the selection, then the
    // delegate.
    for (qint64 row = first; row <= last; ++row) {
        const QModelIndex index = model()->index(int(row), 0, rootIndex());
        option.rect = visualRect(index);
        option.state = state;
        if (selections && selections->isSelected(index))
            option.state |= QStyle::State_Selected;
        if (enabled) {
            QPalette::ColorGroup group = QPalette::Normal;
            if (!(model()->flags(index) & Qt::ItemIsEnabled)) {
                option.state &= ~QStyle::State_Enabled;
                group = QPalette::Disabled;
            }
            option.palette.setCurrentColorGroup(group);
        }
        if (focus && current == index)
            option.state |= QStyle::State_HasFocus;
        option.state.setFlag(QStyle::State_MouseOver, index == hover);

        const QStyle::State withSelection = option.state;
        option.state &= ~QStyle::State_Selected;
        style()->drawPrimitive(QStyle::PE_PanelItemViewRow, &option, &painter, this);
        option.state = withSelection;
        itemDelegateForIndex(index)->paint(&painter, option, index);
    }
}

void EventListView::scrollContentsBy(int dx, int dy)
{
    // dy counts rows. A scroll of a page or more repaints the viewport.
    const qint64 pixels = qint64(dy) * rowHeight;
    if (std::abs(pixels) >= viewport()->height() || std::abs(dx) >= viewport()->width()) {
        viewport()->update();
        return;
    }
    scrollDirtyRegion(dx, int(pixels));
    viewport()->scroll(dx, int(pixels));
}

void EventListView::updateRowRange()
{
    const int page = pageRows();
    QScrollBar* bar = verticalScrollBar();
    const bool scrolled = bar->maximum() > 0;
    bar->setSingleStep(1);
    bar->setPageStep(page);
    bar->setRange(0, std::max(0, rowCount() - page));
    if ((bar->maximum() > 0) != scrolled)
        QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
}

void EventListView::updateGeometries()
{
    lineWidth_ = 0;
    if (rowCount() > 0) {
        // Every line has the width of the first: the rows are uniform.
        const QModelIndex first = model()->index(0, 0, rootIndex());
        QStyleOptionViewItem option;
        initViewItemOption(&option);
        lineWidth_ = itemDelegateForIndex(first)->sizeHint(option, first).width();
    }
    updateRowRange();
    QScrollBar* bar = horizontalScrollBar();
    bar->setSingleStep(std::max(1, fontMetrics().averageCharWidth()));
    bar->setPageStep(viewport()->width());
    bar->setRange(0, std::max(0, lineWidth_ - viewport()->width()));
    QAbstractItemView::updateGeometries();
}

void EventListView::rowsInserted(const QModelIndex& parent, int first, int last)
{
    QAbstractItemView::rowsInserted(parent, first, last);
    if (parent != rootIndex())
        return;
    // Appending changes the scroll range only: nothing is laid out, nothing scrolls.
    if (lineWidth_ == 0)
        updateGeometries();
    else
        updateRowRange();
    if (first <= qint64(topRow()) + pageRows())
        viewport()->update();
}

void EventListView::currentChanged(const QModelIndex& current, const QModelIndex& previous)
{
    if (QAccessible::isActive() && current.isValid() && hasFocus()) {
        QAccessibleEvent event(this, QAccessible::Focus);
        event.setChild(current.row());
        QAccessible::updateAccessibility(&event);
    }
    QAbstractItemView::currentChanged(current, previous);
}

void EventListView::selectionChanged(const QItemSelection& selected,
                                     const QItemSelection& deselected)
{
    if (QAccessible::isActive()) {
        const auto tell = [this](const QItemSelection& rows, QAccessible::Event type) {
            if (rows.isEmpty() || rows.first().parent() != rootIndex())
                return;
            QAccessibleEvent event(this, type);
            event.setChild(rows.first().top());
            QAccessible::updateAccessibility(&event);
        };
        tell(selected, QAccessible::SelectionAdd);
        tell(deselected, QAccessible::SelectionRemove);
    }
    QAbstractItemView::selectionChanged(selected, deselected);
}

bool EventListView::viewportEvent(QEvent* event)
{
    // The row under the mouse, for styles that mark it (the base view repaints it).
    switch (event->type()) {
    case QEvent::HoverEnter:
    case QEvent::HoverMove:
        hover_ = indexAt(static_cast<QHoverEvent*>(event)->position().toPoint());
        break;
    case QEvent::HoverLeave:
    case QEvent::Leave:
        hover_ = QPersistentModelIndex();
        break;
    default:
        break;
    }
    return QAbstractItemView::viewportEvent(event);
}

QSize EventListView::viewportSizeHint() const
{
    return {lineWidth_,
            clampToInt(std::min<qint64>(qint64(rowCount()) * rowHeight, QWIDGETSIZE_MAX))};
}

} // namespace quillet
