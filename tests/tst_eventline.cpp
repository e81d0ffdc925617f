// The event tool's line of a record, the fields read back from a line, and the list model that
// keeps the records and makes their lines.
#include "protocol/eventline.h"
#include "quillet/eventlistmodel.h"

#include <QSignalSpy>
#include <QTest>

using namespace dravion;
using namespace quillet;

namespace {

// As a string list, a failed comparison names the first index that differs.
QStringList textsOf(const EventFields& fields)
{
    return {fields.texts.begin(), fields.texts.end()};
}

QString spaces(int count)
{
    return QString(count, u' ');
}

dravion::TagEventRecord recordOf(const QByteArray& bytes)
{
    dravion::TagEventRecord record;
    record.receive(bytes);
    return record;
}

// A buffered event record whose timestamp counts the rows, so that every line differs.
QByteArray numberedEvent(quint64 n)
{
    // The command, action, tag and last value are the ones written out in `numberedLine`. Change
    // one here and the text there has to change with it.
    return dravion::TagEventRecord::make(dravion::CMD_GET_BUFFER, 1, 0x71605F4E3D2C1B0A, n, 2)
        .bytes();
}

// Its line, written out: the timestamp's seven bytes as fourteen hex digits.
QString numberedLine(quint64 n)
{
    // Row 1003 is 3EB in hex and gives 000000000003EB. Padding to fourteen digits keeps each line
    // at the same length.
    return QStringLiteral("00000000  0301  0019  01  71605F4E3D2C1B0A  %1  02")
        .arg(QString::number(n, 16).toUpper().rightJustified(14, u'0'));
}

} // namespace

// The first test needs no model: it goes from record to line, from record to fields and from line
// to fields. The others drive the model through append and commit, and compare its rows with lines
// written out by `numberedLine`.
class TestEventLine : public QObject
{
    Q_OBJECT

private slots:
    void lineAndFieldsOfRecord_data();
    void lineAndFieldsOfRecord();

    void modelShowsAppendedRecordsInOneInsertion();
    void modelRowsPastOneBlock();
    void modelClear();
};

void TestEventLine::lineAndFieldsOfRecord_data()
{
    QTest::addColumn<QByteArray>("record");
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("fields");
    // What ShowLineFields reads back from the line.
    QTest::addColumn<QStringList>("lineFields");

    // Every place in a full line is filled, so the fields of the record and those read back from
    // its line are the same list. They differ only for the head-only rows further down.
    const QStringList buffered{"00000000",         "0301",           "0019", "01",
                               "71605F4E3D2C1B0A", "A7A6A5A4A3A2A1", "02"};
    QTest::newRow("buffered event")
        << QByteArray::fromHex("00000000 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02")
        << QStringLiteral("00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02")
        << buffered << buffered;

    const QStringList live{"00000000",         "0300",           "0019", "01",
                           "71605F4E3D2C1B0A", "A7A6A5A4A3A2A1", "02"};
    QTest::newRow("live event")
        << QByteArray::fromHex("00000000 0003 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02")
        << QStringLiteral("00000000  0300  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02") << live
        << live;

    // The length 0019 decides that all fields are decoded, not the command. The tag has its set
    // bits in the first and last byte, so a wrong byte order would show.
    const QStringList other{"00000000",         "0320",           "0019", "FF",
                            "8000000000000001", "00000000000000", "00"};
    QTest::newRow("25 bytes, another command, decoded in full")
        << QByteArray::fromHex("00000000 2003 1900 FF 0100000000000080 00000000000000 00")
        << QStringLiteral("00000000  0320  0019  FF  8000000000000001  00000000000000  00") << other
        << other;

    // Fields read back from a line are not trimmed, so a missing one comes back as blanks of its
    // own width. The widths 2, 16, 14 and 2 with three gaps of two make 40, and the gap after the
    // head makes 42.
    const QStringList headSpaces{spaces(2), spaces(16), spaces(14), spaces(2)};
    QTest::newRow("8 bytes, clear buffer")
        << QByteArray::fromHex("00000000 0203 0800")
        << QStringLiteral("00000000  0302  0008") + spaces(2 + 40)
        << QStringList{"00000000", "0302", "0008", "", "", "", ""}
        << QStringList{"00000000", "0302", "0008"} + headSpaces;
    QTest::newRow("8 bytes, get buffer") << QByteArray::fromHex("00000000 0103 0800")
                                         << QStringLiteral("00000000  0301  0008") + spaces(2 + 40)
                                         << QStringList{"00000000", "0301", "0008", "", "", "", ""}
                                         << QStringList{"00000000", "0301", "0008"} + headSpaces;
    // Length 001E is 30, and 30 bytes are given: a whole event and five more. Still only the head
    // is decoded.
    QTest::newRow("longer than an event record: its head only")
        << QByteArray::fromHex(
               "00000000 0003 1E00 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02 0102030405")
        << QStringLiteral("00000000  0300  001E") + spaces(2 + 40)
        << QStringList{"00000000", "0300", "001E", "", "", "", ""}
        << QStringList{"00000000", "0300", "001E"} + headSpaces;
    // A length of 3 is less than the 8 bytes of the head, yet the head is shown just as it was
    // received.
    QTest::newRow("length below the head's own")
        << QByteArray::fromHex("00000000 AB00 0300")
        << QStringLiteral("00000000  00AB  0003") + spaces(2 + 40)
        << QStringList{"00000000", "00AB", "0003", "", "", "", ""}
        << QStringList{"00000000", "00AB", "0003"} + headSpaces;
}

void TestEventLine::lineAndFieldsOfRecord()
{
    QFETCH(QByteArray, record);
    QFETCH(QString, line);
    QFETCH(QStringList, fields);
    QFETCH(QStringList, lineFields);

    const dravion::TagEventRecord received = recordOf(record);
    // This checks the expected line itself, so a miscounted run of spaces in the table is reported
    // as a length.
    QCOMPARE(line.size(), 62);
    QCOMPARE(eventLine(received), line);
    QCOMPARE(textsOf(eventFields(received)), fields);
    // The local variable `lineFields` hides the function of that name, hence the qualified call.
    QCOMPARE(textsOf(dravion::lineFields(line)), lineFields);
}

void TestEventLine::modelShowsAppendedRecordsInOneInsertion()
{
    EventListModel model;
    // Created before the first append, so an insertion made before the commit would be counted
    // too.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    const QByteArray head = QByteArray::fromHex("00000000 0203 0800");

    model.append(numberedEvent(1));
    model.append(head);
    model.append(numberedEvent(3) + QByteArray::fromHex("EEEE")); // 2 bytes past the record
    QCOMPARE(model.rowCount(), 0);                                // not shown before the commit

    model.commit();
    QCOMPARE(inserted.size(), 1);
    // The signal carries the parent, the first row and the last row, so places 1 and 2 hold the
    // range: rows 0 to 2 for three records in one insertion.
    QCOMPARE(inserted.first().at(1).toInt(), 0);
    QCOMPARE(inserted.first().at(2).toInt(), 2);
    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.data(model.index(0)).toString(), numberedLine(1));
    QCOMPARE(model.data(model.index(1)).toString(),
             QStringLiteral("00000000  0302  0008") + spaces(42));
    // The two extra bytes leave no trace in the line.
    QCOMPARE(model.data(model.index(2)).toString(), numberedLine(3));

    model.commit();
    QCOMPARE(inserted.size(), 1); // nothing new, no insertion

    model.append(numberedEvent(4));
    model.commit();
    QCOMPARE(inserted.size(), 2);
    // The second insertion begins after the three rows already shown and covers row 3 alone.
    QCOMPARE(inserted.last().at(1).toInt(), 3);
    QCOMPARE(inserted.last().at(2).toInt(), 3);
}

void TestEventLine::modelRowsPastOneBlock()
{
    // Enough rows to fill several of the model's blocks, the last one partly: the first block
    // is made at once, the later ones ahead of need. Then the same after a clear.
    constexpr int block = EventListModel::rowsPerBlock;
    // Three full blocks and 17 rows of a fourth.
    constexpr int rows = 3 * block + 17;
    EventListModel model;
    // The second round counts from 1000, so a line kept from before the clear would show: row 0
    // must now read 1000 and not 0.
    for (quint64 offset : {0, 1000}) {
        model.clear();
        for (int i = 0; i < rows; ++i)
            model.append(numberedEvent(offset + quint64(i)));
        model.commit();
        QCOMPARE(model.rowCount(), rows);
        // The first and last row of blocks, where a wrong block or a wrong place within it would
        // show, then both ends of the partly filled one.
        for (int row : {0, block - 1, block, 2 * block - 1, 2 * block, 3 * block, rows - 1})
            QCOMPARE(model.lineAt(row), numberedLine(offset + quint64(row)));
    }
}

void TestEventLine::modelClear()
{
    EventListModel model;
    model.append(numberedEvent(1));
    model.commit();
    QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
    model.clear();
    // Clearing is told to views as one reset, not as a removal of rows.
    QCOMPARE(reset.size(), 1);
    QCOMPARE(model.rowCount(), 0);

    // Numbering starts again at row 0 after a clear, and the new record's line replaces the old
    // one there.
    model.append(numberedEvent(2));
    model.commit();
    QCOMPARE(model.rowCount(), 1);
    QCOMPARE(model.lineAt(0), numberedLine(2));
}

// No application object is created, so a test added here cannot use widgets or fonts.
QTEST_APPLESS_MAIN(TestEventLine)
#include "tst_eventline.moc"
