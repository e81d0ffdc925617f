#pragma once

#include <QAbstractItemView>
#include <QElapsedTimer>

namespace quillet {

// A list box of uniform rows for lists that grow without bound. A row's place is arithmetic (the
// row under a pixel is a division), so the view keeps nothing per row: appending costs the same
// at ten lines and at a hundred million, and a paint draws only the rows it shows. One column of
// lines, no grid and no headers; the column fills the width, as a list box's lines do.
//
// The view scrolls by rows: its scroll range is a row count, not a pixel height, so it holds for
// every row a model can have. (A pixel range of 16-pixel rows would pass the largest int at
// 134,217,728 rows.) Every pixel offset from the top row is computed in 64 bits; rows too far
// off the viewport for an int get a rectangle clamped far outside it.
//
// Assistive technology reads it as a list whose items are its lines (see eventlistaccessible.h).
class EventListView : public QAbstractItemView
{
    Q_OBJECT

public:
    static constexpr int rowHeight = 16;

    explicit EventListView(QWidget* parent = nullptr);

    QRect visualRect(const QModelIndex& index) const override;
    void scrollTo(const QModelIndex& index, ScrollHint hint = EnsureVisible) override;
    QModelIndex indexAt(const QPoint& point) const override;
    void setModel(QAbstractItemModel* model) override;
    // As a list box finds a line by the first characters typed (characters typed within the
    // keyboard interval add up), but among the next `searchRows` lines only: a search through
    // ten million would hold the window for seconds.
    void keyboardSearch(const QString& search) override;
    static constexpr int searchRows = 100'000;

    // The row shown at the top of the viewport.
    int topRow() const;
    // Rows that fit in the viewport whole (at least 1).
    int pageRows() const;

protected:
    QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
    void initViewItemOption(QStyleOptionViewItem* option) const override;
    int horizontalOffset() const override;
    int verticalOffset() const override;
    bool isIndexHidden(const QModelIndex&) const override { return false; }
    void setSelection(const QRect& rect, QItemSelectionModel::SelectionFlags command) override;
    QRegion visualRegionForSelection(const QItemSelection& selection) const override;

    void paintEvent(QPaintEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void updateGeometries() override;
    void rowsInserted(const QModelIndex& parent, int first, int last) override;
    void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;
    void selectionChanged(const QItemSelection& selected,
                          const QItemSelection& deselected) override;
    bool viewportEvent(QEvent* event) override;
    QSize viewportSizeHint() const override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                         const QEvent* event) const override;
    void keyPressEvent(QKeyEvent* event) override;
    void selectAll() override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    int rowCount() const;
    // The rows' width: the viewport's, or a line's where a line is wider.
    int contentWidth() const;
    // The top of a row in viewport pixels, relative to the top row.
    qint64 rowTop(int row) const;
    // The vertical scroll range after the row count changed.
    void updateRowRange();

    // The row under a viewport pixel row, above the top row too.
    qint64 rowAtY(qint64 y) const;

    // Where an extended selection starts, kept as the base view keeps it but in rows and 64-bit
    // pixels: the base view passes it to setSelection() as a point of a rectangle, and a row far
    // off the viewport has no such point (visualRect() places it at a fixed distance).
    //   anchor_: the line Shift with a key or a click selects from;
    //   pressedY_: the content pixel row where the mouse was pressed, which a drag selects from.
    enum class Selecting
    {
        Other,
        FromAnchor, // a key or a click; the rectangle's top left is the anchor's line
        FromPress   // a drag; the rectangle's top left is where the mouse was pressed
    };
    mutable QPersistentModelIndex anchor_;
    QPersistentModelIndex keyStart_; // the current line before the key, for an unset anchor
    qint64 pressedY_ = -1;
    Selecting selecting_ = Selecting::Other;
    bool selectingAll_ = false;
    mutable bool currentSet_ = false; // setCurrentIndex() ran during the key

    int lineWidth_ = 0; // a line's width as the delegate asks for it; 0 before the first row
    QPersistentModelIndex hover_;
    QString typed_; // the characters of the keyboard search so far
    QElapsedTimer sinceTyped_;
};

} // namespace quillet
