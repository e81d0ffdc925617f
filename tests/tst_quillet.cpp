// The event tool's window against the in-process simulated reader: what it lists and shows for
// what the reader sends, the line clicks, the lists' clearing and copying, and the buffer
// commands.
#include "gui/dialogs.h"
#include "quillet/eventline.h"
#include "simulator/simulator.h"
#include "tests/quilletwindow.h"

#include <QAbstractItemView>
#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

using namespace dravion;

namespace {

struct Box
{
    gui::BoxKind kind;
    QString text;
    QStringList linesWhenShown; // the lower list's lines when the box came up
};

const QByteArray bufferedEvent =
    QByteArray::fromHex("00000000 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02");
const QByteArray liveEvent =
    QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02");
const QByteArray clearBufferHead = QByteArray::fromHex("00000000 0203 0800");
const QByteArray getBufferHead = QByteArray::fromHex("00000000 0103 0800");
const QByteArray otherCommandEvent =
    QByteArray::fromHex("00000000 2003 1900 00 0100000000000080 01000000000000 07");

// Runs a helper that checks as it goes, and ends the test where the helper failed.
#define STEP(call)                                                                                 \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

QString spaces(int count)
{
    return QString(count, u' ');
}

} // namespace

class TestQuillet : public QObject, protected QuilletWindowAccess
{
    Q_OBJECT

private:
    std::unique_ptr<sim::Simulator> reader;
    QList<Box> boxes;
    gui::BoxPresenter previousPresenter;

    void setFieldTexts(const QString& text)
    {
        for (const char* name : fieldBoxNames)
            control<QLineEdit>(name)->setText(text);
    }

    void startReader(sim::Options options = {})
    {
        options.port = 0;
        reader = std::make_unique<sim::Simulator>(options);
        QVERIFY2(reader->listen(), qPrintable(reader->errorString()));
        control<QLineEdit>("edit_ip")->setText(QStringLiteral("127.0.0.1"));
        control<QLineEdit>("edit_port")->setText(QString::number(reader->serverPort()));
    }

    void connectToReader(sim::Options options = {})
    {
        startReader(options);
        control<QPushButton>("Button1")->click();
        QTRY_COMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Disconnect"));
        QTRY_COMPARE(reader->loggedInCount(), 1);
    }

    // The reader's bytes in one write; waits until the window has listed `lineCount` lines more.
    void receive(const QByteArray& bytes, int lineCount = 1)
    {
        const int before = rowCount("listtag") + rowCount("inpRecElse");
        reader->sendRaw(bytes);
        QTRY_COMPARE(rowCount("listtag") + rowCount("inpRecElse"), before + lineCount);
    }

    void clickLine(const QString& name, int row, Qt::KeyboardModifiers modifiers = {})
    {
        QAbstractItemView* view = list(name);
        const QRect place = view->visualRect(view->model()->index(row, 0));
        QVERIFY(!place.isEmpty());
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, place.center());
    }

private slots:
    void initTestCase()
    {
        previousPresenter =
            gui::setBoxPresenter([this](gui::BoxKind kind, const QString&, const QString& text) {
                boxes << Box{kind, text, window ? lines("inpRecElse") : QStringList{}};
            });
    }
    void cleanupTestCase() { gui::setBoxPresenter(previousPresenter); }

    void init()
    {
        boxes.clear();
        window = std::make_unique<quillet::TForm1>();
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup()
    {
        window.reset();
        reader.reset();
    }

    void windowPlaces()
    {
        QCOMPARE(window->windowTitle(),
                 QStringLiteral("Kestrum Dravion     Sennet receive buffered events DEMO"));
        QCOMPARE(window->size(), QSize(615, 675));
        QCOMPARE(window->pos(), QPoint(251, 153));
        QCOMPARE(control<QStatusBar>("StatusBar1")->geometry(), QRect(0, 656, 615, 19));
        QCOMPARE(control<QLabel>("StatusBar1Panel")->text(), QStringLiteral("disconnected"));
        // Button2 lies over GroupBox2: a click at its place reaches it.
        QCOMPARE(window->centralWidget()->childAt(528 + 37, 352 + 8),
                 control<QPushButton>("Button2"));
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
        setFieldTexts(QStringLiteral("stale"));
        STEP(receive(record));
        QCOMPARE(lines(listName), QStringList{line});
        QCOMPARE(lines(listName == "listtag" ? "inpRecElse" : "listtag"), QStringList{});
        QCOMPARE(fieldTexts(), fields);
    }

    void everyRecordOfOneReadIsListedInOrder()
    {
        STEP(connectToReader());
        QByteArray secondBuffered = bufferedEvent;
        secondBuffered[24] = '\x09';
        STEP(receive(liveEvent + bufferedEvent + clearBufferHead + secondBuffered, 4));

        QCOMPARE(lines("listtag"),
                 (QStringList{"00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02",
                              "00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  09"}));
        QCOMPARE(lines("inpRecElse"),
                 (QStringList{"00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02",
                              "00000000  0302  0008" + spaces(42)}));
        QCOMPARE(fieldTexts(), (QStringList{"00000000", "0301", "0019", "01", "71605F4E3D2C1B0A",
                                            "A7A6A5A4A3A2A1", "09"}));
    }

    void screenedMessageIsNotListed_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");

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
        reader->sendRaw(bytes);
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, gui::BoxKind::Message);
        QCOMPARE(boxes.first().text, message);
        QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(lines("listtag"), QStringList{});
        QCOMPARE(lines("inpRecElse"), QStringList{});
        QCOMPARE(fieldTexts(), QStringList(7, QString()));
    }

    void recordsBeforeARefusalAreListedBeforeItsBox()
    {
        STEP(connectToReader());
        reader->sendRaw(liveEvent + QByteArray("PASS") + bufferedEvent);
        QTRY_COMPARE(boxes.size(), 1);
        const QStringList listed{"00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02"};
        QCOMPARE(boxes.first().linesWhenShown, listed);
        QCOMPARE(lines("inpRecElse"), listed);
        QCOMPARE(lines("listtag"), QStringList{});
        QCOMPARE(fieldTexts().value(1), QStringLiteral("0300"));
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
        setFieldTexts(QStringLiteral("typed"));
        STEP(clickLine(listName, 0));
        QCOMPARE(fieldTexts(), fields);

        // The selected line clicked again shows its fields again.
        setFieldTexts(QStringLiteral("typed again"));
        STEP(clickLine(listName, 0));
        QCOMPARE(fieldTexts(), fields);
        QCOMPARE(boxes.size(), 0);
    }

    void lineChosenWithKeysShowsItsFields()
    {
        STEP(connectToReader());
        STEP(receive(liveEvent + clearBufferHead, 2));
        STEP(clickLine("inpRecElse", 0));
        QCOMPARE(control<QLineEdit>("edit_cmd")->text(), QStringLiteral("0300"));
        QTest::keyClick(list("inpRecElse"), Qt::Key_Down);
        QCOMPARE(control<QLineEdit>("edit_cmd")->text(), QStringLiteral("0302"));
        QCOMPARE(control<QLineEdit>("edit_tag_id")->text(), spaces(16));
    }

    void clickWithNoLineSelectedKeepsTheBoxes()
    {
        STEP(connectToReader());
        STEP(receive(bufferedEvent));
        STEP(clickLine("listtag", 0));
        setFieldTexts(QStringLiteral("kept"));
        // A click with Ctrl on the selected line deselects it: the click finds no line.
        STEP(clickLine("listtag", 0, Qt::ControlModifier));
        QVERIFY(list("listtag")->selectionModel()->selectedIndexes().isEmpty());
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes.first().kind, gui::BoxKind::Error);
        QVERIFY2(boxes.first().text.contains(QStringLiteral("No line is selected")),
                 qPrintable(boxes.first().text));
        QCOMPARE(fieldTexts(), QStringList(7, QStringLiteral("kept")));
    }

    void appendingNeitherSelectsNorScrolls()
    {
        STEP(connectToReader());
        STEP(receive(liveEvent));
        STEP(clickLine("inpRecElse", 0));
        QByteArray many;
        for (int i = 0; i < 50; ++i)
            many += clearBufferHead;
        STEP(receive(many, 50));
        const QModelIndexList selected = list("inpRecElse")->selectionModel()->selectedIndexes();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().row(), 0);
        QCOMPARE(list("inpRecElse")->verticalScrollBar()->value(), 0);
        QCOMPARE(list("inpRecElse")->sizeHintForRow(0), 16);
        QVERIFY(list("listtag")->selectionModel()->selectedIndexes().isEmpty());
    }

    // A flood taken in turns (a record a turn here): a click on a line and the Disconnect button
    // are handled between two turns. The clicked line's fields show until the next record is
    // listed, the selection stays on it, and after the Disconnect nothing more is listed.
    void clickAndDisconnectDuringAFlood()
    {
        STEP(connectToReader());
        control<ReaderConnection>("ClientSocket1")
            ->setReadSlices(TagEventRecord::length, std::chrono::nanoseconds(0));
        QByteArray flood;
        QStringList sent;
        for (int i = 0; i < 40; ++i) {
            QByteArray record = liveEvent;
            record[24] = char(i);
            flood += record;
            TagEventRecord decoded;
            decoded.receive(record);
            sent << quillet::eventLine(decoded);
        }
        QStringList fieldsAfterClick;
        QObject context;
        connect(list("inpRecElse")->model(), &QAbstractItemModel::rowsInserted, &context, [&] {
            const int rows = rowCount("inpRecElse");
            QTimer::singleShot(0, &context, [&, rows] {
                if (rows == 5) {
                    clickLine("inpRecElse", 0);
                    fieldsAfterClick = fieldTexts();
                } else if (rows == 10) {
                    QTest::mouseClick(control<QPushButton>("Button1"), Qt::LeftButton);
                }
            });
        });
        reader->sendRaw(flood);
        QTRY_COMPARE(control<QLabel>("StatusBar1Panel")->text(), QStringLiteral("disconnected"));
        bool settled = false;
        QTimer::singleShot(0, &context, [&] { settled = true; });
        QTRY_VERIFY(settled);

        const auto fieldsOf = [](const QString& line) {
            const auto texts = quillet::lineFields(line).texts;
            return QStringList(texts.begin(), texts.end());
        };
        QCOMPARE(fieldsAfterClick, fieldsOf(sent.first()));
        QCOMPARE(lines("inpRecElse"), sent.first(10));
        QCOMPARE(fieldTexts(), fieldsOf(sent.at(9)));
        QCOMPARE(list("inpRecElse")->selectionModel()->selectedIndexes().value(0).row(), 0);
        QCOMPARE(control<QPushButton>("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(boxes.size(), 0);
    }

    void clearListsKeepsTheFieldBoxes()
    {
        STEP(connectToReader());
        STEP(receive(bufferedEvent + liveEvent, 2));
        const QStringList shown = fieldTexts();
        QPushButton* clear = control<QPushButton>("Button2");
        QTest::mouseClick(clear, Qt::LeftButton);
        QCOMPARE(lines("listtag"), QStringList{});
        QCOMPARE(lines("inpRecElse"), QStringList{});
        QCOMPARE(fieldTexts(), shown);

        STEP(receive(bufferedEvent)); // the lists fill again
        QCOMPARE(rowCount("listtag"), 1);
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
        const int row = rowCount(listName) - 1;
        STEP(clickLine(listName, row));
        QAbstractItemView* view = list(listName);
        if (byMenu) {
            const QList<QAction*> actions = view->actions();
            QCOMPARE(view->contextMenuPolicy(), Qt::ActionsContextMenu);
            QCOMPARE(actions.size(), 1);
            QCOMPARE(actions.first()->text(), QStringLiteral("Copy"));
            actions.first()->trigger();
        } else {
            view->setFocus();
            QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
        }
        QCOMPARE(QGuiApplication::clipboard()->text(), lines(listName).at(row));
    }

    void editBoxesAndListsHaveAccessibleNames()
    {
        const QList<QWidget*> widgets = window->findChildren<QWidget*>();
        int named = 0;
        for (QWidget* widget : widgets) {
            if (!qobject_cast<QLineEdit*>(widget) && !qobject_cast<QAbstractItemView*>(widget))
                continue;
            QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->objectName()));
            ++named;
        }
        QCOMPARE(named, 3 + 7 + 3 + 2);
        QCOMPARE(list("listtag")->accessibleName(), QStringLiteral("Receive Struct_cmd = 0x0301"));
        QCOMPARE(control<QLineEdit>("edit_sendlength")->accessibleName(),
                 QStringLiteral("Struct_Length"));
    }

    void bufferCommand_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QByteArray>("sent");
        QTest::addColumn<QString>("cmdText");

        QTest::newRow("get buffer") << "Button3" << true << getBufferHead << "0301";
        QTest::newRow("clear buffer") << "Button4" << true << clearBufferHead << "0302";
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
            STEP(startReader());
        control<QPushButton>(qPrintable(button))->click();
        QCOMPARE(control<QLineEdit>("edit_sendinit")->text(), QStringLiteral("00000000"));
        QCOMPARE(control<QLineEdit>("edit_sendcmd")->text(), cmdText);
        QCOMPARE(control<QLineEdit>("edit_sendlength")->text(), QStringLiteral("0008"));
        QVERIFY(!control<QLineEdit>("edit_sendcmd")->isEnabled());
        if (connected) {
            QTRY_COMPARE(reader->receivedBytes(reader->clientIds().first()), sent);
        } else {
            QCOMPARE(reader->clientCount(), 0);
            QCOMPARE(control<QLabel>("StatusBar1Panel")->text(), QStringLiteral("disconnected"));
        }
        QCOMPARE(boxes.size(), 0);
    }

    void bufferOfTenThousandRecordsInOneWrite()
    {
        constexpr int count = 10'000;
        sim::Options options;
        options.prefillBuffer = count;
        options.bufferLimit = count;
        STEP(connectToReader(options));
        QCOMPARE(reader->world().buffered().size(), count);

        QSignalSpy reads(control<ReaderConnection>("ClientSocket1"), &ReaderConnection::readyRead);
        QSignalSpy insertions(list("listtag")->model(), &QAbstractItemModel::rowsInserted);
        control<QPushButton>("Button3")->click();
        QTRY_COMPARE_WITH_TIMEOUT(rowCount("listtag"), count, 60'000);
        // However the bytes came in, a read adds its lines to a list in one insertion.
        QVERIFY2(insertions.size() <= reads.size(),
                 qPrintable(QStringLiteral("%1 insertions for %2 reads")
                                .arg(insertions.size())
                                .arg(reads.size())));

        QStringList expected;
        for (const TagEventRecord& record : reader->world().buffered())
            expected << quillet::eventLine(record);
        QCOMPARE(lines("listtag"), expected);
        QCOMPARE(lines("inpRecElse"), QStringList{});
        QCOMPARE(control<QLineEdit>("edit_timestamp")->text(), expected.last().mid(44, 14));
    }
};

QTEST_MAIN(TestQuillet)
#include "tst_quillet.moc"
