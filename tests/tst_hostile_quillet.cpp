// The event tool against a reader that may send anything: records cut at every byte or all in
// one write, lengths that never complete, a refusal of four bytes, random bytes, resets and
// closes in the middle of a record, silence, a byte every few milliseconds and a flood of
// events. Every case checks what the window shows afterwards and that it connects and works
// again.
#include "protocol/eventline.h"
#include "protocol/valuetexts.h"
#include "tests/hostilesuite.h"
#include "tests/support/quilletfixture.h"

#include <QAbstractItemView>
#include <QLineEdit>

using namespace dravion;
using namespace dravion::support;
using namespace hostile;

namespace {

constexpr quint64 tagX = 0x0000000000000AAA;
constexpr quint64 tagY = 0x0000000000000BBB;

QString lineOf(QByteArrayView bytes)
{
    TagEventRecord record;
    record.receive(bytes);
    return dravion::eventLine(record);
}

// The lines the tool lists for records: buffered events (command 0x0301) in the upper list,
// everything else in the lower one.
struct Lines
{
    void take(QByteArrayView bytes)
    {
        (structCmdOf(bytes) == CMD_GET_BUFFER ? upper : lower) << lineOf(bytes);
    }
    QStringList upper;
    QStringList lower;
};

// The event tool's fixture with what the hostile cases read of it.
class HostileQuillet : public QuilletFixture
{
public:
    using QuilletFixture::QuilletFixture;

    // What the user sees.
    QStringList seen() const
    {
        return {QStringLiteral("upper: ") + upper().join(u'|'),
                QStringLiteral("lower: ") + lower().join(u'|'),
                QStringLiteral("fields: ") + fieldTexts().join(u'|'),
                QStringLiteral("status: ") + status(),
                QStringLiteral("button: ") + button("Button1")->text(),
                QStringLiteral("boxes: ") + boxes.texts().join(u'|')};
    }

    void noteBeforeReconnect()
    {
        upperRows = rowCount("listtag");
        lowerRows = rowCount("inpRecElse");
    }

    // The event is listed after what was listed before, and its fields are shown.
    void checkFreshEvent(quint64 tag)
    {
        const QString expected = lineOf(liveEvent(1, tag));
        QTRY_COMPARE(rowCount("inpRecElse"), lowerRows + 1);
        QCOMPARE(line("inpRecElse", lowerRows), expected);
        QCOMPARE(rowCount("listtag"), upperRows);
        QCOMPARE(fieldTexts().join(QStringLiteral("  ")), expected);
    }

private:
    int upperRows = 0;
    int lowerRows = 0;
};

} // namespace

class TestHostileQuillet : public QObject, protected Cases<HostileQuillet>
{
    Q_OBJECT

private:
    // Both lists and the field boxes empty, as every cut of a stream starts.
    void startOver()
    {
        f->button("Button2")->click();
        f->setFieldTexts(QString());
    }

private slots:
    void cleanup() { f.reset(); }

    void recordsCutAtEveryByte_data()
    {
        QTest::addColumn<QByteArrayList>("records");
        QTest::newRow("live event") << QByteArrayList{liveEvent(1, tagX)};
        QTest::newRow("buffered event") << QByteArrayList{bufferedEvent(0, tagX)};
        QTest::newRow("8-byte head") << QByteArrayList{record(CMD_CLEAR_BUFFER, 8)};
        QTest::newRow("records of a session back to back")
            << QByteArrayList{liveEvent(1, tagX),         bufferedEvent(1, tagY),
                              record(CMD_GET_BUFFER, 8),  tagEvent(CMD_READFLASH, 0, tagX),
                              record(0x0399, 40, '\x11'), liveEvent(0, tagX)};
    }
    void recordsCutAtEveryByte()
    {
        QFETCH(QByteArrayList, records);
        STEP(connectToReader());
        STEP(cutAtEveryByte(records, [this] { startOver(); }));
    }

    void wholeSessionInOneWrite()
    {
        STEP(connectToReader(deliveredAs(sim::Delivery::Merged)));
        QSignalSpy writes(f->reader.get(), &sim::Simulator::wrote);
        Lines expected;
        for (quint64 tag = 1; tag <= 200; ++tag) {
            QVERIFY(f->reader->enterTag(tag));
            expected.take(liveEvent(1, tag));
            f->reader->sendEvent(CMD_GET_BUFFER, 1, tag);
            expected.take(bufferedEvent(1, tag));
            if (tag % 10 == 0) {
                f->reader->sendRaw(record(CMD_CLEAR_BUFFER, 8) + record(0x0399, quint16(tag)));
                expected.take(record(CMD_CLEAR_BUFFER, 8));
                expected.take(record(0x0399, quint16(tag)));
            }
        }
        QTRY_COMPARE(f->rowCount("inpRecElse"), expected.lower.size());
        QCOMPARE(writes.size(), 1);
        QCOMPARE(f->upper(), expected.upper);
        QCOMPARE(f->lower(), expected.lower);
        QCOMPARE(f->fieldTexts().value(2), QStringLiteral("00C8")); // the last record's length
        STEP(worksAgain());
    }

    void lengthBelowTheHeadCountsAsTheHeadAlone()
    {
        STEP(takeLengthsBelowTheHead(
            [](quint16 length) {
                return QStringList{QStringLiteral("00000000  0302  ") + hexText(length, 4) +
                                       QString(42, u' '),
                                   lineOf(liveEvent(1, 100 + length))};
            },
            [this] { return f->lower(); }));
    }

    void recordThatNeverCompletesKeepsTheToolWaiting_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        for (int count = 1; count < 8; ++count)
            QTest::addRow("%d bytes of a head", count) << liveEvent(1, tagX).first(count);
        QTest::newRow("length 65535, the head alone") << record(CMD_TAG_EVENT, 0xFFFF).first(8);
        QTest::newRow("length 65535, all but the last byte")
            << record(CMD_TAG_EVENT, 0xFFFF).chopped(1);
        QTest::newRow("live event but its last byte") << liveEvent(1, tagX).chopped(1);
        QTest::newRow("buffered event but its last byte") << bufferedEvent(1, tagX).chopped(1);
    }
    void recordThatNeverCompletesKeepsTheToolWaiting()
    {
        QFETCH(QByteArray, bytes);
        STEP(connectToReader());
        STEP(keepsWaitingAfter(bytes));
    }

    void longestRecord_data() { addLongestRecordRows(); }
    // A record of 65535 bytes is one line, and the record after it another.
    void longestRecord()
    {
        STEP(sendLongestRecord(record(CMD_GET_BUFFER, 0xFFFF), liveEvent(1, tagY)));
        QTRY_COMPARE(f->lower(), QStringList{lineOf(liveEvent(1, tagY))});
        QCOMPARE(f->upper(),
                 QStringList{QStringLiteral("00000000  0301  FFFF") + QString(42, u' ')});
        STEP(worksAgain());
    }

    void fourBytesOfStructInitEndTheConnection_data()
    {
        QTest::addColumn<QByteArrayList>("reads");
        QTest::addColumn<QStringList>("listed"); // in the lower list
        QTest::addColumn<QString>("message");
        const QString x = lineOf(liveEvent(1, tagX));
        const QString refused = QStringLiteral("Password wrong!");
        QTest::newRow("refusal alone") << QByteArrayList{"PASS"} << QStringList{} << refused;
        QTest::newRow("refusal after a live event, in one read")
            << QByteArrayList{liveEvent(1, tagX) + "PASS"} << QStringList{x} << refused;
        QTest::newRow("refusal, a live event after it is dropped")
            << QByteArrayList{"PASS" + liveEvent(1, tagX)} << QStringList{} << refused;
        for (int cut = 1; cut < 4; ++cut)
            QTest::addRow("refusal cut after %d bytes", cut)
                << QByteArrayList{QByteArray("PASS").first(cut), QByteArray("PASS").sliced(cut)}
                << QStringList{} << refused;
        QTest::newRow("reader error, cut after 2 bytes")
            << QByteArrayList{QByteArray::fromHex("0100"), QByteArray::fromHex("0000")}
            << QStringList{} << QStringLiteral("Dravion reports error!");
    }
    void fourBytesOfStructInitEndTheConnection()
    {
        QFETCH(QByteArrayList, reads);
        QFETCH(QStringList, listed);
        QFETCH(QString, message);
        STEP(connectToReader());
        STEP(readsEndTheConnectionWithTheBox(reads, message));
        // What came before the refusal is listed before its box.
        QCOMPARE(f->boxes[0].linesWhenShown, listed);
        QCOMPARE(f->lower(), listed);
        QCOMPARE(f->upper(), QStringList{});
        STEP(worksAgain());
    }

    void randomStream_data() { addRandomStreamRows(); }
    // A MiB of random bytes ends in a box at worst; a MiB of random records with a zero
    // Struct_init is listed record by record, none lost or listed twice.
    void randomStream()
    {
        STEP(takeRandomStream<Lines>([this](const Lines& expected) {
            QCOMPARE(f->upper(), expected.upper);
            QCOMPARE(f->lower(), expected.lower + QStringList{lineOf(QuilletFixture::marker)});
        }));
    }

    void readerEndsTheConnectionMidRecord_data() { addMidRecordRows(); }
    // The record before the cut one is listed, the cut one is not.
    void readerEndsTheConnectionMidRecord()
    {
        if (resetUnseenUnderWine())
            QSKIP(dravion::support::wineMissesResets);
        STEP(endMidRecord(liveEvent(1, tagX), bufferedEvent(1, tagY)));
        QCOMPARE(f->lower(), QStringList{lineOf(liveEvent(1, tagX))});
        QCOMPARE(f->upper(), QStringList{});
        QVERIFY(f->boxes.isEmpty());
        STEP(worksAgain());
    }

    void readerThatNeverSpeaks()
    {
        sim::Options options = readerOptions();
        options.faults.silent = true;
        options.prefillBuffer = 10;
        STEP(connectToReader(options));
        QSignalSpy writes(f->reader.get(), &sim::Simulator::wrote);
        f->button("Button3")->click(); // get buffer
        f->button("Button4")->click(); // clear buffer
        // The reader took both commands and answered neither.
        QTRY_COMPARE(f->received().size(), 2);
        STEP(hearsNothing(writes, tagX, QStringLiteral("connected!")));
        QCOMPARE(f->upper(), QStringList{});
        QCOMPARE(f->lower(), QStringList{});
        QCOMPARE(f->edit("edit_sendcmd")->text(), QStringLiteral("0302"));
        STEP(disconnectWhileWaiting());
        STEP(worksAgain());
    }

    void oneByteEveryFewMilliseconds()
    {
        STEP(connectToReader());
        deliverOneByteAtATime();
        QSignalSpy reads(&connection(), &ReaderConnection::readyRead);
        const QByteArrayList records{liveEvent(1, tagX), record(CMD_CLEAR_BUFFER, 8),
                                     bufferedEvent(0, tagX)};
        for (const QByteArray& r : records)
            f->reader->sendRaw(r);
        Lines expected;
        for (const QByteArray& r : records)
            expected.take(r);
        QTRY_COMPARE(f->upper(), expected.upper);
        QCOMPARE(f->lower(), expected.lower);
        QCOMPARE(f->fieldTexts().join(QStringLiteral("  ")), expected.upper.last());
        // The three records came in many reads.
        STEP(cameInManyReads(reads));
        STEP(worksAgain());
    }

    // Every live event is listed, in order, once.
    void floodOfLiveEvents()
    {
        STEP(connectToReader(deliveredAs(sim::Delivery::Merged)));
        QSignalSpy insertions(f->list("inpRecElse")->model(), &QAbstractItemModel::rowsInserted);
        constexpr quint64 first = 0x0100000000000000;
        for (int i = 0; i < floodEvents; ++i)
            f->reader->sendEvent(CMD_TAG_EVENT, 1, first + quint64(i));
        QTRY_COMPARE_WITH_TIMEOUT(f->rowCount("inpRecElse"), floodEvents, longWait);

        int inserted = 0;
        for (const QList<QVariant>& insertion : std::as_const(insertions))
            inserted += insertion.at(2).toInt() - insertion.at(1).toInt() + 1;
        QCOMPARE(inserted, floodEvents);
        const QAbstractItemModel* model = f->list("inpRecElse")->model();
        const auto place = dravion::eventLinePlaces[4];
        for (int row = 0; row < floodEvents; ++row) {
            const QString tag =
                model->index(row, 0).data().toString().mid(place.start, place.width);
            if (tag != tagText(first + quint64(row)))
                QFAIL(qPrintable(QStringLiteral("line %1 shows tag %2").arg(row).arg(tag)));
        }
        QCOMPARE(f->rowCount("listtag"), 0);
        QCOMPARE(f->edit("edit_tag_id")->text(), tagText(first + quint64(floodEvents) - 1));
        QVERIFY(f->boxes.isEmpty());
        STEP(worksAgain());
    }
};

QTEST_MAIN(TestHostileQuillet)
#include "tst_hostile_quillet.moc"
