// The event tool's window against the in-process simulated reader: what it lists and shows for
// what the reader sends, the line clicks, the lists' clearing and copying, and the buffer
// commands.
#include "gui/dialogs.h"
#include "gui/windowsetup.h"
#include "protocol/eventline.h"
#include "simulator/simulator.h"
#include "tests/support/eventlayout.h"
#include "tests/support/nestedboxes.h"
#include "tests/support/quilletfixture.h"
#include "tests/support/step.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

using namespace dravion;
using namespace dravion::support;

namespace {

// fromHex skips the spaces, which here just part the fields: 4 bytes of init, 2 of command, 2 of
// length, 1 of action, 8 of tag id, 7 of timestamp and 1 of filterset. That makes 25 bytes, and
// the length field 19 00 read low byte first is 0x0019, also 25. The other fields are shown low
// byte first too, so 01 03 appears as 0301.
const QByteArray bufferedEvent =
    QByteArray::fromHex("00000000 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02");
// Differs from bufferedEvent in one byte, the low byte of the command: 00 03 reads as 0300 rather
// than 0301. That alone moves the line from the upper list to the lower one.
const QByteArray liveEvent =
    QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02");
// A record can also be a bare head of 8 bytes, with no action, tag, timestamp or filterset; its
// length field 08 00 says so. The same bytes serve as a record the reader sends and as the command
// the window is expected to send.
const QByteArray clearBufferHead = QByteArray::fromHex("00000000 0203 0800");
const QByteArray getBufferHead = QByteArray::fromHex("00000000 0103 0800");
// The ends of the tag id and of the timestamp are marked with 01 and 80, so a field shown in the
// wrong byte order stands out: 01 … 80 must appear as 8000000000000001.
const QByteArray otherCommandEvent =
    QByteArray::fromHex("00000000 2003 1900 00 0100000000000080 01000000000000 07");

// Blank columns of a short line. A full line has 62 characters; a bare head fills the first 20,
// which leaves 42: the widths 2, 16, 14 and 2 of the missing fields plus four two-space gaps.
QString spaces(int count)
{
    return QString(count, u' ');
}

// One control of the window: its name, kind, parent, place, caption, font and background. A
// label's place is its top-left corner only (an empty size): labels take the size of their text.
struct TableRow
{
    // The names and kinds are plain strings from literals, so the pointers stay good for the whole
    // run. The kind picks the checks made in windowAsTheTableGivesIt(), which fails on a kind it
    // does not know.
    const char* name;
    const char* kind;
    const char* parent;
    QRect place;
    QString caption;
    // Most rows stop at the caption and take these two defaults. The words are keys the table test
    // turns into a font or colour check, not font or colour names; a new word would fall through
    // to the default check there.
    const char* font = "window";
    const char* background = "system";
};

// The one description of the layout, used in both directions: one test looks up each row in the
// window, the other looks for window controls that have no row. A control added to the window
// needs a row here.
QList<TableRow> windowTable()
{
    // A default QSize is -1 by -1, so the rectangle is not valid, yet topLeft() still gives the
    // place. The table test relies on both: it compares the position and leaves the size
    // unchecked.
    const auto label = [](const char* name, const char* parent, QPoint place,
                          const QString& caption) {
        return TableRow{name, "label", parent, QRect(place, QSize()), caption};
    };
    QList<TableRow> rows = {
        {"GroupBox1", "group", "centralwidget", {8, 8, 601, 73}, "Connection"},
        label("Label1", "GroupBox1", {8, 24}, "IP address:"),
        {"edit_ip", "edit", "GroupBox1", {8, 40, 121, 21}, ""},
        label("Label2", "GroupBox1", {144, 24}, "Port no.:"),
        {"edit_port", "edit", "GroupBox1", {144, 40, 121, 21}, "2683"},
        label("Label3", "GroupBox1", {280, 24}, "Password"),
        {"edit_pw", "masked edit", "GroupBox1", {280, 40, 121, 21}, ""},
        {"Button1", "button", "GroupBox1", {408, 40, 89, 17}, "Connect"},

        {"GroupBox2", "group", "centralwidget", {8, 88, 601, 561}, "Receive Events"},
        label("Label11", "GroupBox2", {8, 272}, "Receive Struct_cmd = 0x0301"),
        {"listtag", "list", "GroupBox2", {8, 288, 585, 145}, "", "fixed", "highlighted text"},
        label("Label12", "GroupBox2", {8, 440}, "Receive other"),
        {"inpRecElse", "list", "GroupBox2", {8, 456, 585, 97}, "", "fixed"},
        {"Button2", "button", "centralwidget", {528, 352, 75, 17}, "clear lists"},
        {"StatusBar1", "status", "Form1", {0, 656, 615, 19}, "disconnected"},

        {"GroupBox3", "group", "GroupBox2", {344, 24, 249, 177}, "Send command: Buffered Match"},
        {"Button3", "button", "GroupBox3", {8, 24, 105, 17}, "get buffer"},
        {"Button4", "button", "GroupBox3", {120, 24, 105, 17}, "clear buffer"},
        label("Label13", "GroupBox3", {8, 72}, "Struct_init:"),
        {"edit_sendinit", "shown box", "GroupBox3", {88, 64, 153, 24}, "", "bold", "scroll bar"},
        label("Label14", "GroupBox3", {8, 112}, "Struct_Cmd:"),
        {"edit_sendcmd", "shown box", "GroupBox3", {88, 104, 153, 24}, "", "bold", "scroll bar"},
        label("Label15", "GroupBox3", {8, 152}, "Struct_Length:"),
        {"edit_sendlength", "shown box", "GroupBox3", {88, 144, 153, 24}, "", "bold", "scroll bar"},
    };
    // The field labels and boxes, one row of the group every 32 pixels.
    const char* const fieldLabels[] = {"Label4", "Label5", "Label6", "Label7",
                                       "Label8", "Label9", "Label10"};
    const char* const fieldCaptions[] = {
        "Struct_init:", "Struct_Cmd:", "Struct_Length:", "Struct_Action:",
        "TAG_ID:",      "Timestamp:",  "Filterset"};
    // The label, its caption and its box are paired by index alone, so the two arrays here and
    // fieldBoxNames must keep the same order. For i = 6 the label "Filterset" comes at y 232 and
    // its box at y 224: a box starts 8 pixels above its label.
    for (int i = 0; i < 7; ++i) {
        rows << label(fieldLabels[i], "GroupBox2", {16, 40 + 32 * i},
                      QString::fromLatin1(fieldCaptions[i]));
        rows << TableRow{QuilletFixture::fieldBoxNames[i], "edit", "GroupBox2",
                         {104, 32 + 32 * i, 185, 24},      "",     "bold"};
    }
    return rows;
}

} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each data row as well
// as each plain test, so no test sees the lists, boxes or connection of an earlier one. The
// helpers stand in a plain private section, which keeps them from being run as tests. A slot whose
// name ends in _data fills the table for its namesake.
class TestQuillet : public QObject
{
    Q_OBJECT

private:
    // Owns the window and the simulated reader of the current test. It is empty between tests, and
    // a test that needs other reader options may replace it.
    std::unique_ptr<QuilletFixture> f;
    // The application palette is global state; this copy lets cleanupTestCase() put it back.
    QPalette systemPalette;

    void connectToReader() { STEP(f->connectToReader()); }

    // The reader's bytes in one write; waits until the window has listed `lineCount` lines more.
    void receive(const QByteArray& bytes, int lineCount = 1)
    {
        // The total of both lists is taken before the bytes go out, so the caller need not say
        // where the lines will land, and lines already listed do not count. Taken after the write,
        // it could include some of the new lines and the wait would then run out.
        const int before = f->rowCount("listtag") + f->rowCount("inpRecElse");
        f->reader->sendRaw(bytes);
        // The window lists lines as its events are handled, so the check has to keep the event
        // loop running rather than compare once. On a timeout the macro returns from this helper
        // alone, and callers therefore run it through STEP.
        QTRY_COMPARE(f->rowCount("listtag") + f->rowCount("inpRecElse"), before + lineCount);
    }

    void clickLine(const QString& name, int row, Qt::KeyboardModifiers modifiers = {})
    {
        QVERIFY(f->clickLine(name, row, modifiers));
    }

private slots:
    // Runs once, before the first init(), so every window under test is built with the changed
    // palette.
    void initTestCase()
    {
        // A system palette whose highlight-text colour differs from the boxes' base colour, so
        // that a list on the wrong colour shows.
        systemPalette = QApplication::palette();
        QPalette palette = systemPalette;
        palette.setColor(QPalette::HighlightedText, QColor(0xFF, 0xFF, 0xE1));
        QApplication::setPalette(palette);
    }
    void cleanupTestCase() { QApplication::setPalette(systemPalette); }

    void init()
    {
        // A new window and reader for this test or data row. Waiting for the window to be exposed
        // comes first because the tests send it clicks and keys.
        f = std::make_unique<QuilletFixture>();
        QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
    }

    // Qt Test calls this after a failed test too, so a failure does not leave its window or reader
    // standing for the next one.
    void cleanup() { f.reset(); }

    void windowPlaces()
    {
        // The run of spaces in the title is part of the expected text.
        QCOMPARE(f->window->windowTitle(),
                 QStringLiteral("Kestrum Dravion     Sennet receive buffered events DEMO"));
        QCOMPARE(f->window->size(), QSize(615, 675));
        QCOMPARE(f->window->pos(), QPoint(251, 153));
        QVERIFY(!f->window->windowIcon().isNull());
        QCOMPARE(f->window->font().family(), QStringLiteral("MS Sans Serif"));
        QCOMPARE(f->window->font().pixelSize(), 11);
        // The window colour is the system's button face.
        QCOMPARE(f->window->palette().color(QPalette::Window),
                 QApplication::palette().color(QPalette::Button));
        // Button2 lies over GroupBox2: a click at its place reaches it.
        QCOMPARE(f->window->centralWidget()->childAt(528 + 37, 352 + 8), f->button("Button2"));
    }

    // Every control of the window: its kind, parent, place (a label's top-left corner: labels
    // take the size of their text), size, caption or default text, font and background.
    void windowAsTheTableGivesIt_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("place");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("font");
        QTest::addColumn<QString>("background");
        // The control's name is also the name of the data row, so a failure report says which
        // control is wrong.
        for (const TableRow& r : windowTable())
            QTest::newRow(r.name) << QString::fromLatin1(r.name) << QString::fromLatin1(r.kind)
                                  << QString::fromLatin1(r.parent) << r.place << r.caption
                                  << QString::fromLatin1(r.font)
                                  << QString::fromLatin1(r.background);
    }

    void windowAsTheTableGivesIt()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QFETCH(QString, parent);
        QFETCH(QRect, place);
        QFETCH(QString, caption);
        QFETCH(QString, font);
        QFETCH(QString, background);

        QWidget* w = f->find(name);
        QVERIFY(w->parentWidget());
        QCOMPARE(w->parentWidget()->objectName(), parent);
        // Positions are relative to the parent, as in the table, so the parent is checked first:
        // the same numbers under another parent would mean another place.
        QCOMPARE(w->pos(), place.topLeft());
        if (place.isValid())
            QCOMPARE(w->size(), place.size());

        // Stays empty for a list, which has no text of its own; the comparison after the branches
        // then holds because the list rows have an empty caption.
        QString shown;
        if (kind == u"group") {
            // The cast checks the widget's class, and the early return on failure keeps the next
            // line from using a null pointer. The other branches work the same way. Captions are
            // compared without mnemonic markers, so the table holds the text as the user sees it.
            auto* group = qobject_cast<QGroupBox*>(w);
            QVERIFY2(group, "a group box");
            shown = gui::withoutMnemonics(group->title());
        } else if (kind == u"label") {
            auto* label = qobject_cast<QLabel*>(w);
            QVERIFY2(label, "a label");
            shown = gui::withoutMnemonics(label->text());
        } else if (kind == u"button") {
            auto* button = qobject_cast<QPushButton*>(w);
            QVERIFY2(button, "a button");
            shown = gui::withoutMnemonics(button->text());
        } else if (kind.endsWith(u"edit") || kind == u"shown box") {
            auto* edit = qobject_cast<QLineEdit*>(w);
            QVERIFY2(edit, "an edit box");
            shown = edit->text();
            QCOMPARE(edit->echoMode(),
                     kind == u"masked edit" ? QLineEdit::Password : QLineEdit::Normal);
            // The field boxes can be typed into; the boxes of the command sent cannot.
            QCOMPARE(edit->isEnabled(), kind != u"shown box");
            // Holds for the boxes of the sent command as well: they refuse typing because they are
            // disabled, not because they are read-only.
            QVERIFY(!edit->isReadOnly());
        } else if (kind == u"list") {
            auto* view = qobject_cast<QAbstractItemView*>(w);
            QVERIFY2(view, "a list");
            QCOMPARE(view->model()->rowCount(), 0);
            // Several lines can be selected, to copy them (a click shows the clicked one).
            QCOMPARE(view->selectionMode(), QAbstractItemView::ExtendedSelection);
            QCOMPARE(view->editTriggers(), QAbstractItemView::NoEditTriggers);
        } else if (kind == u"status") {
            QVERIFY2(qobject_cast<QStatusBar*>(w), "a status line");
            shown = f->status();
        } else {
            QFAIL(qPrintable(QStringLiteral("unknown kind ") + kind));
        }
        QCOMPARE(shown, caption);

        const QFont shownFont = w->font();
        if (font == u"bold") {
            QCOMPARE(shownFont.family(), QStringLiteral("System"));
            QCOMPARE(shownFont.pixelSize(), 11);
            QVERIFY2(shownFont.bold(), "bold");
        } else if (font == u"fixed") {
            QCOMPARE(shownFont.family(), QStringLiteral("Courier"));
            QCOMPARE(shownFont.pixelSize(), 15);
            QVERIFY2(!shownFont.bold(), "not bold");
            // QFont holds what was asked for, while QFontInfo tells what the system supplied. If
            // "Courier" is replaced by a proportional font, the family check still passes and this
            // one fails; the columns of the lines would no longer stand under each other.
            QVERIFY2(QFontInfo(shownFont).fixedPitch(), "a fixed-pitch font");
        } else {
            QCOMPARE(shownFont.family(), QStringLiteral("MS Sans Serif"));
            QCOMPARE(shownFont.pixelSize(), 11);
            QVERIFY2(!shownFont.bold(), "not bold");
        }

        // The expected colours come from the palette in force now, the one initTestCase() set, and
        // not from fixed values. For the scroll-bar grey, darker(120) divides the brightness by
        // 1.2, so 240 would become 200.
        const QPalette system = QApplication::palette();
        const QColor base = w->palette().color(QPalette::Base);
        if (background == u"highlighted text")
            QCOMPARE(base, system.color(QPalette::HighlightedText));
        else if (background == u"scroll bar")
            // The classic scroll-bar grey: the window colour a sixth darker.
            QCOMPARE(base, system.color(QPalette::Window).darker(120));
        else
            QCOMPARE(base, system.color(QPalette::Base));
    }

    // The window holds no named control but those of windowTable().
    void windowHoldsOnlyTheTablesControls()
    {
        // These two are named in the window but have no row in the table: the central widget
        // appears there just as a parent, and the panel belongs to the status line.
        QStringList names{"centralwidget", "StatusBar1Panel"};
        for (const TableRow& r : windowTable())
            names << QString::fromLatin1(r.name);
        const QList<QWidget*> widgets = f->window->findChildren<QWidget*>();
        for (QWidget* w : widgets) {
            const QString name = w->objectName();
            // Widgets without a name, and the helpers Qt itself creates and names with the prefix
            // qt_, such as the viewport of a list, are not controls of the layout and are passed
            // over.
            if (!name.isEmpty() && !name.startsWith(u"qt_"))
                QVERIFY2(names.contains(name), qPrintable(name));
        }
    }

    void recordIsDecodedAndListed_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("listName");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("fields");

        QTest::newRow("buffered event, upper list")
            << bufferedEvent << "listtag"
            << "00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02"
            << QStringList{"00000000",         "0301",           "0019", "01",
                           "71605F4E3D2C1B0A", "A7A6A5A4A3A2A1", "02"};
        QTest::newRow("live event, lower list")
            << liveEvent << "inpRecElse"
            << "00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02"
            << QStringList{"00000000",         "0300",           "0019", "01",
                           "71605F4E3D2C1B0A", "A7A6A5A4A3A2A1", "02"};
        QTest::newRow("another command in full, lower list")
            << otherCommandEvent << "inpRecElse"
            << "00000000  0320  0019  00  8000000000000001  00000000000001  07"
            << QStringList{"00000000",         "0320",           "0019", "00",
                           "8000000000000001", "00000000000001", "07"};
        // The record carries 8 bytes, so the line is padded to full width with spaces, while the
        // last four boxes become truly empty. Clicking the same line later gives spaces instead;
        // clickedLineShowsItsFields() covers that case.
        QTest::newRow("8-byte clear buffer, lower list, last four boxes emptied")
            << clearBufferHead << "inpRecElse"
            << "00000000  0302  0008" + spaces(42)
            << QStringList{"00000000", "0302", "0008", "", "", "", ""};
        QTest::newRow("8-byte get buffer, upper list")
            << getBufferHead << "listtag"
            << "00000000  0301  0008" + spaces(42)
            << QStringList{"00000000", "0301", "0008", "", "", "", ""};
    }

    void recordIsDecodedAndListed()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, listName);
        QFETCH(QString, line);
        QFETCH(QStringList, fields);

        STEP(connectToReader());
        // Without old text in the boxes, a short record that left the last four untouched would
        // look the same as one that emptied them.
        f->setFieldTexts(QStringLiteral("stale"));
        STEP(receive(record));
        QCOMPARE(f->lines(listName), QStringList{line});
        // The other list must stay empty, so a record put in both lists is caught.
        QCOMPARE(f->lines(listName == "listtag" ? "inpRecElse" : "listtag"), QStringList{});
        QCOMPARE(f->fieldTexts(), fields);
    }

    void everyRecordOfOneReadIsListedInOrder()
    {
        STEP(connectToReader());
        QByteArray secondBuffered = bufferedEvent;
        // Index 24 is the last byte of the 25, the filterset. Changing it makes the second
        // buffered line end in 09, so the order of the two can be told.
        secondBuffered[24] = '\x09';
        // The records are 25, 25, 8 and 25 bytes long in one run of 83, so they come out right
        // only if the bytes are cut at 25, 50 and 58. The order holds within each list; the boxes
        // end up with the last record, the one ending in 09.
        STEP(receive(liveEvent + bufferedEvent + clearBufferHead + secondBuffered, 4));

        QCOMPARE(f->lines("listtag"),
                 (QStringList{"00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02",
                              "00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  09"}));
        QCOMPARE(f->lines("inpRecElse"),
                 (QStringList{"00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02",
                              "00000000  0302  0008" + spaces(42)}));
        QCOMPARE(f->fieldTexts(), (QStringList{"00000000", "0301", "0019", "01", "71605F4E3D2C1B0A",
                                               "A7A6A5A4A3A2A1", "09"}));
    }

    void screenedMessageIsNotListed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");

        // Both rows are bufferedEvent with other first four bytes, and a record with zeros there
        // is listed. So it is the start of the message that decides. The bytes 50 41 53 53 are the
        // letters PASS.
        QTest::newRow("refused password")
            << QByteArray::fromHex("50415353 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02")
            << "Password wrong!";
        QTest::newRow("reader error")
            << QByteArray::fromHex("01000000 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02")
            << "Dravion reports error!";
    }

    void screenedMessageIsNotListed()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);

        STEP(connectToReader());
        f->reader->sendRaw(bytes);
        // A message box is the sign that the bytes were handled. receive() would not do here,
        // since no line is to be added.
        QTRY_COMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes.first().kind, gui::BoxKind::Message);
        QCOMPARE(f->boxes.first().text, message);
        // The button offers "Connect" again: the message also ended the connection as far as the
        // window shows it.
        QCOMPARE(f->button("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(f->lines("listtag"), QStringList{});
        QCOMPARE(f->lines("inpRecElse"), QStringList{});
        QCOMPARE(f->fieldTexts(), QStringList(7, QString()));
    }

    void recordsBeforeARefusalAreListedBeforeItsBox()
    {
        STEP(connectToReader());
        // PASS stands where the second record would begin, 25 bytes in. The record before it
        // counts, and the one after it must be dropped, although all of it may arrive in a single
        // read.
        f->reader->sendRaw(liveEvent + QByteArray("PASS") + bufferedEvent);
        QTRY_COMPARE(f->boxes.size(), 1);
        const QStringList listed{"00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02"};
        // linesWhenShown is what the lists held as the box came up. Comparing the final lists
        // alone could not tell a line listed before the box from one added after it was closed.
        QCOMPARE(f->boxes.first().linesWhenShown, listed);
        QCOMPARE(f->lines("inpRecElse"), listed);
        QCOMPARE(f->lines("listtag"), QStringList{});
        // The boxes keep the fields of the last record listed; the refusal does not empty them.
        QCOMPARE(f->fieldTexts().value(1), QStringLiteral("0300"));
    }

    void clickedLineShowsItsFields_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("listName");
        QTest::addColumn<QStringList>("fields");

        QTest::newRow("full line")
            << bufferedEvent << "listtag"
            << QStringList{"00000000",         "0301",           "0019", "01",
                           "71605F4E3D2C1B0A", "A7A6A5A4A3A2A1", "02"};
        // The fields of a clicked line are cut from its text by column, so a short line gives the
        // blanks at their widths, 2, 16, 14 and 2, and not empty strings.
        QTest::newRow("short line: spaces in the last four boxes")
            << clearBufferHead << "inpRecElse"
            << QStringList{"00000000", "0302",     "0008",   spaces(2),
                           spaces(16), spaces(14), spaces(2)};
    }

    void clickedLineShowsItsFields()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, listName);
        QFETCH(QStringList, fields);

        STEP(connectToReader());
        STEP(receive(record));
        // Receiving the record has already filled the boxes, so they are overwritten first;
        // otherwise a click that did nothing would pass.
        f->setFieldTexts(QStringLiteral("typed"));
        STEP(clickLine(listName, 0));
        QCOMPARE(f->fieldTexts(), fields);

        // The selected line clicked again shows its fields again.
        f->setFieldTexts(QStringLiteral("typed again"));
        STEP(clickLine(listName, 0));
        QCOMPARE(f->fieldTexts(), fields);
        QCOMPARE(f->boxes.size(), 0);
    }

    void lineChosenWithKeysShowsItsFields()
    {
        STEP(connectToReader());
        STEP(receive(liveEvent + clearBufferHead, 2));
        STEP(clickLine("inpRecElse", 0));
        QCOMPARE(f->edit("edit_cmd")->text(), QStringLiteral("0300"));
        // The arrow key moves the current line from row 0 to row 1 with no mouse click, so the
        // boxes must follow the current line and not just clicks.
        QTest::keyClick(f->list("inpRecElse"), Qt::Key_Down);
        QCOMPARE(f->edit("edit_cmd")->text(), QStringLiteral("0302"));
        QCOMPARE(f->edit("edit_tag_id")->text(), spaces(16));
    }

    void clickWithNoLineSelectedKeepsTheBoxes_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("listName");
        QTest::addColumn<QString>("caption");
        QTest::newRow("upper list") << bufferedEvent << "listtag"
                                    << "Receive Struct_cmd = 0x0301";
        QTest::newRow("lower list") << liveEvent << "inpRecElse"
                                    << "Receive other";
    }

    void clickWithNoLineSelectedKeepsTheBoxes()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, listName);
        QFETCH(QString, caption);

        STEP(connectToReader());
        STEP(receive(record));
        STEP(clickLine(listName, 0));
        f->setFieldTexts(QStringLiteral("kept"));
        // A click with Ctrl on the selected line deselects it: the click finds no line.
        STEP(clickLine(listName, 0, Qt::ControlModifier));
        // Confirms the starting point of the test, that the second click really left nothing
        // selected, before the box is judged.
        QVERIFY(f->list(listName)->selectionModel()->selectedIndexes().isEmpty());
        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes.first().kind, gui::BoxKind::Error);
        // The box names the list by its caption as shown, without the mnemonic marker.
        QCOMPARE(f->boxes.first().text,
                 QStringLiteral("No line is selected in the list \"%1\"; click a line to see its "
                                "fields.")
                     .arg(caption));
        QCOMPARE(f->fieldTexts(), QStringList(7, QStringLiteral("kept")));
    }

    void appendingNeitherSelectsNorScrolls()
    {
        STEP(connectToReader());
        STEP(receive(liveEvent));
        STEP(clickLine("inpRecElse", 0));
        QByteArray many;
        // With the first line the list holds 51 lines of 16 pixels, 816 in all, far more than its
        // 97 pixels of height. A list that followed new lines would therefore have room to scroll.
        for (int i = 0; i < 50; ++i)
            many += clearBufferHead;
        STEP(receive(many, 50));
        const QModelIndexList selected = f->list("inpRecElse")->selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().row(), 0);
        QCOMPARE(f->list("inpRecElse")->verticalScrollBar()->value(), 0);
        QCOMPARE(f->list("inpRecElse")->sizeHintForRow(0), 16);
        QVERIFY(f->list("listtag")->selectionModel()->selectedIndexes().isEmpty());
    }

    // A flood taken in turns (a record a turn here): a click on a line and the Disconnect button
    // are handled between two turns. The clicked line's fields show until the next record is
    // listed, the selection stays on it, and after the Disconnect nothing more is listed.
    void clickAndDisconnectDuringAFlood()
    {
        STEP(connectToReader());
        // One record a turn makes the row count rise by one at a time, so the counts 5 and 10
        // awaited below are met exactly. With larger slices the count could jump past them and
        // neither click would take place.
        f->connection().setReadSlices(TagEventRecord::length, std::chrono::nanoseconds(0));
        QByteArray flood;
        QStringList sent;
        for (int i = 0; i < 40; ++i) {
            QByteArray record = liveEvent;
            // The running number goes into the last byte, which makes all 40 lines different, so
            // the comparisons below can tell exactly which lines were listed.
            record[24] = char(i);
            flood += record;
            sent << laidOutLine(record);
        }
        QStringList fieldsAfterClick;
        // Declared after the variables the handlers write to, so it is destroyed before them. Its
        // end drops the connection and any timer still waiting, and no handler can touch a
        // variable that is gone, even when a check returns early.
        QObject context;
        connect(f->list("inpRecElse")->model(), &QAbstractItemModel::rowsInserted, &context, [&] {
            const int rows = f->rowCount("inpRecElse");
            // The signal comes in the middle of the insertion. The zero timer puts the click off
            // until control is back in the event loop, between two turns. The row count is copied
            // because more rows may have come in by the time the timer fires.
            QTimer::singleShot(0, &context, [&, rows] {
                if (rows == 5) {
                    clickLine("inpRecElse", 0);
                    // Read at once, as the next record listed will overwrite the boxes.
                    fieldsAfterClick = f->fieldTexts();
                } else if (rows == 10) {
                    QTest::mouseClick(f->button("Button1"), Qt::LeftButton);
                }
            });
        });
        f->reader->sendRaw(flood);
        QTRY_COMPARE(f->status(), QStringLiteral("disconnected"));
        // The status changes as soon as the click is handled. A further pass through the event
        // loop gives a turn still waiting the chance to list a line, which the count of ten below
        // would then show.
        bool settled = false;
        QTimer::singleShot(0, &context, [&] { settled = true; });
        QTRY_VERIFY(settled);

        const auto fieldsOf = [](const QString& line) {
            const auto texts = dravion::lineFields(line).texts;
            return QStringList(texts.begin(), texts.end());
        };
        QCOMPARE(fieldsAfterClick, fieldsOf(sent.first()));
        QCOMPARE(f->lines("inpRecElse"), sent.first(10));
        QCOMPARE(f->fieldTexts(), fieldsOf(sent.at(9)));
        // With an empty selection value(0) is an invalid index whose row is -1, so this also fails
        // if the selection was lost.
        QCOMPARE(f->list("inpRecElse")->selectionModel()->selectedIndexes().value(0).row(), 0);
        QCOMPARE(f->button("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(f->boxes.size(), 0);
    }

    void clearListsKeepsTheFieldBoxes()
    {
        STEP(connectToReader());
        STEP(receive(bufferedEvent + liveEvent, 2));
        // Taken before the clearing, so the check is that the boxes do not change, whatever they
        // held.
        const QStringList shown = f->fieldTexts();
        QPushButton* clear = f->button("Button2");
        QTest::mouseClick(clear, Qt::LeftButton);
        QCOMPARE(f->lines("listtag"), QStringList{});
        QCOMPARE(f->lines("inpRecElse"), QStringList{});
        QCOMPARE(f->fieldTexts(), shown);

        STEP(receive(bufferedEvent)); // the lists fill again
        QCOMPARE(f->rowCount("listtag"), 1);
    }

    void copySelectedLine_data()
    {
        QTest::addColumn<QString>("listName");
        QTest::addColumn<bool>("byMenu");
        QTest::newRow("upper list, Ctrl+C") << "listtag" << false;
        QTest::newRow("lower list, context menu") << "inpRecElse" << true;
    }

    void copySelectedLine()
    {
        QFETCH(QString, listName);
        QFETCH(bool, byMenu);

        STEP(connectToReader());
        STEP(receive(liveEvent + bufferedEvent + liveEvent, 3));
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // The last row: of the three records one goes to the upper list and two to the lower, so
        // this is row 0 or row 1.
        const int row = f->rowCount(listName) - 1;
        STEP(clickLine(listName, row));
        QAbstractItemView* view = f->list(listName);
        if (byMenu) {
            // With this menu policy Qt builds the context menu from the widget's own actions, so
            // triggering the first one does what choosing it in the menu would, without opening a
            // menu that waits for input.
            const QList<QAction*> actions = view->actions();
            QCOMPARE(view->contextMenuPolicy(), Qt::ActionsContextMenu);
            QCOMPARE(actions.first()->text(), QStringLiteral("Copy"));
            actions.first()->trigger();
        } else {
            view->setFocus();
            QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        }
        // The copied text ends with a newline even for a single line. The clipboard was set to
        // "before" earlier, so text left from the other data row cannot pass for a copy.
        QCOMPARE(QGuiApplication::clipboard()->text(), f->lines(listName).at(row) + u'\n');
    }

    void editBoxesAndListsHaveAccessibleNames()
    {
        const QList<QWidget*> widgets = f->window->findChildren<QWidget*>();
        int named = 0;
        for (QWidget* widget : widgets) {
            if (!qobject_cast<QLineEdit*>(widget) && !qobject_cast<QAbstractItemView*>(widget))
                continue;
            QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->objectName()));
            ++named;
        }
        // The three connection boxes, the seven field boxes, the three boxes of the sent command
        // and the two lists. An exact count also catches a box or list added without being thought
        // of here.
        QCOMPARE(named, 3 + 7 + 3 + 2);
        QCOMPARE(f->list("listtag")->accessibleName(),
                 QStringLiteral("Receive Struct_cmd = 0x0301"));
        // The accessible name is the caption of the label beside the box without its colon.
        QCOMPARE(f->edit("edit_sendlength")->accessibleName(), QStringLiteral("Struct_Length"));
    }

    void bufferCommand_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("cmdText");

        QTest::newRow("get buffer") << "Button3" << true << getBufferHead << "0301";
        QTest::newRow("clear buffer") << "Button4" << true << clearBufferHead << "0302";
        // Without a connection the button still fills the boxes of the command, but nothing goes
        // out and no box is shown.
        QTest::newRow("get buffer, not connected") << "Button3" << false << QByteArray() << "0301";
        QTest::newRow("clear buffer, not connected")
            << "Button4" << false << QByteArray() << "0302";
    }

    void bufferCommand()
    {
        QFETCH(QString, button);
        QFETCH(bool, connected);
        QFETCH(QByteArray, sent);
        QFETCH(QString, cmdText);

        if (connected)
            STEP(connectToReader());
        else
            f->enterAddress(f->reader->serverPort());
        f->button(button)->click();
        QCOMPARE(f->edit("edit_sendinit")->text(), QStringLiteral("00000000"));
        QCOMPARE(f->edit("edit_sendcmd")->text(), cmdText);
        QCOMPARE(f->edit("edit_sendlength")->text(), QStringLiteral("0008"));
        QVERIFY(!f->edit("edit_sendcmd")->isEnabled());
        if (connected) {
            // The bytes travel through the socket and need the event loop, hence the wait; the
            // text boxes above were filled within the click itself.
            QTRY_COMPARE(f->reader->receivedBytes(f->reader->clientIds().first()), sent);
        } else {
            QCOMPARE(f->reader->clientCount(), 0);
            QCOMPARE(f->status(), QStringLiteral("disconnected"));
        }
        QCOMPARE(f->boxes.size(), 0);
    }

    void bufferOfTenThousandRecordsInOneWrite()
    {
        constexpr int count = 10'000;
        sim::Options options;
        options.prefillBuffer = count;
        options.bufferLimit = count;
        // The reader's options are given when the fixture is built, so the one from init() has to
        // go. Without the reset the new fixture would be built while the old one still existed,
        // since the assignment destroys the old one last.
        f.reset();
        f = std::make_unique<QuilletFixture>(options);
        QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
        STEP(connectToReader());
        QCOMPARE(f->reader->world().buffered().size(), count);

        // Both counters start before the command is sent, and after the fixture was replaced, as
        // they are tied to the objects of the current one.
        QSignalSpy reads(&f->connection(), &ReaderConnection::readyRead);
        QSignalSpy insertions(f->list("listtag")->model(), &QAbstractItemModel::rowsInserted);
        f->button("Button3")->click();
        // Ten thousand full records are 250,000 bytes, so the wait gets a minute rather than the
        // default few seconds.
        QTRY_COMPARE_WITH_TIMEOUT(f->rowCount("listtag"), count, 60'000);
        // However the bytes came in, a read adds its lines to a list in one insertion.
        QVERIFY2(insertions.size() <= reads.size(),
                 qPrintable(QStringLiteral("%1 insertions for %2 reads")
                                .arg(insertions.size())
                                .arg(reads.size())));

        QStringList expected;
        // The expected lines are read from the reader's buffer after the fetch, so the test also
        // relies on "get buffer" leaving the records in it.
        for (const TagEventRecord& record : f->reader->world().buffered())
            expected << laidOutLine(record.bytes());
        QCOMPARE(f->lines("listtag"), expected);
        QCOMPARE(f->lines("inpRecElse"), QStringList{});
        // The timestamp starts at column 44: the fields before it take 8 + 4 + 4 + 2 + 16
        // characters and the five gaps 10. The boxes show the last of the records.
        QCOMPARE(f->edit("edit_timestamp")->text(), expected.last().mid(44, 14));
    }

    void readerEventsWhileABoxIsOpenAreHandledAtOnce_data()
    {
        QTest::addColumn<bool>("readerCloses"); // else records arrive
        QTest::newRow("records arrive") << false;
        QTest::newRow("reader closes") << true;
    }
    void readerEventsWhileABoxIsOpenAreHandledAtOnce()
    {
        QFETCH(bool, readerCloses);
        STEP(connectToReader());
        STEP(receive(bufferedEvent));
        STEP(clickLine("listtag", 0));
        const QString bufferedLine = f->lines("listtag").value(0);
        QByteArray secondBuffered = bufferedEvent;
        secondBuffered[24] = '\x09';
        NestedBoxes nested;
        // Runs while the error box is open, inside the click that brought it up. What the reader
        // does here can reach the window only if the connection is served in the box's own event
        // loop.
        nested.whenOpen = [&](const QString&) {
            if (readerCloses) {
                f->reader->closeClients();
            } else {
                for (const QByteArray& record : {liveEvent, secondBuffered, clearBufferHead})
                    f->reader->sendRaw(record);
            }
        };
        // The box is closed once this holds. For records the total is 4: the line listed at the
        // start and the three sent while the box was open. For a closing reader it is the button
        // and the status that change.
        nested.closeWhen = [&] {
            return readerCloses ? f->button("Button1")->text() == u"Connect" &&
                                      f->status() == u"disconnected"
                                : f->rowCount("listtag") + f->rowCount("inpRecElse") == 4;
        };
        // A click with Ctrl on the selected line deselects it: the error box comes up while the
        // connection stands.
        STEP(clickLine("listtag", 0, Qt::ControlModifier));

        QCOMPARE(nested.boxes.size(), 1);
        QCOMPARE(nested.boxes[0].kind, gui::BoxKind::Error);
        // Tells a box closed because the condition came true from one closed for another reason,
        // which would mean the events had been held back.
        QVERIFY2(nested.boxes[0].closedByCondition,
                 "what the reader sent while the box was open waited until it was closed");
        if (readerCloses) {
            // The line received before stays listed after the reader has gone.
            QCOMPARE(f->rowCount("listtag") + f->rowCount("inpRecElse"), 1);
            return;
        }
        QCOMPARE(f->lines("listtag"),
                 (QStringList{bufferedLine,
                              "00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  09"}));
        QCOMPARE(f->lines("inpRecElse"),
                 (QStringList{"00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02",
                              "00000000  0302  0008" + spaces(42)}));
        QCOMPARE(f->fieldTexts().value(1), QStringLiteral("0302"));
        // Nothing is listed a second time once the box is closed.
        STEP(receive(liveEvent));
        // The four lines and the new one. Had the records been handled again after the box closed,
        // the total would be higher.
        QCOMPARE(f->rowCount("listtag") + f->rowCount("inpRecElse"), 5);
    }

    // Nothing of the window changes once it closes: what the reader still sends is not listed.
    void closingTheWindowClosesTheConnectionSilently()
    {
        STEP(connectToReader());
        f->reader->enterTag(0x51);
        // The entered tag gives one line in the lower list, which shows that events do arrive
        // before the window is closed.
        QTRY_COMPARE(f->lower().size(), 1);
        // Closing hides the window, but the fixture still owns it, so its lists and status can be
        // read afterwards.
        f->window->close();
        f->reader->enterTag(0x52);
        // The reader losing its client is the sign that the connection ended. The status still
        // reads "connected!" after that, because the closed window is left as it was.
        QTRY_COMPARE(f->reader->clientCount(), 0);
        QCOMPARE(f->lower().size(), 1);
        QCOMPARE(f->status(), QStringLiteral("connected!"));
        QVERIFY(f->boxes.isEmpty());
    }
};

QTEST_MAIN(TestQuillet)
#include "tst_quillet.moc"
