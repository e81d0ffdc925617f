// The event tool's list view against the list box it stands in for (Qt's list view with uniform
// 16-pixel rows): the same pixels, the same answers to keys and clicks, and the same list for
// assistive technology. Then what only this view can do: rows past where a pixel-based scroll
// range overflows.
#include "gui/fonts.h"
#include "quillet/eventlistview.h"

#include <QAbstractListModel>
#include <QAccessible>
#include <QApplication>
#include <QKeySequence>
#include <QListView>
#include <QScreen>
#include <QScrollBar>
#include <QStringListModel>
#include <QStyle>
#include <QStyleFactory>
#include <QStyledItemDelegate>
#include <QTest>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

// Fixes the row height for both lists whatever the font measures, so that pixel rows in the tests
// can be turned into line numbers: y = 40 lies in the third row shown, 40 / 16 = 2.
class SixteenPixelRows : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // Only the height is replaced. The width stays that of the text, because the horizontal scroll
    // range is compared too.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), 16};
    }
};

// Lines that differ in their tag, which counts up from the first row: row 26 ends in 1B1A. A line
// depends on its row alone, so the last of `someLines(row + 1)` is the text of that row however
// long the list is.
QStringList someLines(int count)
{
    QStringList lines;
    for (int i = 0; i < count; ++i)
        lines << QStringLiteral("00000000  0301  0019  01  %1  A7A6A5A4A3A2A1  02")
                     .arg(quint64(0x71605F4E3D2C1B00) + quint64(i), 16, 16, QChar(u'0'))
                     .toUpper();
    return lines;
}

// Rows made up from their number: a model as long as any model can be, holding nothing.
class CountingModel : public QAbstractListModel
{
public:
    // The row count never changes after this, so the model has no need to send change signals.
    explicit CountingModel(int rows) : rows_(rows) {}
    int rowCount(const QModelIndex& parent = {}) const override
    {
        // A valid parent is a row, and rows of a flat list have no children.
        return parent.isValid() ? 0 : rows_;
    }
    QVariant data(const QModelIndex& index, int role) const override
    {
        // Every role but the text is left empty, so font, colours and alignment come from the view
        // and its delegate.
        if (role != Qt::DisplayRole || !index.isValid())
            return {};
        return QStringLiteral("line %1").arg(index.row());
    }

private:
    int rows_;
};

// The reference list and the view under test, side by side in one window and set up alike. They
// share one model, so an index of one can be compared with an index of the other, while each keeps
// its own current line, selection and scroll position.
struct Pair
{
    // Parent of both lists, which are deleted with it; the two raw pointers below do not own
    // anything.
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    // Stays empty when another model is passed in. Tests that do so cannot take indexes from this
    // one, and their model must outlive the pair.
    QStringListModel model;
    QListView* reference = nullptr;
    quillet::EventListView* view = nullptr;

    // The lines of `shown` where given, else `lines` lines of the string list.
    Pair(int lines, const QString& styleName, int width = 700, QAbstractItemModel* shown = nullptr)
    {
        if (!shown) {
            model.setStringList(someLines(lines));
            shown = &model;
        }
        reference = new QListView(window.get());
        // One row is measured for all, which keeps the reference usable with the 3,000,000 lines
        // of the selection tests.
        reference->setUniformItemSizes(true);
        view = new quillet::EventListView(window.get());
        // The same font and pixel size in both lists, so that text can match to the pixel.
        // `initTestCase` has mapped the name to a font by now.
        QFont fixed(QStringLiteral("Courier"));
        fixed.setPixelSize(16);
        int x = 0;
        for (QAbstractItemView* list :
             {static_cast<QAbstractItemView*>(reference), static_cast<QAbstractItemView*>(view)}) {
            // An empty name leaves the application's style in place. A name given must be one that
            // `QStyleFactory` knows.
            if (!styleName.isEmpty()) {
                QStyle* style = QStyleFactory::create(styleName);
                // `setStyle` does not take ownership. Each list gets a style object of its own and
                // deletes it as its parent.
                style->setParent(list);
                list->setStyle(style);
            }
            list->setFont(fixed);
            list->setSelectionMode(QAbstractItemView::SingleSelection);
            list->setEditTriggers(QAbstractItemView::NoEditTriggers);
            // A view does not own its delegate either, so the list is made its parent.
            list->setItemDelegate(new SixteenPixelRows(list));
            // Setting the model also gives each list a new selection model. That is why the same
            // steps have to be applied to both.
            list->setModel(shown);
            // The lists stand next to each other with a gap of 10 pixels and never overlap, so
            // each can be cut out of a picture of the window. At a height of 145, no more than
            // nine whole rows of 16 pixels fit.
            list->setGeometry(x, 0, width, 145);
            list->setAccessibleName(QStringLiteral("lines"));
            x += width + 10;
        }
        window->resize(x, 160);
    }

    // The reference comes first. The picture test relies on this order when it names the two files
    // it saves.
    QList<QAbstractItemView*> both() const { return {reference, view}; }
};

// One thing the user does to both lists, at a pixel row of the viewport.
struct Step
{
    // The order matters: `name` uses the kind as an index into its array of words.
    enum Kind
    {
        Key,     // value: the key
        Click,   // value: the pixel row
        Press,   // value: the pixel row
        Move,    // value: the pixel row, the button held
        Release, // value: the pixel row
        Scroll   // value: rows scrolled by the scroll bar
    };
    Kind kind;
    int value;
    // Used for keys and for button events; moving and scrolling ignore it.
    Qt::KeyboardModifiers modifiers = {};

    void applyTo(QAbstractItemView* list) const
    {
        // Worked out for every kind but used only by the mouse ones, where the value is a pixel
        // row. The 20 pixels from the left lie within the list's width.
        const QPoint at(20, value);
        switch (kind) {
        case Key:
            // A key goes to the list only while it has the focus, which the other list may have
            // taken in the step before.
            list->setFocus();
            QTest::keyClick(list, Qt::Key(value), modifiers);
            break;
        case Click:
            QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, at);
            break;
        case Press:
            QTest::mousePress(list->viewport(), Qt::LeftButton, modifiers, at);
            break;
        case Move:
            QTest::mouseMove(list->viewport(), at);
            break;
        case Release:
            QTest::mouseRelease(list->viewport(), Qt::LeftButton, modifiers, at);
            break;
        case Scroll:
            // The value is added to the present position and the scroll bar keeps the sum within
            // its range. A scroll by 3,000,000 rows therefore ends at the last page.
            list->verticalScrollBar()->setValue(list->verticalScrollBar()->value() + value);
            break;
        }
    }
    // Text for failure messages, such as "key Shift+End" or "scroll 120".
    QString name() const
    {
        static const char* const kinds[] = {"key", "click", "press", "move", "release", "scroll"};
        // A key sequence takes modifiers and key combined in one number, so a key's modifiers are
        // part of its name. For the mouse they are only mentioned.
        return QStringLiteral("%1 %2%3").arg(
            QLatin1StringView(kinds[kind]),
            kind == Key ? QKeySequence(int(modifiers) | value).toString() : QString::number(value),
            kind != Key && modifiers ? QStringLiteral(" with modifiers") : QString());
    }
};

// This and the next functions let a row of the test table read as a script of what the user does.
Step key(Qt::Key key, Qt::KeyboardModifiers modifiers = {})
{
    return {Step::Key, key, modifiers};
}
Step click(int y, Qt::KeyboardModifiers modifiers = {})
{
    return {Step::Click, y, modifiers};
}
Step press(int y)
{
    return {Step::Press, y};
}
Step move(int y)
{
    return {Step::Move, y};
}
Step release(int y)
{
    return {Step::Release, y};
}
// A negative number of rows scrolls towards the start.
Step scroll(int rows)
{
    return {Step::Scroll, rows};
}
QList<Step> times(int count, const Step& step)
{
    return QList<Step>(count, step);
}

// The selected rows as ranges, in order, touching ranges joined.
QList<QPair<int, int>> selectedRanges(const QAbstractItemView* list)
{
    // Two selection models can hold the same rows cut into different ranges, so ranges are put
    // into one form before they are compared. Listing single indexes instead would mean millions
    // of them for the long lists.
    QList<QPair<int, int>> ranges;
    const QItemSelection selection = list->selectionModel()->selection();
    for (const QItemSelectionRange& range : selection)
        ranges.append({range.top(), range.bottom()});
    // Sorted by first row, so a range has to be compared only with the last one joined.
    std::sort(ranges.begin(), ranges.end());
    QList<QPair<int, int>> joined;
    for (const auto& range : ranges) {
        // The added 1 joins neighbours: 0-3 and 4-6 become 0-6. The larger end is kept because a
        // range may lie inside the one before: 0-9 followed by 2-4 stays 0-9. The addition fits an
        // int, since the last row of the longest model is one below the largest int.
        if (!joined.isEmpty() && range.first <= joined.last().second + 1)
            joined.last().second = std::max(joined.last().second, range.second);
        else
            joined.append(range);
    }
    return joined;
}

QModelIndex current(const QAbstractItemView* list)
{
    return list->currentIndex();
}

// Everything compared about an accessible item in one text, so that a failure shows which part
// differs. Positions are taken relative to the parent, because the two lists stand at different
// places on the screen.
QString describe(QAccessibleInterface* item)
{
    // Two lists without such an item give the same text and so count as equal, for instance where
    // neither has a focused child.
    if (!item)
        return QStringLiteral("none");
    const QAccessible::State s = item->state();
    return QStringLiteral("%1 '%2' selected %3 focused %4 invisible %5 selectable %6 "
                          "focusable %7 at %8,%9 %10x%11")
        .arg(int(item->role()))
        .arg(item->text(QAccessible::Name))
        .arg(bool(s.selected))
        .arg(bool(s.focused))
        .arg(bool(s.invisible))
        .arg(bool(s.selectable))
        .arg(bool(s.focusable))
        .arg(item->rect().x() - (item->parent() ? item->parent()->rect().x() : 0))
        .arg(item->rect().y() - (item->parent() ? item->parent()->rect().y() : 0))
        .arg(item->rect().width())
        .arg(item->rect().height());
}

} // namespace

// Lets steps travel through the test table. The macro specialises a template of Qt, so it stands
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Step)

class TestEventListView : public QObject
{
    Q_OBJECT

private slots:
    // "Courier" as the windows map it, to a font of fixed width that every system has: not all
    // of them know the name (the offscreen platform on Windows reads fonts from one folder).
    void initTestCase() { dravion::gui::useFontEquivalents(); }

    // Each case runs in both styles, since frames, scroll bars and the selection are drawn by the
    // style.
    void looksLikeTheListBox_data()
    {
        QTest::addColumn<QString>("style");
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("selected"); // -1: none
        QTest::addColumn<bool>("focus");
        QTest::addColumn<int>("scroll");
        QTest::addColumn<int>("grow"); // lines appended (removed) after the list is shown
        QTest::addColumn<int>("width");

        for (const QString& style : {QStringLiteral("Windows"), QStringLiteral("Fusion")}) {
            // Starts a row and fills in its style. The values after each call go, in order, to
            // lines, selected, focus, scroll, grow and width.
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::newRow(
                           qPrintable(style + QStringLiteral(", ") + QLatin1StringView(name)))
                       << style;
            };
            row("empty") << 0 << -1 << false << 0 << 0 << 700;
            row("a few lines") << 3 << -1 << false << 0 << 0 << 700;
            row("one selected") << 3 << 1 << false << 0 << 0 << 700;
            row("selected, with focus") << 3 << 2 << true << 0 << 0 << 700;
            row("more than fit, a scroll bar") << 40 << 0 << true << 0 << 0 << 700;
            row("scrolled down") << 40 << 5 << false << 4 << 0 << 700;
            // 1000 is far beyond the range of 40 lines; the scroll bar stops at its maximum, so
            // this means the end in both lists.
            row("scrolled to the end") << 40 << 39 << true << 1000 << 0 << 700;
            // From 3 lines to 23: the vertical scroll bar has to appear while the list is on the
            // screen.
            row("grown past a page while shown") << 3 << 1 << false << 0 << 20 << 700;
            row("grown by a page while shown") << 12 << -1 << false << 0 << 9 << 700;
            row("grown by one line in a long list") << 4000 << -1 << false << 0 << 1 << 700;
            // From 20 lines to 6, which take 96 pixels and fit, so the scroll bar has to go again.
            row("shrunk to a page while shown") << 20 << -1 << false << 0 << -14 << 700;
            row("lines wider than the list") << 3 << 1 << true << 0 << 0 << 300;
            row("lines wider than the list, scrolled") << 30 << 2 << false << 3 << 0 << 300;
        }
    }
    // Brings both lists into the state of the row, compares their scroll ranges and then their
    // pixels. The ranges come first because a difference there is reported as two numbers, which
    // says more than two pictures.
    void looksLikeTheListBox()
    {
        QFETCH(QString, style);
        QFETCH(int, lines);
        QFETCH(int, selected);
        QFETCH(bool, focus);
        QFETCH(int, scroll);
        QFETCH(int, grow);
        QFETCH(int, width);

        Pair pair(lines, style, width);
        pair.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(pair.window.get()));
        // The current line is set before the scroll position, since making a line current can
        // itself scroll the list to it.
        for (QAbstractItemView* list : pair.both()) {
            if (selected >= 0)
                list->setCurrentIndex(pair.model.index(selected));
            list->verticalScrollBar()->setValue(scroll);
        }
        if (grow != 0) {
            QCoreApplication::processEvents(); // both shown as they were
            if (grow > 0) {
                // Inserted rows are empty at first and get their texts one by one, so the lists
                // see both an insertion and changes of data.
                pair.model.insertRows(lines, grow);
                for (int row = lines; row < lines + grow; ++row)
                    pair.model.setData(pair.model.index(row), someLines(row + 1).last());
            } else {
                // `grow` is negative here: with 20 lines and -14, rows 6 to 19 are removed.
                pair.model.removeRows(lines + grow, -grow);
            }
            // Lets work that was put off until the event loop runs, such as layout, finish before
            // the scroll bars are read.
            QCoreApplication::processEvents();
        }
        QCOMPARE(pair.view->verticalScrollBar()->value(),
                 pair.reference->verticalScrollBar()->value());
        QCOMPARE(pair.view->verticalScrollBar()->maximum(),
                 pair.reference->verticalScrollBar()->maximum());
        QCOMPARE(pair.view->horizontalScrollBar()->maximum(),
                 pair.reference->horizontalScrollBar()->maximum());
        // Both lists have had the focus before the first picture is taken, so neither is shown in
        // a state the other has not been through.
        for (QAbstractItemView* list : pair.both()) {
            if (focus) {
                list->setFocus();
                QTRY_VERIFY(list->hasFocus());
            }
        }
        // What each list put on the screen (repaints included), with the focus of this row.
        QImage images[2];
        for (int i = 0; i < 2; ++i) {
            QAbstractItemView* list = pair.both()[i];
            // Only one widget can have the focus at a time, so it is given again to each list just
            // before its own picture.
            if (focus) {
                list->setFocus();
                QTRY_VERIFY(list->hasFocus());
            } else {
                // Without this, a list that received the focus when the window opened would be
                // drawn with it.
                list->clearFocus();
            }
            QCoreApplication::processEvents();
            const QRect place = list->geometry();
            images[i] = pair.window->screen()
                            ->grabWindow(pair.window->winId(), place.x(), place.y(), place.width(),
                                         place.height())
                            .toImage();
        }
        // Two null images are equal, so a grab that failed for both lists would otherwise count as
        // a match.
        QVERIFY(!images[0].isNull());
        if (images[0] != images[1]) {
            // The pictures are saved first, because `QFAIL` returns from the function.
            images[0].save(QStringLiteral("reference.png"));
            images[1].save(QStringLiteral("eventlistview.png"));
            QFAIL("the view shows other pixels than the list box (saved as reference.png and "
                  "eventlistview.png)");
        }
    }

    void keysMoveAsInTheListBox_data()
    {
        QTest::addColumn<QList<int>>("keys");
        // One Up more than there were Downs, so the last press has nowhere to go from the first
        // line.
        QTest::newRow("up and down, held at the ends")
            << QList<int>{Qt::Key_Down, Qt::Key_Down, Qt::Key_Up, Qt::Key_Up, Qt::Key_Up};
        QTest::newRow("pages") << QList<int>{Qt::Key_PageDown, Qt::Key_PageDown, Qt::Key_PageUp,
                                             Qt::Key_Down,     Qt::Key_PageUp,   Qt::Key_PageUp};
        // Down and Page Down are pressed at the last line, where the current line and the scroll
        // position must both stay.
        QTest::newRow("end and home")
            << QList<int>{Qt::Key_End, Qt::Key_Up,   Qt::Key_PageUp,  Qt::Key_Home,
                          Qt::Key_End, Qt::Key_Down, Qt::Key_PageDown};
        QTest::newRow("left and right") << QList<int>{Qt::Key_Down, Qt::Key_Right, Qt::Key_Left};
    }
    // Current line, scroll position and selection are compared after every key, so a failure
    // points at the key that made the lists part.
    void keysMoveAsInTheListBox()
    {
        QFETCH(QList<int>, keys);
        Pair pair(100, {});
        pair.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(pair.window.get()));
        for (int key : keys) {
            // The focus moves to and fro between the lists, so it is set again before each key.
            for (QAbstractItemView* list : pair.both()) {
                list->setFocus();
                QTest::keyClick(list, Qt::Key(key));
            }
            const QString after = QKeySequence(key).toString();
            // Checked first because two invalid indexes both have row -1 and would compare as
            // equal.
            QVERIFY2(current(pair.view).isValid(), qPrintable(after));
            QCOMPARE(current(pair.view).row(), current(pair.reference).row());
            QCOMPARE(pair.view->verticalScrollBar()->value(),
                     pair.reference->verticalScrollBar()->value());
            QCOMPARE(pair.view->selectionModel()->selectedIndexes(),
                     pair.reference->selectionModel()->selectedIndexes());
        }
    }

    void clicksSelectAsInTheListBox_data()
    {
        QTest::addColumn<QPoint>("place");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("first line") << QPoint(10, 3) << 0;
        // Row 0 covers pixels 0 to 15, so this click is one pixel short of the second line.
        QTest::newRow("last pixel of the first line") << QPoint(10, 15) << 0;
        QTest::newRow("third line, far right") << QPoint(560, 40) << 0;
        // Four lines end at pixel 64, so this place is empty and there is no index under it.
        QTest::newRow("below the last line") << QPoint(20, 100) << 0;
        // The third line covers pixels 32 to 47 and is already selected when the click comes, so
        // this is Ctrl on a selected line.
        QTest::newRow("third line with Ctrl") << QPoint(20, 40) << int(Qt::ControlModifier);
    }
    void clicksSelectAsInTheListBox()
    {
        QFETCH(QPoint, place);
        QFETCH(int, modifiers);
        Pair pair(4, {});
        pair.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(pair.window.get()));
        for (QAbstractItemView* list : pair.both()) {
            // Starting with a selected line makes it visible whether a click on empty space keeps
            // the selection or clears it.
            list->setCurrentIndex(pair.model.index(2));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::KeyboardModifiers(modifiers),
                              place);
        }
        QCOMPARE(pair.view->selectionModel()->selectedIndexes(),
                 pair.reference->selectionModel()->selectedIndexes());
        QCOMPARE(current(pair.view), current(pair.reference));
        // Also compares the hit test by itself, which a click that changes nothing would not show.
        QCOMPARE(pair.view->indexAt(place), pair.reference->indexAt(place));
    }

    // In extended selection, as the lists of the event tool have it: Shift with the keys or a
    // click selects from the anchor, a drag from the point pressed, however far off the viewport
    // it lies (3,000,000 lines: farther than a rectangle of 16-pixel rows can reach).
    void selectsSeveralAsInTheListBox_data()
    {
        // In the steps a mouse position y means the row at the top plus y / 16: 8 is the first row
        // shown, 24 the second, 40 the third, 56 the fourth, 100 the seventh and 120 the eighth.
        QTest::addColumn<int>("lines");
        QTest::addColumn<QList<Step>>("steps");
        const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
        const Qt::KeyboardModifiers ctrl = Qt::ControlModifier;
        // At 16 pixels a row these lines are 48,000,000 pixels high, so anchor and current line
        // can lie that far apart.
        const int far = 3'000'000;
        QTest::newRow("Shift+End from the first line")
            << 200 << QList<Step>{click(8), key(Qt::Key_End, shift)};
        QTest::newRow("Shift+Down past a page")
            << 200 << QList<Step>{click(8)} + times(20, key(Qt::Key_Down, shift));
        // From row 2, twelve Downs lead to row 14. Sixteen Ups pass the anchor and are stopped at
        // row 0, so the selection must turn over from below the anchor to above it.
        QTest::newRow("Shift+Down, then Shift+Up past the anchor")
            << 200
            << QList<Step>{click(40)} + times(12, key(Qt::Key_Down, shift)) +
                   times(16, key(Qt::Key_Up, shift));
        QTest::newRow("Shift+Page Down and Page Up")
            << 200
            << QList<Step>{click(24)} + times(3, key(Qt::Key_PageDown, shift)) +
                   QList<Step>{key(Qt::Key_PageUp, shift)};
        QTest::newRow("End, then Shift+Home")
            << 200 << QList<Step>{key(Qt::Key_End), key(Qt::Key_Home, shift)};
        // The anchor is row 2. After the scroll by 120 the click falls on row 121, so the range
        // begins far above the viewport.
        QTest::newRow("Shift+click after scrolling the anchor away")
            << 200 << QList<Step>{click(40), scroll(120), click(24, shift)};
        // The anchor is row 106, as 100 rows are scrolled away and 100 / 16 is 6. Back by 60, the
        // click falls on row 41, and the anchor lies below the viewport.
        QTest::newRow("Shift+click above the anchor after scrolling")
            << 200 << QList<Step>{scroll(100), click(100), scroll(-60), click(24, shift)};
        // The anchor stays at row 1 throughout, while the other end goes to row 53, then 54, then
        // 0.
        QTest::newRow("Shift+click, then Shift+arrows from the same anchor")
            << 200
            << QList<Step>{click(24), scroll(50), click(56, shift), key(Qt::Key_Down, shift),
                           key(Qt::Key_Home, shift)};
        // The anchor moves from row 0 to row 3; after the scroll the last click falls on row 36.
        QTest::newRow("Ctrl+click moves the anchor")
            << 200 << QList<Step>{click(8), click(56, ctrl), scroll(30), click(100, shift)};
        QTest::newRow("Ctrl+Down moves the current line only")
            << 200
            << QList<Step>{click(8)} + times(3, key(Qt::Key_Down, ctrl)) +
                   QList<Step>{key(Qt::Key_Down, shift)};
        QTest::newRow("Shift+Down after Ctrl+A")
            << 200 << QList<Step>{click(40), key(Qt::Key_A, ctrl), key(Qt::Key_Down, shift)};
        // Five lines end at pixel 80, so the second click hits no line. The table leaves it to the
        // list box what that does to the anchor.
        QTest::newRow("a click below the last line, then Shift+click")
            << 5 << QList<Step>{click(24), click(120), click(56, shift)};
        QTest::newRow("drag down") << 200 << QList<Step>{press(8), move(40), move(90), release(90)};
        QTest::newRow("drag up") << 200 << QList<Step>{press(120), move(60), move(10), release(10)};
        // The press is on row 1 and the move, 60 rows further, on row 63. The pressed point has
        // left the viewport, so its pixel position no longer tells its row.
        QTest::newRow("drag after the list scrolled")
            << 200 << QList<Step>{press(24), scroll(60), move(50), release(50)};
        // The same upwards: pressed on row 96, and with row 20 at the top the move ends on row 21.
        QTest::newRow("drag up after the list scrolled")
            << 200 << QList<Step>{scroll(90), press(100), scroll(-70), move(30), release(30)};
        // The drag runs from row 1 to row 4. The later click on row 47 shows which of its ends
        // serves as the anchor.
        QTest::newRow("Shift+click after a drag")
            << 200 << QList<Step>{press(24), move(70), release(70), scroll(40), click(120, shift)};
        QTest::newRow("far: End, then Shift+Home")
            << far << QList<Step>{key(Qt::Key_End), key(Qt::Key_Home, shift)};
        QTest::newRow("far: Shift+End from the first line")
            << far << QList<Step>{click(8), key(Qt::Key_End, shift), key(Qt::Key_Up, shift)};
        QTest::newRow("far: Shift+click at the end")
            << far << QList<Step>{click(40), scroll(far), click(60, shift)};
        QTest::newRow("far: drag from the first line to the end")
            << far << QList<Step>{press(8), scroll(far), move(60), release(60)};
    }
    // Applies one step to both lists, compares them, and only then goes on, so the step named in a
    // failure is the first one where they differ.
    void selectsSeveralAsInTheListBox()
    {
        QFETCH(int, lines);
        QFETCH(QList<Step>, steps);
        // Declared before the pair, so it is destroyed after the views that use it.
        CountingModel counted(lines);
        Pair pair(0, {}, 700, &counted);
        // Replaces the single selection that the pair sets up for the other tests.
        for (QAbstractItemView* list : pair.both())
            list->setSelectionMode(QAbstractItemView::ExtendedSelection);
        pair.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(pair.window.get()));
        // The list box lays its lines out later.
        QTRY_COMPARE(pair.reference->verticalScrollBar()->maximum(),
                     pair.view->verticalScrollBar()->maximum());
        // Each has had the focus, which makes the first line current.
        for (QAbstractItemView* list : pair.both()) {
            list->setFocus();
            QTRY_VERIFY(list->hasFocus());
        }
        for (qsizetype i = 0; i < steps.size(); ++i) {
            for (QAbstractItemView* list : pair.both())
                steps[i].applyTo(list);
            // Steps are counted from 1 in the message: "after step 2, key Shift+End".
            const QByteArray after =
                QStringLiteral("after step %1, %2").arg(i + 1).arg(steps[i].name()).toUtf8();
            QVERIFY2(current(pair.view) == current(pair.reference) &&
                         pair.view->verticalScrollBar()->value() ==
                             pair.reference->verticalScrollBar()->value(),
                     after.constData());
            const auto selected = selectedRanges(pair.view);
            const auto expected = selectedRanges(pair.reference);
            // Compared by hand, not with a macro, so that the message can list the ranges of both,
            // as in " 0-2, the list box: 0-3".
            if (selected != expected) {
                QString text;
                for (const auto& [first, last] : selected)
                    text += QStringLiteral(" %1-%2").arg(first).arg(last);
                text += QStringLiteral(", the list box:");
                for (const auto& [first, last] : expected)
                    text += QStringLiteral(" %1-%2").arg(first).arg(last);
                QFAIL(qPrintable(
                    QStringLiteral("%1 the view selects%2").arg(QString::fromUtf8(after), text)));
            }
        }
    }

    void typingFindsALineAsInTheListBox_data()
    {
        QTest::addColumn<QStringList>("typed"); // each typed within the keyboard interval
        QTest::newRow("first characters") << QStringList{QStringLiteral("b")};
        // The second character has to narrow the search: "banana" matches the first one alone, and
        // only "blueberry" matches both.
        QTest::newRow("characters add up") << QStringList{QStringLiteral("bl")};
        // Three lines begin with this letter, at rows 0, 2 and 5, so repeated presses have lines
        // to move between.
        QTest::newRow("one character typed again and again") << QStringList{QStringLiteral("aaa")};
        QTest::newRow("no line starts so") << QStringList{QStringLiteral("x")};
        QTest::newRow("either case") << QStringList{QStringLiteral("CH")};
    }
    // Both lists begin at "apple" and get the same characters without a pause. What counts is the
    // line each ends on.
    void typingFindsALineAsInTheListBox()
    {
        QFETCH(QStringList, typed);
        Pair pair(0, {});
        pair.model.setStringList({QStringLiteral("apple"), QStringLiteral("banana"),
                                  QStringLiteral("avocado"), QStringLiteral("blueberry"),
                                  QStringLiteral("cherry"), QStringLiteral("apricot")});
        pair.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(pair.window.get()));
        for (QAbstractItemView* list : pair.both()) {
            list->setCurrentIndex(pair.model.index(0));
            list->setFocus();
            for (const QString& keys : typed)
                QTest::keyClicks(list, keys);
        }
        QCOMPARE(current(pair.view), current(pair.reference));
    }

    // Finding a line by typing looks through the next 100,000 lines, not all of them.
    void typingLooksThroughTheNextLinesOnly()
    {
        CountingModel model(300'000);
        // The last row within reach and one beyond it. Among 300,000 rows no other text begins
        // with either searched text, so a hit can only be the row meant.
        for (const int row :
             {quillet::EventListView::searchRows - 1, quillet::EventListView::searchRows + 1}) {
            // A fresh view for each search has no current line to start from and no characters
            // left from the search before.
            quillet::EventListView view;
            view.setModel(&model);
            view.keyboardSearch(QStringLiteral("line %1").arg(row));
            // An index that was not found is invalid and has row -1.
            QCOMPARE(view.currentIndex().row(),
                     row < quillet::EventListView::searchRows ? row : -1);
        }
    }

    // What assistive technology reads: a list whose items are the lines with their texts, which
    // of them is selected, focused and shown, and where.
    void readsAsTheListBox()
    {
        Pair pair(30, {});
        pair.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(pair.window.get()));
        for (QAbstractItemView* list : pair.both()) {
            list->setFocus();
            list->setCurrentIndex(pair.model.index(3));
            // Scrolled last, since making row 3 current could move the list. Rows 0 and 1 are now
            // above the viewport and must be reported as such.
            list->verticalScrollBar()->setValue(2);
        }
        QAccessibleInterface* reference = QAccessible::queryAccessibleInterface(pair.reference);
        QAccessibleInterface* view = QAccessible::queryAccessibleInterface(pair.view);
        // Checked before use, as everything below goes through these two pointers.
        QVERIFY(reference && view);
        QCOMPARE(view->role(), reference->role());
        QCOMPARE(view->text(QAccessible::Name), QStringLiteral("lines"));
        QCOMPARE(view->childCount(), reference->childCount());
        QVERIFY(view->tableInterface());
        QCOMPARE(view->tableInterface()->rowCount(), reference->tableInterface()->rowCount());
        QCOMPARE(view->tableInterface()->columnCount(), reference->tableInterface()->columnCount());
        // The window is the parent of both lists, so the very same interface is expected.
        QCOMPARE(view->parent(), reference->parent());
        // Goes over all 30 lines, shown or not, and asks for each item by several ways. They must
        // lead to one and the same object: the child, its index, its parent and the table cell.
        for (int i = 0; i < reference->childCount(); ++i) {
            QAccessibleInterface* item = view->child(i);
            QCOMPARE(describe(item), describe(reference->child(i)));
            QCOMPARE(view->indexOfChild(item), i);
            QCOMPARE(item->parent(), view);
            QCOMPARE(item->tableCellInterface()->rowIndex(), i);
            QCOMPARE(view->tableInterface()->cellAt(i, 0), item);
            QCOMPARE(item->actionInterface()->actionNames(),
                     reference->child(i)->actionInterface()->actionNames());
        }
        // The texts are compared because the focused children are different objects, one in each
        // list.
        QCOMPARE(describe(view->focusChild()), describe(reference->focusChild()));
        // Each list needs its own point in screen coordinates. Pixel row 40 is the middle of the
        // third row shown, which is row 4 after the scroll by 2.
        const QPoint third = pair.view->viewport()->mapToGlobal(QPoint(20, 2 * 16 + 8));
        const QPoint thirdInReference =
            pair.reference->viewport()->mapToGlobal(QPoint(20, 2 * 16 + 8));
        QCOMPARE(describe(view->childAt(third.x(), third.y())),
                 describe(reference->childAt(thirdInReference.x(), thirdInReference.y())));
        QCOMPARE(view->tableInterface()->selectedRows(),
                 reference->tableInterface()->selectedRows());

        // Selecting a line the way assistive technology does.
        view->child(7)->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        // The same toggle on the reference. Row 7 was not selected before, so the selection has to
        // change in both.
        reference->child(7)->actionInterface()->doAction(
            QAccessibleActionInterface::toggleAction());
        QCOMPARE(pair.view->selectionModel()->selectedIndexes(),
                 pair.reference->selectionModel()->selectedIndexes());
        // The item's own state must follow the selection at once, not only the selection model.
        QCOMPARE(describe(view->child(7)), describe(reference->child(7)));
    }

    // Items already read keep their line when lines are appended or put above them, and go when
    // the list is emptied, as Qt tells the list when assistive technology listens.
    void itemsFollowTheirLines()
    {
        Pair pair(5, {});
        pair.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(pair.window.get()));
        for (QAbstractItemView* list : pair.both()) {
            QAccessibleInterface* lines = QAccessible::queryAccessibleInterface(list);
            // Sends the change by hand, as nothing listens during the test. It has to come after
            // the change of the model and name the same rows; a reset has none and passes -1.
            const auto told = [&](QAccessibleTableModelChangeEvent::ModelChangeType type, int first,
                                  int last) {
                QAccessibleTableModelChangeEvent event(list, type);
                event.setFirstRow(first);
                event.setLastRow(last);
                lines->tableInterface()->modelChange(&event);
            };
            // Put into the failure messages, as the same checks run for the reference and for the
            // view.
            const QString name = QString::fromLatin1(list->metaObject()->className());
            // Both lists share the model, and the first pass leaves it empty, so each pass begins
            // with five fresh lines and a reset.
            pair.model.setStringList(someLines(5));
            told(QAccessibleTableModelChangeEvent::ModelReset, -1, -1);
            QAccessibleInterface* fourth = lines->child(3);
            // The id is kept because the item is to be deleted later. After that only the id can
            // be asked for, not the pointer.
            const QAccessible::Id fourthId = QAccessible::uniqueId(fourth);
            const QString fourthText = fourth->text(QAccessible::Name);

            pair.model.insertRows(5, 3);
            told(QAccessibleTableModelChangeEvent::RowsInserted, 5, 7);
            QCOMPARE(lines->childCount(), 8);
            // Rows added below must not exchange the item: the pointer itself has to stay the
            // same.
            QVERIFY2(lines->child(3) == fourth, qPrintable(name));
            QCOMPARE(fourth->text(QAccessible::Name), fourthText);

            // A row put above moves the followed line from row 3 to row 4. Item and text stay,
            // only its index changes.
            pair.model.insertRows(0, 1);
            told(QAccessibleTableModelChangeEvent::RowsInserted, 0, 0);
            QVERIFY2(lines->child(4) == fourth, qPrintable(name));
            QCOMPARE(lines->indexOfChild(fourth), 4);
            QCOMPARE(fourth->text(QAccessible::Name), fourthText);

            // Now the followed line itself is removed. From here on `fourth` must not be used.
            pair.model.removeRows(4, 1);
            told(QAccessibleTableModelChangeEvent::RowsRemoved, 4, 4);
            QVERIFY2(!QAccessible::accessibleInterface(fourthId), qPrintable(name));
            QVERIFY(lines->child(4));
            // The row that moved up to 4 gets an item of its own with its own text, not what was
            // known of the removed one.
            QCOMPARE(lines->child(4)->text(QAccessible::Name), pair.model.index(4).data());

            pair.model.setStringList(someLines(5));
            told(QAccessibleTableModelChangeEvent::ModelReset, -1, -1);
            QCOMPARE(lines->childCount(), 5);
            QCOMPARE(lines->child(0)->text(QAccessible::Name), someLines(1).first());
            // Emptying the list ends the pass; the next one, for the other list, fills it again.
            pair.model.setStringList({});
            told(QAccessibleTableModelChangeEvent::ModelReset, -1, -1);
        }
    }

    // A pixel range of 16-pixel rows overflows an int at 134,217,728 rows; the view's range is
    // in rows and holds up to the last row a model can have.
    void rowsPastAPixelRange_data()
    {
        // 134,217,728 times 16 is 2^31, one more than an int holds. The longest model has its last
        // row at one below the largest int.
        QTest::addColumn<int>("rows");
        QTest::newRow("134,217,728 rows") << 134'217'728;
        QTest::newRow("200 million rows") << 200'000'000;
        QTest::newRow("as many as a model can have") << std::numeric_limits<int>::max();
    }
    // There is no reference list here, since this is what it cannot do. The expected values follow
    // from the row count and the page alone.
    void rowsPastAPixelRange()
    {
        QFETCH(int, rows);
        CountingModel model(rows);
        quillet::EventListView view;
        // The view does not own its delegate, so it is made the parent.
        view.setItemDelegate(new SixteenPixelRows(&view));
        view.setModel(&model);
        view.setSelectionMode(QAbstractItemView::ExtendedSelection);
        view.resize(585, 145);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        const int page = view.pageRows();
        // The range counts rows at the top: at its maximum the last whole page is shown, ending
        // with the last row.
        QCOMPARE(view.verticalScrollBar()->maximum(), rows - page);

        const QModelIndex last = model.index(rows - 1, 0);
        view.setFocus();
        QTest::keyClick(&view, Qt::Key_End);
        QCOMPARE(view.currentIndex(), last);
        QCOMPARE(view.topRow(), rows - page);
        // The place is kept for the drag at the end, which aims at the same pixels once the list
        // is scrolled to the end again.
        const QRect place = view.visualRect(last);
        QVERIFY2(
            view.viewport()->rect().contains(place),
            qPrintable(
                QStringLiteral("the last row is drawn at %1,%2").arg(place.x()).arg(place.y())));
        // The way back from pixel to row has to give the row that the way from row to pixel
        // started from.
        QCOMPARE(view.indexAt(place.center()), last);
        QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, place.center());
        QCOMPARE(view.selectionModel()->selectedIndexes(), QModelIndexList{last});

        // The first row, seen from the end, lies far above the viewport, at a place an int holds.
        const QRect first = view.visualRect(model.index(0, 0));
        // A position that had overflowed could come out on the wrong side, below the top of the
        // viewport.
        QVERIFY(first.bottom() < 0);
        QTest::keyClick(&view, Qt::Key_Home);
        QCOMPARE(view.topRow(), 0);
        QCOMPARE(view.visualRect(model.index(0, 0)).top(), 0);
        // With the row centred, page / 2 rows stand above it, so it begins at pixel page / 2 * 16;
        // one pixel further lies inside it.
        view.scrollTo(model.index(rows / 2, 0), QAbstractItemView::PositionAtCenter);
        QCOMPARE(view.indexAt(QPoint(5, (page / 2) * 16 + 1)).row(), rows / 2);

        // Selections from the first row to the last.
        const QList<QPair<int, int>> all{{0, rows - 1}};
        QTest::keyClick(&view, Qt::Key_Home);
        QTest::keyClick(&view, Qt::Key_End, Qt::ShiftModifier);
        QCOMPARE(selectedRanges(&view), all);
        // The anchor is still the first row, so going back to it with Shift leaves just that row
        // selected.
        QTest::keyClick(&view, Qt::Key_Home, Qt::ShiftModifier);
        QCOMPARE(selectedRanges(&view), (QList<QPair<int, int>>{{0, 0}}));
        // End without Shift moves the anchor to the last row, and the same full range is then
        // built upwards.
        QTest::keyClick(&view, Qt::Key_End);
        QTest::keyClick(&view, Qt::Key_Home, Qt::ShiftModifier);
        QCOMPARE(selectedRanges(&view), all);
        // A drag over the whole model: pressed on the first row, which then scrolls out of sight,
        // and released on the last one.
        QTest::mousePress(view.viewport(), Qt::LeftButton, {}, QPoint(5, 8));
        view.verticalScrollBar()->setValue(view.verticalScrollBar()->maximum());
        QTest::mouseMove(view.viewport(), place.center());
        QTest::mouseRelease(view.viewport(), Qt::LeftButton, {}, place.center());
        QCOMPARE(selectedRanges(&view), all);
    }
};

// The tests show windows and send keys to them, so they need the full application object that this
// macro sets up.
QTEST_MAIN(TestEventListView)
#include "tst_eventlistview.moc"
