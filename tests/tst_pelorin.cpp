// The flash tool window and its tag list, offscreen, against the in-process simulated reader.
#include "protocol/records.h"
#include "protocol/valuetexts.h"
#include "tests/support/pelorinfixture.h"
#include "tests/support/step.h"

#include <QGroupBox>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStatusBar>

#include <functional>

using namespace dravion;
using namespace dravion::support;

namespace {

// One event the reader sends: command, action, tag.
struct Event
{
    // The list reacts to CMD_TAG_EVENT alone; rows with other commands check that a known action
    // under a different command leaves it as it was.
    quint16 cmd;
    // 1 means the tag enters and 0 that it leaves. The rows also send 2, which must neither add
    // nor remove an entry.
    quint8 action;
    quint64 tag;
};

// The texts of tagA, tagB and tagC begin with different characters (71, E0 and 0C), because one
// test picks an entry by typing the start of its text.
constexpr quint64 tagA = 0x71605F4E3D2C1B0A;
constexpr quint64 tagB = 0xE004010012345678;

QString textOf(quint64 tag)
{
    return tagText(tag);
}

// What is done to the tag list (tags A, B and C listed, in that order), ending with a leave.
using ListSteps = std::function<void(PelorinFixture&)>;

constexpr quint64 tagC = 0x0C0C0C0C0C0C0C0C;

// The tag leaves the field; waits until the list has lost it.
void leave(PelorinFixture& f, quint64 tag)
{
    // The tag has to be listed before the call, or the wait is over at once and shows nothing. One
    // leave removes every copy of a tag, so the wait also ends when the tag was listed twice.
    f.reader->leaveTag(tag);
    QTRY_VERIFY(!f.tags().contains(tagText(tag)));
}

// The tag of the view's current entry leaves while no entry is selected.
void currentLeaves(PelorinFixture& f, quint64 tag)
{
    // In Qt the current entry and the selection are two separate things, and a view can have the
    // first without the second. These checks confirm that the steps before really led to that
    // state with the expected tag; without them a row could pass and never reach the case it is
    // named for.
    const QModelIndex current = f.taglist()->currentIndex();
    QVERIFY(current.isValid());
    QCOMPARE(current.data().toString(), tagText(tag));
    QVERIFY(!f.taglist()->selectionModel()->hasSelection());
    leave(f, tag);
}

// Tab from the connect button into the list: the view makes its first entry current.
void tabIntoList(PelorinFixture& f)
{
    // The button gets the focus directly, the list only through a real key press, so the view sees
    // a genuine Tab focus. This needs the list to follow Button1 in the tab order and the window
    // to be active, which is why the tests using this wait for activation first.
    f.button("Button1")->setFocus(Qt::TabFocusReason);
    QTest::keyClick(f.button("Button1"), Qt::Key_Tab);
    QVERIFY(f.taglist()->hasFocus());
}

} // namespace

// addColumn and QFETCH carry their values in a QVariant, so both types must be known to Qt's
// meta-type system. The macro has to be used at global scope, hence after the anonymous namespace
// is closed.
Q_DECLARE_METATYPE(QList<Event>)
Q_DECLARE_METATYPE(ListSteps)

class TestPelorin : public QObject
{
    Q_OBJECT

private slots:
    // Nothing is connected or typed here: the values are those the window has as soon as the
    // fixture has built it, including the default texts such as port 2683 and 112 bytes to read.
    void windowAsTheTableGivesIt()
    {
        PelorinFixture f;
        QCOMPARE(f.window->windowTitle(),
                 QStringLiteral("Kestrum Dravion     Readflash / Writeflash DEMO"));
        QCOMPARE(f.window->size(), QSize(738, 522));
        QCOMPARE(f.window->pos(), QPoint(275, 156));
        QVERIFY(!f.window->windowIcon().isNull());

        struct Control
        {
            const char* name;
            // Relative to the parent widget, as QWidget::geometry() gives it. That is why edit_ip
            // at 8,40 and taglist at 8,48 do not collide: they sit in different group boxes.
            QRect geometry;
            // The text of an edit, the caption of a button, the title of a group box or the
            // content of a text box. It is empty for controls of other kinds, such as the list.
            QString text;
        };
        const QList<Control> controls = {
            {"GroupBox1", {8, 8, 721, 73}, QStringLiteral("Connection")},
            {"edit_ip", {8, 40, 121, 21}, QString()},
            {"edit_port", {144, 40, 121, 21}, QStringLiteral("2683")},
            {"edit_pw", {280, 40, 121, 21}, QString()},
            {"Button1", {408, 40, 89, 17}, QStringLiteral("Connect")},
            {"GroupBox2", {8, 88, 721, 409}, QStringLiteral("Readflash / Writeflash")},
            {"taglist", {8, 48, 137, 217}, QString()},
            {"Button2", {152, 48, 73, 17}, QStringLiteral("Readflash ->")},
            {"bytes_read", {152, 88, 65, 21}, QStringLiteral("112")},
            {"hexout", {232, 48, 473, 97}, QString()},
            {"asciiout", {232, 168, 473, 97}, QString()},
            {"GroupBox3", {8, 280, 705, 113}, QStringLiteral("Write to selected TAG:")},
            {"writemode", {8, 24, 105, 57}, QStringLiteral("Write mode")},
            {"edit_input", {128, 40, 561, 21}, QString()},
            {"bytes_write", {128, 80, 49, 21}, QStringLiteral("0")},
            {"Button3", {200, 64, 75, 33}, QStringLiteral("WRITE!")},
            {"StatusBar1", {0, 503, 738, 19}, QString()},
        };
        for (const Control& c : controls) {
            QWidget* widget = f.find(c.name);
            QCOMPARE(widget->geometry(), c.geometry);
            // Stays empty when none of the casts below fits, which matches the empty text those
            // rows expect. Ampersands are taken out of button captions because Qt uses them to
            // mark the shortcut letter.
            QString text;
            if (auto* edit = qobject_cast<QLineEdit*>(widget))
                text = edit->text();
            else if (auto* button = qobject_cast<QAbstractButton*>(widget))
                text = button->text().remove(u'&'); // the caption as shown
            else if (auto* group = qobject_cast<QGroupBox*>(widget))
                text = group->title();
            else if (auto* box = qobject_cast<QPlainTextEdit*>(widget))
                text = box->toPlainText();
            // A plain compare would report two texts without saying which of the controls they
            // belong to, so the control's name is passed as the failure message.
            QVERIFY2(text == c.text, c.name);
        }
        const QList<std::pair<const char*, QString>> labels = {
            {"Label1", QStringLiteral("IP address:")},
            {"Label2", QStringLiteral("Port no.:")},
            {"Label3", QStringLiteral("Password")},
            {"Label4", QStringLiteral("TAGs in field:")},
            {"Label5", QStringLiteral("ASCII output:")},
            {"Label6", QStringLiteral("HEX output:")},
            {"Label7", QStringLiteral("Input ASCII or hex:")},
            {"Label8", QStringLiteral("Bytes to read:")},
            {"Label9", QStringLiteral("Bytes to write:")},
        };
        for (const auto& [name, text] : labels)
            QCOMPARE(f.find<QLabel>(name)->text().remove(u'&'), text);

        QCOMPARE(f.edit("edit_pw")->echoMode(), QLineEdit::Password);
        QVERIFY(f.find<QRadioButton>("writemode_ascii")->isChecked());
        QCOMPARE(f.find<QRadioButton>("writemode_ascii")->text().remove(u'&'),
                 QStringLiteral("Send ASCII"));
        QCOMPARE(f.find<QRadioButton>("writemode_hex")->text().remove(u'&'),
                 QStringLiteral("Send hex"));
        QCOMPARE(f.status(), QStringLiteral("disconnected"));
        // With single selection there is at most one selected row, so selectedTag() can report it
        // as one number, with -1 for none.
        QCOMPARE(f.taglist()->selectionMode(), QAbstractItemView::SingleSelection);

        // Screen readers name the boxes and lists after their labels.
        QCOMPARE(f.edit("edit_ip")->accessibleName(), QStringLiteral("IP address"));
        QCOMPARE(f.taglist()->accessibleName(), QStringLiteral("TAGs in field"));
        QCOMPARE(f.find("hexout")->accessibleName(), QStringLiteral("HEX output"));
        QCOMPARE(f.edit("bytes_write")->accessibleName(), QStringLiteral("Bytes to write"));
    }

    // The list's number of tags is its tooltip and its description for screen readers.
    void tagCountIsTold()
    {
        PelorinFixture f;
        // Returns tooltip and description together, so that each compare against two copies of the
        // same text also checks that the two never drift apart.
        const auto told = [&f] {
            return QStringList{f.taglist()->toolTip(), f.taglist()->accessibleDescription()};
        };
        QCOMPARE(told(), QStringList(2, QStringLiteral("0 tags")));
        STEP(f.connectToReader());
        f.reader->enterTag(tagA);
        QTRY_COMPARE(f.tags().size(), 1);
        // One entry needs the singular, while 0, 2 and 3 take the plural.
        QCOMPARE(told(), QStringList(2, QStringLiteral("1 tag")));
        f.reader->enterTag(tagB);
        f.reader->enterTag(tagC);
        QTRY_COMPARE(f.tags().size(), 3);
        QCOMPARE(told(), QStringList(2, QStringLiteral("3 tags")));
        f.reader->leaveTag(tagB);
        QTRY_COMPARE(f.tags().size(), 2);
        QCOMPARE(told(), QStringList(2, QStringLiteral("2 tags")));
        f.button("Button1")->click(); // disconnect: the list is emptied
        // Compared without waiting: the click itself has to empty the list and bring both texts up
        // to date before it returns.
        QCOMPARE(told(), QStringList(2, QStringLiteral("0 tags")));
    }

    void tagListFollowsLiveEvents_data()
    {
        QTest::addColumn<QList<Event>>("events");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("enter") << QList<Event>{{CMD_TAG_EVENT, 1, tagA}}
                               << QStringList{textOf(tagA)};
        QTest::newRow("duplicate enter is listed twice")
            << QList<Event>{{CMD_TAG_EVENT, 1, tagA}, {CMD_TAG_EVENT, 1, tagA}}
            << QStringList{textOf(tagA), textOf(tagA)};
        // A, B, A are listed in that order, then the leave of A takes out the first and the third
        // entry, so only B remains.
        QTest::newRow("leave removes every copy") << QList<Event>{{CMD_TAG_EVENT, 1, tagA},
                                                                  {CMD_TAG_EVENT, 1, tagB},
                                                                  {CMD_TAG_EVENT, 1, tagA},
                                                                  {CMD_TAG_EVENT, 0, tagA}}
                                                  << QStringList{textOf(tagB)};
        QTest::newRow("leave of an unknown tag changes nothing")
            << QList<Event>{{CMD_TAG_EVENT, 1, tagA}, {CMD_TAG_EVENT, 0, tagB}}
            << QStringList{textOf(tagA)};
        QTest::newRow("other action changes nothing") << QList<Event>{{CMD_TAG_EVENT, 1, tagA},
                                                                      {CMD_TAG_EVENT, 2, tagB},
                                                                      {CMD_TAG_EVENT, 2, tagA}}
                                                      << QStringList{textOf(tagA)};
        // The commands of a buffer query and a flash read come with actions 1 and 0 here, so the
        // list must look at the command before it looks at the action.
        QTest::newRow("other command changes nothing") << QList<Event>{{CMD_GET_BUFFER, 1, tagA},
                                                                       {CMD_READFLASH, 1, tagB},
                                                                       {CMD_GET_BUFFER, 0, tagB}}
                                                       << QStringList{};
    }
    void tagListFollowsLiveEvents()
    {
        QFETCH(QList<Event>, events);
        QFETCH(QStringList, listed);
        PelorinFixture f;
        STEP(f.connectToReader());
        for (const Event& e : events)
            f.reader->sendEvent(e.cmd, e.action, e.tag);
        // Some rows expect an unchanged list, and waiting on the list could not tell that from an
        // event still on its way. The events have to be through before the compare, which is what
        // sync() is called for.
        STEP(f.sync());
        QCOMPARE(f.tags(), listed);
        // Holds for all rows, also for those whose events leave the list alone: the status tells
        // that something came in, not that an entry was added.
        QCOMPARE(f.status(), QStringLiteral("TAG found!"));
        QVERIFY(f.boxes.isEmpty());
    }

    void everyUnsolicitedMessageSetsTagFound()
    {
        PelorinFixture f;
        STEP(f.connectToReader());
        // The list stays empty, so the status is the only thing that shows the event arrived. It
        // read "connected!" before.
        f.reader->sendEvent(CMD_TAG_EVENT, 0, tagB); // a tag leaving that was never listed
        QTRY_COMPARE(f.status(), QStringLiteral("TAG found!"));
        QVERIFY(f.tags().isEmpty());
    }

    void recordsSplitOrMerged_data()
    {
        QTest::addColumn<int>("delivery");
        // The enum is stored as an int, which QtTest can carry without a further type declaration;
        // the test casts it back.
        QTest::newRow("one byte at a time") << int(sim::Delivery::ByteAtATime);
        QTest::newRow("merged into one write") << int(sim::Delivery::Merged);
    }
    void recordsSplitOrMerged()
    {
        QFETCH(int, delivery);
        PelorinFixture f;
        STEP(f.connectToReader());
        sim::Faults faults;
        faults.delivery = sim::Delivery(delivery);
        f.reader->setFaults(faults);
        QStringList expected;
        // Tags 1 to 6 enter and 3 leaves, so the list must end as 1, 2, 4, 5, 6. A record cut or
        // joined wrongly would lose a tag, change its number or upset the order.
        for (quint64 tag = 1; tag <= 6; ++tag) {
            f.reader->enterTag(tag);
            expected << tagText(tag);
        }
        f.reader->leaveTag(3);
        expected.removeAll(tagText(3));
        STEP(f.sync());
        QCOMPARE(f.tags(), expected);
    }

    void connectButtonEmptiesTheList_data()
    {
        // Empty for the row that presses the button while connected. Otherwise it is typed after
        // the reader has closed, so that the press is an attempt to connect.
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("errorBox");
        QTest::newRow("disconnect click") << QString() << false;
        QTest::newRow("port that fails to parse") << QStringLiteral("abc") << true;
    }
    void connectButtonEmptiesTheList()
    {
        QFETCH(QString, port);
        QFETCH(bool, errorBox);
        PelorinFixture f;
        STEP(f.connectToReader());
        f.reader->enterTag(tagA);
        f.reader->enterTag(tagB);
        QTRY_COMPARE(f.tags().size(), 2);
        // With an entry selected, emptying the list must also bring selectedTag() back to -1.
        f.selectTag(1);
        if (!port.isEmpty()) {
            // The reader closes; the list stays until the button is pressed.
            f.reader->closeClients();
            QTRY_COMPARE(f.status(), QStringLiteral("disconnected"));
            QCOMPARE(f.tags().size(), 2);
            f.edit("edit_port")->setText(port);
        }
        // The same button disconnects in one row and tries to connect in the other. In the second
        // the port "abc" cannot be parsed, so no connection is made, yet the old entries must go
        // all the same.
        f.button("Button1")->click();
        QVERIFY(f.tags().isEmpty());
        QCOMPARE(f.window->selectedTag(), -1);
        QCOMPARE(f.status(), QStringLiteral("disconnected"));
        QCOMPARE(f.button("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(f.boxes.size(), errorBox ? 1 : 0);
        if (errorBox) {
            QCOMPARE(f.boxes[0].kind, gui::BoxKind::Error);
            QCOMPARE(f.boxes[0].caption, QStringLiteral("pelorin"));
            QVERIFY2(f.boxes[0].text.contains(QStringLiteral("'abc'")),
                     qPrintable(f.boxes[0].text));
        }
    }

    void selectionFollowsItsEntry()
    {
        PelorinFixture f;
        STEP(f.connectToReader());
        // The cast gives all three values the same type, which the braced list in a range-based
        // for needs.
        for (quint64 tag : {tagA, tagB, quint64(3)})
            f.reader->enterTag(tag);
        QTRY_COMPARE(f.tags().size(), 3);
        // The list is A, B, 3 with row 1 selected. Once A has left and 4 has been appended it is
        // B, 3, 4, so the selection must have moved to row 0 together with its entry. When B
        // leaves, it must not pass on to 3.
        f.selectTag(1);           // tagB
        f.reader->leaveTag(tagA); // an entry above the selection goes
        f.reader->enterTag(4);    // an entry is appended
        STEP(f.sync());
        QCOMPARE(f.window->selectedTag(), 0);
        f.reader->leaveTag(tagB); // the selected entry goes
        STEP(f.sync());
        QCOMPARE(f.window->selectedTag(), -1);
    }

    // The view can hold a current entry that nobody selected; whatever the reader then does to
    // the list, no entry becomes selected by itself, and neither a read nor a write goes out.
    void onlyTheUserSelects_data()
    {
        QTest::addColumn<ListSteps>("steps");
        QTest::addColumn<QStringList>("listed");
        QTest::newRow("Tab into the list, the current entry leaves")
            << ListSteps([](PelorinFixture& f) {
                   // Gaining focus by Tab makes A current but does not select it. When A goes, the
                   // view picks a new current entry by itself, and that must not turn into a
                   // selection.
                   tabIntoList(f);
                   currentLeaves(f, tagA);
               })
            << QStringList{textOf(tagB), textOf(tagC)};
        QTest::newRow("Ctrl+click unselects, the entry leaves") << ListSteps([](PelorinFixture& f) {
            f.clickTag(1);
            f.clickTag(1, Qt::ControlModifier);
            currentLeaves(f, tagB);
        }) << QStringList{textOf(tagA), textOf(tagC)};
        QTest::newRow("Ctrl+click unselects the last entry, it leaves")
            << ListSteps([](PelorinFixture& f) {
                   // No entry follows the last one, so here the view has to fall back to an entry
                   // above when it looks for a new current one.
                   f.clickTag(2);
                   f.clickTag(2, Qt::ControlModifier);
                   currentLeaves(f, tagC);
               })
            << QStringList{textOf(tagA), textOf(tagB)};
        QTest::newRow("Ctrl+Space unselects, the entry leaves") << ListSteps([](PelorinFixture& f) {
            f.clickTag(1);
            QTest::keyClick(f.taglist(), Qt::Key_Space, Qt::ControlModifier);
            currentLeaves(f, tagB);
        }) << QStringList{textOf(tagA), textOf(tagC)};
        QTest::newRow("click below the entries, the current entry leaves")
            << ListSteps([](PelorinFixture& f) {
                   f.clickTag(1);
                   // Five pixels above the lower edge of the viewport there is no entry, as three
                   // short rows do not reach that far. The click drops the selection but leaves B
                   // current.
                   QTest::mouseClick(f.taglist()->viewport(), Qt::LeftButton, {},
                                     QPoint(10, f.taglist()->viewport()->height() - 5));
                   currentLeaves(f, tagB);
               })
            << QStringList{textOf(tagA), textOf(tagC)};
        QTest::newRow("Ctrl+click unselects, focus leaves and comes back, the entry leaves")
            << ListSteps([](PelorinFixture& f) {
                   f.clickTag(1);
                   f.clickTag(1, Qt::ControlModifier);
                   // Coming back by Backtab must find B still current and still unselected; a
                   // focus change is not a choice made by the user.
                   f.edit("bytes_read")->setFocus(Qt::TabFocusReason);
                   f.taglist()->setFocus(Qt::BacktabFocusReason);
                   currentLeaves(f, tagB);
               })
            << QStringList{textOf(tagA), textOf(tagC)};
        QTest::newRow("the selected entry leaves, then the next one")
            << ListSteps([](PelorinFixture& f) {
                   f.clickTag(1);
                   // B is selected when it leaves, so its row takes the selection with it and C
                   // becomes current. currentLeaves() then checks that C was not selected on the
                   // way.
                   leave(f, tagB);
                   currentLeaves(f, tagC);
               })
            << QStringList{textOf(tagA)};
        QTest::newRow("list emptied by Connect and filled again, Tab into it, the entry leaves")
            << ListSteps([](PelorinFixture& f) {
                   tabIntoList(f);
                   // Pressing the button while connected disconnects and clears the list, so the
                   // view loses its current entry too. After the refill, Tab has to make A current
                   // afresh.
                   QTest::mouseClick(f.button("Button1"), Qt::LeftButton); // empties the list
                   STEP(f.connectToReader());
                   for (quint64 tag : {tagA, tagB, tagC})
                       f.reader->sendEvent(CMD_TAG_EVENT, 1, tag);
                   QTRY_COMPARE(f.tags().size(), 3);
                   tabIntoList(f);
                   currentLeaves(f, tagA);
               })
            << QStringList{textOf(tagB), textOf(tagC)};
    }
    void onlyTheUserSelects()
    {
        QFETCH(ListSteps, steps);
        QFETCH(QStringList, listed);
        PelorinFixture f;
        // Focus and key presses only work as intended in an active window, so the steps must not
        // start before it is.
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        STEP(f.connectToReader());
        for (quint64 tag : {tagA, tagB, tagC})
            f.reader->enterTag(tag);
        QTRY_COMPARE(f.tags(), (QStringList{textOf(tagA), textOf(tagB), textOf(tagC)}));
        // A failed check inside the steps returns from the lambda only, not from this function.
        // Asking for the failure here keeps the rest from running on a list that is not in the
        // expected state.
        steps(f);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(f.tags(), listed);

        // Both buttons must see that no entry is selected even though the view may have a current
        // one. Each has its own warning, and neither may leave an operation pending.
        f.button("Button2")->click();
        QCOMPARE(f.status(), QStringLiteral("SELECT TAG TO READ!"));
        f.button("Button3")->click();
        QCOMPARE(f.status(), QStringLiteral("SELECT TAG TO WRITE TO!"));
        QCOMPARE(f.window->pendingOperation(), pelorin::TForm1::Operation::None);
        QVERIFY(f.boxes.isEmpty());
        QCOMPARE(f.window->selectedTag(), -1);
        QVERIFY(!f.taglist()->selectionModel()->hasSelection());

        // A read of an entry the user does click is the first thing the reader gets.
        f.clickTag(0);
        QCOMPARE(f.window->selectedTag(), 0);
        f.button("Button2")->click();
        QCOMPARE(f.status(), QStringLiteral("reading ..."));
        // A count of exactly one shows that the earlier presses of Button2 and Button3 sent
        // nothing. The tag in the request is then compared with the text of the entry clicked.
        QTRY_COMPARE(f.received().size(), 1);
        ReadFlashRequest request;
        request.receive(f.received().first());
        QCOMPARE(request.tagId(), tagTextToBytes(f.tags().first()));
    }

    // The user's own ways of choosing an entry select it, and a read goes to that tag.
    void theUserSelects_data()
    {
        QTest::addColumn<ListSteps>("steps");
        QTest::addColumn<quint64>("chosen");
        // Each row ends with a different way of choosing: mouse, Space on the current entry, an
        // arrow key, or a search by typing.
        QTest::newRow("click") << ListSteps([](PelorinFixture& f) { f.clickTag(2); }) << tagC;
        QTest::newRow("Tab into the list, Space") << ListSteps([](PelorinFixture& f) {
            tabIntoList(f);
            QTest::keyClick(f.taglist(), Qt::Key_Space);
        }) << tagA;
        QTest::newRow("Tab into the list, Down") << ListSteps([](PelorinFixture& f) {
            tabIntoList(f);
            // Tab makes A current, so one step down lands on B and selects it.
            QTest::keyClick(f.taglist(), Qt::Key_Down);
        }) << tagB;
        QTest::newRow("typing the start of its text") << ListSteps([](PelorinFixture& f) {
            tabIntoList(f);
            // Typed in lower case, although the entry is shown as 0C0C...: the search of an item
            // view ignores case.
            QTest::keyClicks(f.taglist(), QStringLiteral("0c"));
        }) << tagC;
        QTest::newRow("Ctrl+click unselects, the entry leaves, click the next")
            << ListSteps([](PelorinFixture& f) {
                   f.clickTag(1);
                   f.clickTag(1, Qt::ControlModifier);
                   currentLeaves(f, tagB);
                   // After B has left, C is in row 1 and already current. The click therefore
                   // changes the selection but not the current entry, and must still count as a
                   // choice.
                   f.clickTag(1); // the entry that became current
               })
            << tagC;
    }
    void theUserSelects()
    {
        QFETCH(ListSteps, steps);
        QFETCH(quint64, chosen);
        PelorinFixture f;
        QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
        STEP(f.connectToReader());
        for (quint64 tag : {tagA, tagB, tagC})
            f.reader->enterTag(tag);
        QTRY_COMPARE(f.tags().size(), 3);
        steps(f);
        if (QTest::currentTestFailed())
            return;
        // The row is looked up by text because it depends on the steps: C is in row 2 after a
        // plain click, but in row 1 once B has left.
        QCOMPARE(f.window->selectedTag(), f.tags().indexOf(tagText(chosen)));
        f.button("Button2")->click();
        QCOMPARE(f.status(), QStringLiteral("reading ..."));
        QTRY_COMPARE(f.received().size(), 1);
        ReadFlashRequest request;
        request.receive(f.received().first());
        QCOMPARE(request.tagId(), chosen);
    }

    void refusalOrErrorDisconnectsBeforeTheBox_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("message");
        // A refusal is the four letters PASS where a record has its first four bytes. The error
        // row has the number 1 there instead, followed by the command 0x0300 and the length 8,
        // which is a head without content.
        QTest::newRow("refused password")
            << QByteArray("PASS") << QStringLiteral("Password wrong!");
        QTest::newRow("reader error")
            << QByteArray::fromHex("0100000000030800") << QStringLiteral("Dravion reports error!");
    }
    void refusalOrErrorDisconnectsBeforeTheBox()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, message);
        PelorinFixture f;
        STEP(f.connectToReader());
        f.reader->enterTag(tagA);
        // Sent in one piece, so the event for B may already have been received when the refusal is
        // handled. It must be dropped and not listed once the box is closed.
        f.reader->sendRaw(record + TagEventRecord::make(CMD_TAG_EVENT, 1, tagB).bytes());
        QTRY_COMPARE(f.boxes.size(), 1);
        QCOMPARE(f.boxes[0].kind, gui::BoxKind::Message);
        QCOMPARE(f.boxes[0].caption, QStringLiteral("pelorin"));
        QCOMPARE(f.boxes[0].text, message);
        // The status as it was at the moment the box came up, which proves the order: first the
        // disconnect, then the message.
        QCOMPARE(f.boxes[0].statusWhenShown, QStringLiteral("disconnected"));
        QCOMPARE(f.button("Button1")->text(), QStringLiteral("Connect"));
        // The event before the refusal counts, nothing after it does.
        QCOMPARE(f.tags(), QStringList{tagText(tagA)});
        QTRY_COMPARE(f.reader->clientCount(), 0);
    }

    void wrongPasswordIsRefused()
    {
        sim::Options options;
        options.password = QStringLiteral("open sesame");
        PelorinFixture f(options);
        // One character more than the right password, so a comparison of the beginning alone would
        // let it through. The fields are filled in here one by one because this attempt is meant
        // to be refused.
        f.edit("edit_pw")->setText(QStringLiteral("open sesame?"));
        f.edit("edit_ip")->setText(QStringLiteral("127.0.0.1"));
        f.edit("edit_port")->setText(QString::number(f.reader->serverPort()));
        f.button("Button1")->click();
        QTRY_COMPARE(f.boxes.texts(), QStringList{QStringLiteral("Password wrong!")});
        QCOMPARE(f.status(), QStringLiteral("disconnected"));

        // The refusal left one box behind. It is removed so that the check at the end speaks only
        // for the second attempt, made from the same window.
        f.boxes.clear();
        f.edit("edit_pw")->setText(QStringLiteral("open sesame"));
        STEP(f.connectToReader());
        f.reader->enterTag(tagA);
        QTRY_COMPARE(f.tags(), QStringList{tagText(tagA)});
        QVERIFY(f.boxes.isEmpty());
    }

    void closingTheWindowClosesTheConnectionSilently()
    {
        PelorinFixture f;
        STEP(f.connectToReader());
        f.window->close();
        QTRY_COMPARE(f.reader->clientCount(), 0);
        // The status still has the text from connecting: closing the window ends the connection on
        // the reader's side, but writes no "disconnected" and shows no box.
        QCOMPARE(f.status(), QStringLiteral("connected!"));
        QVERIFY(f.boxes.isEmpty());
    }
};

// Supplies main() with an application object and runs the private slots. The class is declared in
// a .cpp, so the code moc makes for it has to be included after this line.
QTEST_MAIN(TestPelorin)
#include "tst_pelorin.moc"
