// The event tool against a reader that may send anything: records cut at every byte or all in
// one write, lengths that never complete, a refusal of four bytes, random bytes, resets and
// closes in the middle of a record, silence, a byte every few milliseconds and a flood of
// events. Every case checks what the window shows afterwards and that it connects and works
// again.
#include "gui/dialogs.h"
#include "protocol/valuetexts.h"
#include "quillet/eventline.h"
#include "tests/hostilecases.h"
#include "tests/quilletwindow.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace dravion;
using namespace hostile;

namespace {

constexpr quint64 tagX = 0x0000000000000AAA;
constexpr quint64 tagY = 0x0000000000000BBB;
constexpr quint64 freshTag = 0xF7E5000000000001; // the live event after a reconnect

// Shows that everything sent before it has been listed.
const QByteArray marker = record(0x0399, 8);

QString lineOf(QByteArrayView bytes)
{
    TagEventRecord record;
    record.receive(bytes);
    return quillet::eventLine(record);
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

struct Box
{
    gui::BoxKind kind;
    QString text;
    QString statusWhenShown;
    QStringList lowerWhenShown;
};

} // namespace

class TestHostileQuillet : public QObject, protected QuilletWindowAccess
{
    Q_OBJECT

private:
    std::unique_ptr<sim::Simulator> reader;
    QList<Box> boxes;
    gui::BoxPresenter previousPresenter;

    QString status() const { return control<QLabel>("StatusBar1Panel")->text(); }
    QString caption() const { return control<QPushButton>("Button1")->text(); }
    ReaderConnection& connection() const { return connectionOf(window.get()); }

    QStringList upper() const { return lines("listtag"); }
    QStringList lower() const { return lines("inpRecElse"); }
    QString lastLine(const char* name) const
    {
        const QAbstractItemModel* model = list(name)->model();
        return model->index(model->rowCount() - 1, 0).data().toString();
    }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const Box& box : boxes)
            texts << box.text;
        return texts;
    }

    // What the user sees.
    QStringList seen() const
    {
        return {QStringLiteral("upper: ") + upper().join(u'|'),
                QStringLiteral("lower: ") + lower().join(u'|'),
                QStringLiteral("fields: ") + fieldTexts().join(u'|'),
                QStringLiteral("status: ") + status(),
                QStringLiteral("button: ") + caption(),
                QStringLiteral("boxes: ") + boxTexts().join(u'|')};
    }

    void clickConnect()
    {
        control<QLineEdit>("edit_ip")->setText(QStringLiteral("127.0.0.1"));
        control<QLineEdit>("edit_port")->setText(QString::number(reader->serverPort()));
        control<QPushButton>("Button1")->click();
        QTRY_COMPARE(caption(), QStringLiteral("Disconnect"));
        QCOMPARE(status(), QStringLiteral("connected!"));
        QTRY_COMPARE(reader->clientCount(), 1);
    }

    void connectToReader(sim::Options options = readerOptions())
    {
        options.port = 0;
        reader = std::make_unique<sim::Simulator>(options);
        QVERIFY2(reader->listen(), qPrintable(reader->errorString()));
        clickConnect();
    }

    // Everything sent so far has been listed: the marker shows last in the lower list. It is
    // taken out again.
    void sync(int timeout = 5000)
    {
        reader->sendRaw(marker);
        const QString markerLine = lineOf(marker);
        QTRY_VERIFY_WITH_TIMEOUT(lastLine("inpRecElse") == markerLine, timeout);
    }

    // Disconnects if the tool still is connected, connects again and sends a live event: the
    // tool lists it after what it listed before, and shows its fields.
    void worksAgain()
    {
        reader->setFaults({});
        if (caption() == u"Disconnect") {
            control<QPushButton>("Button1")->click();
            QCOMPARE(caption(), QStringLiteral("Connect"));
            QCOMPARE(status(), QStringLiteral("disconnected"));
        }
        QTRY_COMPARE(reader->clientCount(), 0);
        boxes.clear();
        const int upperRows = rowCount("listtag");
        const int lowerRows = rowCount("inpRecElse");
        clickConnect();
        reader->sendEvent(CMD_TAG_EVENT, 1, freshTag);
        const QString line = lineOf(liveEvent(1, freshTag));
        QTRY_COMPARE(rowCount("inpRecElse"), lowerRows + 1);
        QCOMPARE(lastLine("inpRecElse"), line);
        QCOMPARE(rowCount("listtag"), upperRows);
        QCOMPARE(fieldTexts().join(QStringLiteral("  ")), line);
        QVERIFY(boxes.isEmpty());
    }

    // Both lists and the field boxes empty, as every cut of a stream starts.
    void startOver()
    {
        control<QPushButton>("Button2")->click();
        for (const char* name : fieldBoxNames)
            control<QLineEdit>(name)->clear();
    }

private slots:
    void initTestCase()
    {
        previousPresenter =
            gui::setBoxPresenter([this](gui::BoxKind kind, const QString&, const QString& text) {
                boxes << Box{kind, text, status(), lower()};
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
    // Cut anywhere into two reads, a stream shows what it shows in one read; after the first
    // read the tool shows exactly the records that had arrived whole.
    void recordsCutAtEveryByte()
    {
        QFETCH(QByteArrayList, records);
        HOSTILE_STEP(connectToReader());

        // Each record read on its own, before the next one goes out.
        startOver();
        QList<QStringList> expected{seen()};
        for (const QByteArray& r : std::as_const(records)) {
            QVERIFY(sendAndWaitForRead(*reader, connection(), r));
            expected << seen();
        }

        const QByteArray stream = joined(records);
        for (qsizetype cut = 0; cut < stream.size(); ++cut) {
            startOver();
            QVERIFY2(seen() == expected.first(),
                     qPrintable(describeMismatch(cut, seen(), expected.first())));
            if (cut > 0) {
                QVERIFY(sendAndWaitForRead(*reader, connection(), stream.first(cut)));
                const QStringList& part = expected[wholeWithin(records, cut)];
                QTRY_VERIFY2(seen() == part, qPrintable(describeMismatch(cut, seen(), part)));
            }
            reader->sendRaw(stream.sliced(cut));
            QTRY_VERIFY2(seen() == expected.last(),
                         qPrintable(describeMismatch(cut, seen(), expected.last())));
        }
        HOSTILE_STEP(worksAgain());
    }

    void wholeSessionInOneWrite()
    {
        sim::Options options = readerOptions();
        options.faults.delivery = sim::Delivery::Merged;
        HOSTILE_STEP(connectToReader(options));
        QSignalSpy writes(reader.get(), &sim::Simulator::wrote);
        Lines expected;
        for (quint64 tag = 1; tag <= 200; ++tag) {
            QVERIFY(reader->enterTag(tag));
            expected.take(liveEvent(1, tag));
            reader->sendEvent(CMD_GET_BUFFER, 1, tag);
            expected.take(bufferedEvent(1, tag));
            if (tag % 10 == 0) {
                reader->sendRaw(record(CMD_CLEAR_BUFFER, 8) + record(0x0399, quint16(tag)));
                expected.take(record(CMD_CLEAR_BUFFER, 8));
                expected.take(record(0x0399, quint16(tag)));
            }
        }
        QTRY_COMPARE(rowCount("inpRecElse"), expected.lower.size());
        QCOMPARE(writes.size(), 1);
        QCOMPARE(upper(), expected.upper);
        QCOMPARE(lower(), expected.lower);
        QCOMPARE(fieldTexts().value(2), QStringLiteral("00C8")); // the last record's length
        HOSTILE_STEP(worksAgain());
    }

    void lengthBelowTheHeadCountsAsTheHeadAlone()
    {
        HOSTILE_STEP(connectToReader());
        QByteArray stream;
        QStringList expected;
        for (quint16 length = 0; length < 8; ++length) {
            stream += record(CMD_CLEAR_BUFFER, length) + liveEvent(1, 100 + length);
            expected << QStringLiteral("00000000  0302  ") + hexText(length, 4) + QString(42, u' ')
                     << lineOf(liveEvent(1, 100 + length));
        }
        reader->sendRaw(stream);
        QTRY_COMPARE(lower(), expected);
        HOSTILE_STEP(worksAgain());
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
        HOSTILE_STEP(connectToReader());
        const QStringList before = seen();
        QVERIFY(sendAndWaitForRead(*reader, connection(), bytes));
        QCOMPARE(seen(), before);
        HOSTILE_STEP(worksAgain());
    }

    void longestRecord_data() { addLongestRecordRows(); }
    // A record of 65535 bytes is one line, and the record after it another.
    void longestRecord()
    {
        QFETCH(int, piece);
        sim::Options options = readerOptions();
        options.faults.delivery = sim::Delivery::Paced;
        HOSTILE_STEP(connectToReader(options));
        const QByteArray longest = record(CMD_GET_BUFFER, 0xFFFF);
        const QByteArray stream = longest + liveEvent(1, tagY);
        if (piece == 0)
            reader->sendRaw(stream);
        for (qsizetype at = 0; piece > 0 && at < stream.size(); at += piece)
            reader->sendRaw(stream.mid(at, piece));
        QTRY_COMPARE(lower(), QStringList{lineOf(liveEvent(1, tagY))});
        QCOMPARE(upper(), QStringList{QStringLiteral("00000000  0301  FFFF") + QString(42, u' ')});
        HOSTILE_STEP(worksAgain());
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
        HOSTILE_STEP(connectToReader());
        for (const QByteArray& bytes : std::as_const(reads))
            QVERIFY(sendAndWaitForRead(*reader, connection(), bytes));
        QTRY_COMPARE(boxTexts(), QStringList{message});
        QCOMPARE(boxes[0].kind, gui::BoxKind::Message);
        QCOMPARE(boxes[0].statusWhenShown, QStringLiteral("disconnected"));
        // What came before the refusal is listed before its box.
        QCOMPARE(boxes[0].lowerWhenShown, listed);
        QCOMPARE(caption(), QStringLiteral("Connect"));
        QCOMPARE(lower(), listed);
        QCOMPARE(upper(), QStringList{});
        QTRY_COMPARE(reader->clientCount(), 0);
        HOSTILE_STEP(worksAgain());
    }

    void randomStream_data() { addRandomStreamRows(); }
    // A MiB of random bytes ends in a box at worst; a MiB of random records with a zero
    // Struct_init is listed record by record, none lost or listed twice.
    void randomStream()
    {
        QFETCH(int, kind);
        QFETCH(quint32, seed);
        constexpr qsizetype size = 1 << 20;
        sim::Options options = readerOptions();
        options.faults.delivery = sim::Delivery::Paced;
        HOSTILE_STEP(connectToReader(options));
        if (kind == 0) {
            reader->sendRaw(randomBytes(seed, size));
            reader->closeClients();
            QTRY_COMPARE_WITH_TIMEOUT(status(), QStringLiteral("disconnected"), longWait);
            for (const Box& box : std::as_const(boxes)) {
                QCOMPARE(box.kind, gui::BoxKind::Message);
                QVERIFY2(box.text == u"Dravion reports error!" || box.text == u"Password wrong!",
                         qPrintable(box.text));
            }
        } else {
            const QByteArrayList records = randomRecords(seed, size, 16);
            Lines expected;
            for (const QByteArray& r : records)
                expected.take(r);
            const QByteArray stream = joined(records);
            const QByteArrayList pieces =
                kind == 1 ? QByteArrayList{stream} : randomPieces(seed, stream, 4096);
            for (const QByteArray& piece : pieces)
                reader->sendRaw(piece);
            HOSTILE_STEP(sync(longWait));
            QCOMPARE(upper(), expected.upper);
            QCOMPARE(lower(), expected.lower + QStringList{lineOf(marker)});
            QVERIFY(boxes.isEmpty());
        }
        HOSTILE_STEP(worksAgain());
    }

    void readerEndsTheConnectionMidRecord_data() { addMidRecordRows(); }
    // The record before the cut one is listed, the cut one is not.
    void readerEndsTheConnectionMidRecord()
    {
        QFETCH(bool, reset);
        QFETCH(int, partBytes);
        QFETCH(bool, readFirst);
        HOSTILE_STEP(connectToReader());
        const QByteArray bytes = liveEvent(1, tagX) + bufferedEvent(1, tagY).first(partBytes);
        if (readFirst)
            QVERIFY(sendAndWaitForRead(*reader, connection(), bytes));
        else
            reader->sendRaw(bytes);
        const QStringList listed{lineOf(liveEvent(1, tagX))};
        if (reset)
            reader->resetClients();
        else
            reader->closeClients();
        QTRY_COMPARE(status(), QStringLiteral("disconnected"));
        QCOMPARE(caption(), QStringLiteral("Connect"));
        QCOMPARE(lower(), listed);
        QCOMPARE(upper(), QStringList{});
        QVERIFY(boxes.isEmpty());
        HOSTILE_STEP(worksAgain());
    }

    void readerThatNeverSpeaks()
    {
        sim::Options options = readerOptions();
        options.faults.silent = true;
        options.prefillBuffer = 10;
        HOSTILE_STEP(connectToReader(options));
        QSignalSpy writes(reader.get(), &sim::Simulator::wrote);
        control<QPushButton>("Button3")->click(); // get buffer
        control<QPushButton>("Button4")->click(); // clear buffer
        // The reader took both commands and answered neither.
        QTRY_COMPARE(reader->receivedRecords(reader->clientIds().value(0)).size(), 2);
        QVERIFY(reader->enterTag(tagX));
        QCOMPARE(writes.size(), 0);
        QCOMPARE(status(), QStringLiteral("connected!"));
        QCOMPARE(caption(), QStringLiteral("Disconnect"));
        QCOMPARE(upper(), QStringList{});
        QCOMPARE(lower(), QStringList{});
        QCOMPARE(control<QLineEdit>("edit_sendcmd")->text(), QStringLiteral("0302"));

        // Disconnect works while waiting, and the reader sees the tool go.
        control<QPushButton>("Button1")->click();
        QCOMPARE(caption(), QStringLiteral("Connect"));
        QCOMPARE(status(), QStringLiteral("disconnected"));
        QTRY_COMPARE(reader->clientCount(), 0);
        QVERIFY(boxes.isEmpty());
        HOSTILE_STEP(worksAgain());
    }

    void oneByteEveryFewMilliseconds()
    {
        HOSTILE_STEP(connectToReader());
        sim::Faults faults;
        faults.delivery = sim::Delivery::ByteAtATime;
        faults.gap = std::chrono::milliseconds(2);
        reader->setFaults(faults);
        QSignalSpy reads(&connection(), &ReaderConnection::readyRead);
        const QByteArrayList records{liveEvent(1, tagX), record(CMD_CLEAR_BUFFER, 8),
                                     bufferedEvent(0, tagX)};
        for (const QByteArray& r : records)
            reader->sendRaw(r);
        Lines expected;
        for (const QByteArray& r : records)
            expected.take(r);
        QTRY_COMPARE(upper(), expected.upper);
        QCOMPARE(lower(), expected.lower);
        QCOMPARE(fieldTexts().join(QStringLiteral("  ")), expected.upper.last());
        // The three records came in many reads.
        QVERIFY2(reads.size() >= 20, qPrintable(QStringLiteral("%1 reads").arg(reads.size())));
        HOSTILE_STEP(worksAgain());
    }

    // Every live event is listed, in order, once.
    void floodOfLiveEvents()
    {
        sim::Options options = readerOptions();
        options.faults.delivery = sim::Delivery::Merged;
        HOSTILE_STEP(connectToReader(options));
        QSignalSpy insertions(list("inpRecElse")->model(), &QAbstractItemModel::rowsInserted);
        constexpr quint64 first = 0x0100000000000000;
        for (int i = 0; i < floodEvents; ++i)
            reader->sendEvent(CMD_TAG_EVENT, 1, first + quint64(i));
        QTRY_COMPARE_WITH_TIMEOUT(rowCount("inpRecElse"), floodEvents, longWait);

        int inserted = 0;
        for (const QList<QVariant>& insertion : std::as_const(insertions))
            inserted += insertion.at(2).toInt() - insertion.at(1).toInt() + 1;
        QCOMPARE(inserted, floodEvents);
        const QAbstractItemModel* model = list("inpRecElse")->model();
        const auto place = quillet::eventLinePlaces[4];
        for (int row = 0; row < floodEvents; ++row) {
            const QString tag =
                model->index(row, 0).data().toString().mid(place.start, place.width);
            if (tag != tagText(first + quint64(row)))
                QFAIL(qPrintable(QStringLiteral("line %1 shows tag %2").arg(row).arg(tag)));
        }
        QCOMPARE(rowCount("listtag"), 0);
        QCOMPARE(control<QLineEdit>("edit_tag_id")->text(),
                 tagText(first + quint64(floodEvents) - 1));
        QVERIFY(boxes.isEmpty());
        HOSTILE_STEP(worksAgain());
    }
};

QTEST_MAIN(TestHostileQuillet)
#include "tst_hostile_quillet.moc"
