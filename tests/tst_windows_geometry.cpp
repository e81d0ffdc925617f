// Both windows at sizes other than their form's, and their place on the screen: at the form's
// size every control is where the form puts it; larger, the lists and the output boxes take the
// room, the controls beside and below them move with their edge, and nothing overlaps; never
// smaller than the form's size; a place where the window does not fit the screen moves just
// enough. Runs at 100 % and 200 %, and on a 1280 by 1024 screen at 150 %.
#include "gui/fonts.h"
#include "gui/windowsetup.h"
#include "pelorin/pelorin_u1.h"
#include "quillet/quillet_u1.h"
#include "tests/support/toolwindows.h"

#include <QMainWindow>
#include <QScreen>
#include <QTest>

#include <memory>

namespace {

using dravion::support::addToolRows;
using dravion::support::makeWindow;

QPoint formPlace(const QString& tool)
{
    return tool == u"pelorin" ? QPoint(275, 156) : QPoint(251, 153);
}

QSize formSize(const QString& tool)
{
    return tool == u"pelorin" ? QSize(738, 522) : QSize(615, 675);
}

// The window's named controls, by name.
QMap<QString, QWidget*> controlsOf(QMainWindow* window)
{
    QMap<QString, QWidget*> controls;
    const QList<QWidget*> widgets = window->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        const QString name = w->objectName();
        if (!name.isEmpty() && !name.startsWith(u"qt_") && w->window() == window)
            controls.insert(name, w);
    }
    return controls;
}

// Every control's place in the window's coordinates.
QMap<QString, QRect> placesIn(QMainWindow* window)
{
    QMap<QString, QRect> places;
    const QMap<QString, QWidget*> controls = controlsOf(window);
    for (auto it = controls.cbegin(); it != controls.cend(); ++it)
        places.insert(it.key(), QRect(it.value()->mapTo(window, QPoint(0, 0)), it.value()->size()));
    return places;
}

// Every control's place relative to its parent.
QMap<QString, QRect> geometriesIn(QMainWindow* window)
{
    QMap<QString, QRect> geometries;
    const QMap<QString, QWidget*> controls = controlsOf(window);
    for (auto it = controls.cbegin(); it != controls.cend(); ++it)
        geometries.insert(it.key(), it.value()->geometry());
    return geometries;
}

// The room between a control's right and bottom edges and its parent's.
QSize marginToParent(QWidget* w)
{
    const QWidget* parent = w->parentWidget();
    return {parent->width() - w->geometry().right(), parent->height() - w->geometry().bottom()};
}

} // namespace

class TestWindowsGeometry : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { dravion::gui::useClassicLook(); }

    void smallestSizeIsTheFormsSize_data() { addToolRows(); }
    void smallestSizeIsTheFormsSize()
    {
        QFETCH(QString, tool);
        auto window = makeWindow(tool);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QSize form = formSize(tool);
        QCOMPARE(window->size(), form);
        QCOMPARE(window->minimumSize(), form);
        window->resize(67, 19);
        QCOMPARE(window->size(), form);
        // Narrower but taller: only the height is taken.
        window->resize(form.width() - 100, form.height() + 40);
        QCOMPARE(window->size(), QSize(form.width(), form.height() + 40));
    }

    // Larger than the form, the lists (and in the flash tool the output boxes) take the extra
    // width and height, keeping their room to the edges they face; what lies beside or below
    // them moves with their edge; every other control stays; nothing that lay apart overlaps,
    // nothing leaves its parent.
    void largerWindowGivesTheRoomToTheListsAndBoxes_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QSize>("growth");
        for (const char* tool : {"pelorin", "quillet"}) {
            const QList<std::pair<const char*, QSize>> growths = {
                {"wider and taller", {300, 200}}, {"one pixel each way", {1, 1}},
                {"odd growth", {3, 7}},           {"taller only", {0, 400}},
                {"wider only", {500, 0}},
            };
            for (const auto& [name, growth] : growths)
                QTest::newRow(QByteArray(tool).append(", ").append(name).constData())
                    << QString::fromLatin1(tool) << growth;
        }
    }
    void largerWindowGivesTheRoomToTheListsAndBoxes()
    {
        QFETCH(QString, tool);
        QFETCH(QSize, growth);
        auto window = makeWindow(tool);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QMap<QString, QWidget*> controls = controlsOf(window.get());
        const auto control = [&](const char* name) {
            QWidget* w = controls.value(QString::fromLatin1(name));
            if (!w)
                qFatal("the window has no %s", name);
            return w;
        };
        const QMap<QString, QRect> formPlaces = placesIn(window.get());
        const QMap<QString, QRect> formGeometries = geometriesIn(window.get());
        QMap<QString, QSize> formMargins;
        for (auto it = controls.cbegin(); it != controls.cend(); ++it)
            formMargins.insert(it.key(), marginToParent(it.value()));

        window->resize(formSize(tool) + growth);
        QCOMPARE(window->size(), formSize(tool) + growth);
        const QMap<QString, QRect> places = placesIn(window.get());
        const QMap<QString, QRect> geometries = geometriesIn(window.get());

        // What grows, how, and which of its edges keep their room to the parent's.
        struct Growing
        {
            const char* name;
            int width;
            int height; // -1: the height is shared with a neighbour (checked below)
            bool keepsRight;
            bool keepsBottom;
        };
        QList<Growing> growing;
        QStringList staying;
        const int dx = growth.width();
        const int dy = growth.height();
        if (tool == u"pelorin") {
            growing = {
                {"GroupBox1", dx, 0, true, false},      {"GroupBox2", dx, dy, true, true},
                {"taglist", 0, dy, false, false},       {"hexout", dx, -1, true, false},
                {"asciiout", dx, -1, true, false},      {"GroupBox3", dx, 0, true, true},
                {"edit_input", dx, 0, true, false},     {"StatusBar1", dx, 0, true, true},
                {"centralwidget", dx, dy, true, false},
            };
            // The tag list ends where the output boxes end.
            QCOMPARE(places["taglist"].bottom(), places["asciiout"].bottom());
            QCOMPARE(geometries["hexout"].height() + geometries["asciiout"].height(), 97 + 97 + dy);
            for (const char* box : {"hexout", "asciiout"})
                QVERIFY(geometries[box].height() >= 97);
            staying = {"Label1",  "edit_ip",   "Label2",  "edit_port",   "Label3",     "edit_pw",
                       "Button1", "Label4",    "Button2", "Label8",      "bytes_read", "Label6",
                       "Label7",  "writemode", "Label9",  "bytes_write", "Button3"};
        } else {
            growing = {
                {"GroupBox1", dx, 0, true, false}, {"GroupBox2", dx, dy, true, true},
                {"listtag", dx, -1, true, false},  {"inpRecElse", dx, -1, true, true},
                {"StatusBar1", dx, 0, true, true}, {"centralwidget", dx, dy, true, false},
            };
            QCOMPARE(geometries["listtag"].height() + geometries["inpRecElse"].height(),
                     145 + 97 + dy);
            QVERIFY(geometries["listtag"].height() >= 145);
            QVERIFY(geometries["inpRecElse"].height() >= 97);
            // The lower list's label and "clear lists" stay with the upper list's edges.
            QCOMPARE(geometries["Label12"].top() - geometries["listtag"].bottom(),
                     formGeometries["Label12"].top() - formGeometries["listtag"].bottom());
            QCOMPARE(places["Button2"].right() - places["listtag"].right(),
                     formPlaces["Button2"].right() - formPlaces["listtag"].right());
            QCOMPARE(geometries["Button2"].size(), formGeometries["Button2"].size());
            staying = {"Label1",  "edit_ip",       "Label2",       "edit_port",      "Label3",
                       "edit_pw", "Button1",       "Label11",      "GroupBox3",      "Button3",
                       "Button4", "edit_sendinit", "edit_sendcmd", "edit_sendlength"};
            for (const char* box : {"edit_init", "edit_cmd", "edit_length", "edit_action",
                                    "edit_tag_id", "edit_timestamp", "edit_filterset"})
                staying << QString::fromLatin1(box);
        }
        for (const Growing& g : std::as_const(growing)) {
            const QString name = QString::fromLatin1(g.name);
            const QRect before = formGeometries[name];
            const QRect now = geometries[name];
            QVERIFY2(now.width() == before.width() + g.width,
                     qPrintable(QStringLiteral("%1 is %2 px wide, %3 px in the form")
                                    .arg(name)
                                    .arg(now.width())
                                    .arg(before.width())));
            if (g.height >= 0)
                QVERIFY2(now.height() == before.height() + g.height,
                         qPrintable(QStringLiteral("%1 is %2 px high, %3 px in the form")
                                        .arg(name)
                                        .arg(now.height())
                                        .arg(before.height())));
            const QSize margin = marginToParent(control(g.name));
            if (g.keepsRight)
                QVERIFY2(margin.width() == formMargins[name].width(), qPrintable(name));
            if (g.keepsBottom)
                QVERIFY2(margin.height() == formMargins[name].height(), qPrintable(name));
        }
        for (const QString& name : std::as_const(staying))
            QVERIFY2(geometries[name] == formGeometries[name], qPrintable(name + " moved"));

        // Nothing that lay apart in the form overlaps now; a control inside its parent stays
        // inside it.
        const QStringList names = places.keys();
        for (const QString& a : names) {
            QWidget* wa = controls[a];
            if (!wa->isVisible())
                continue;
            const QRect parentArea = wa->parentWidget()->rect();
            if (parentArea.contains(formGeometries[a]) || formGeometries[a].isEmpty())
                QVERIFY2(parentArea.contains(geometries[a]) || geometries[a].isEmpty(),
                         qPrintable(a + " leaves its parent"));
            for (const QString& b : names) {
                QWidget* wb = controls[b];
                if (a >= b || !wb->isVisible() || wa->isAncestorOf(wb) || wb->isAncestorOf(wa))
                    continue;
                if (formPlaces[a].intersects(formPlaces[b]))
                    continue;
                QVERIFY2(!places[a].intersects(places[b]),
                         qPrintable(QStringLiteral("%1 overlaps %2").arg(a, b)));
            }
        }
    }

    // However the window was resized, back at the form's size every control is where the form
    // puts it.
    void formsSizeAgainPutsEveryControlBack_data() { addToolRows(); }
    void formsSizeAgainPutsEveryControlBack()
    {
        QFETCH(QString, tool);
        auto window = makeWindow(tool);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QMap<QString, QRect> form = geometriesIn(window.get());
        for (const QSize size : {QSize(1003, 901), QSize(800, 1300), QSize(2000, 700)})
            window->resize(size);
        window->resize(formSize(tool));
        QCOMPARE(geometriesIn(window.get()), form);
    }

    void placeOnScreen_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("place");
        const QRect desktop(0, 0, 1920, 1200);
        const QSize outer(623, 702);
        QTest::newRow("fits") << QRect({251, 153}, outer) << desktop << QPoint(251, 153);
        QTest::newRow("fits exactly at the bottom right")
            << QRect({1297, 498}, outer) << desktop << QPoint(1297, 498);
        QTest::newRow("off the right edge")
            << QRect({1500, 100}, outer) << desktop << QPoint(1297, 100);
        QTest::newRow("off the bottom edge")
            << QRect({100, 700}, outer) << desktop << QPoint(100, 498);
        QTest::newRow("off the left and top edges")
            << QRect({-50, -20}, outer) << desktop << QPoint(0, 0);
        // 1280 by 1024 at 150 %: taller than the screen, the top edge goes to the screen's top.
        QTest::newRow("scaled desktop, taller than the area")
            << QRect({251, 153}, outer) << QRect(0, 0, 853, 683) << QPoint(230, 0);
        QTest::newRow("panel at the top")
            << QRect({40, 10}, outer) << QRect(0, 27, 1280, 997) << QPoint(40, 27);
        QTest::newRow("task bar at the bottom")
            << QRect({40, 300}, outer) << QRect(0, 0, 1280, 984) << QPoint(40, 282);
        QTest::newRow("screen left of the primary one")
            << QRect({-100, 100}, outer) << QRect(-1280, 0, 1280, 1024) << QPoint(-623, 100);
        QTest::newRow("larger than the area both ways")
            << QRect({300, 200}, outer) << QRect(10, 20, 600, 480) << QPoint(10, 20);
        QTest::newRow("as wide as the area")
            << QRect({5, 0}, outer) << QRect(0, 0, 623, 1000) << QPoint(0, 0);
    }
    void placeOnScreen()
    {
        QFETCH(QRect, frame);
        QFETCH(QRect, available);
        QFETCH(QPoint, place);
        QCOMPARE(dravion::gui::placeOnScreen(frame, available), place);
    }

    // The real window on this run's screen: at its form's place when it fits there with its
    // frame, otherwise moved just enough, with its frame inside the screen's available area.
    // (At 100 % the test screen holds both windows; at 200 % and on the small screen at 150 %
    // it does not.)
    void windowOpensOnTheScreen_data() { addToolRows(); }
    void windowOpensOnTheScreen()
    {
        QFETCH(QString, tool);
        auto window = makeWindow(tool);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QRect available = window->screen()->availableGeometry();
        const QPoint place = formPlace(tool);
        const QRect frame(place, window->size().grownBy(dravion::gui::expectedWindowFrame));
        if (available.contains(frame)) {
            QCOMPARE(window->pos(), place);
        } else {
            const QPoint moved = dravion::gui::placeOnScreen(frame, available);
            QVERIFY(moved != place);
            QCOMPARE(window->pos(), moved);
        }
        const QRect outer = window->frameGeometry();
        if (outer.width() <= available.width())
            QVERIFY2(outer.left() >= available.left() && outer.right() <= available.right(),
                     qPrintable(QStringLiteral("frame %1,%2 %3x%4")
                                    .arg(outer.x())
                                    .arg(outer.y())
                                    .arg(outer.width())
                                    .arg(outer.height())));
        if (outer.height() <= available.height())
            QVERIFY(outer.top() >= available.top() && outer.bottom() <= available.bottom());
    }
};

QTEST_MAIN(TestWindowsGeometry)
#include "tst_windows_geometry.moc"
