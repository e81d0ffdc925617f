// The flash tool against a reader that may send anything: records cut at every byte or all in
// one write, lengths that never complete, a refusal of four bytes, random bytes, resets and
// closes in the middle of a record, silence, a byte every few milliseconds and a flood of
// events. Every case checks what the window shows afterwards and that it connects and works
// again.
#include "pelorin/taglistmodel.h"
#include "protocol/valuetexts.h"
#include "tests/hostilecases.h"
#include "tests/pelorinfixture.h"

#include <QPlainTextEdit>

using namespace dravion;
using namespace hostile;

namespace {

using Operation = pelorin::TForm1::Operation;

constexpr quint64 tagT = 0x5441470000000054; // read from and written to
constexpr quint64 tagX = 0x0000000000000AAA;
constexpr quint64 tagY = 0x0000000000000BBB;
constexpr quint64 tagZ = 0x0000000000000CCC;
constexpr quint64 freshTag = 0xF7E5000000000001; // the live event after a reconnect

const QByteArray flashData("flash data, 112 bytes of it ..." + QByteArray(81, '\x01'));

// The tags the list took in and let go, in order, as the list's rows were inserted and removed.
class ListLog
{
public:
    explicit ListLog(const pelorin::TagListModel* model)
    {
        QObject::connect(model, &QAbstractItemModel::rowsInserted, &context,
                         [this, model](const QModelIndex&, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 entered << model->tagAt(row);
                         });
        QObject::connect(model, &QAbstractItemModel::rowsAboutToBeRemoved, &context,
                         [this, model](const QModelIndex&, int first, int last) {
                             for (int row = first; row <= last; ++row)
                                 left << model->tagAt(row);
                         });
    }

    QList<quint64> entered;
    QList<quint64> left;

private:
    QObject context;
};

// What the tool does with records, as the list shows it: every live event of a tag entering
// appends it, every live event of a tag leaving removes each of its entries.
struct ListOracle
{
    void take(QByteArrayView bytes)
    {
        TagEventRecord record;
        record.receive(bytes);
        if (record.structCmd() != CMD_TAG_EVENT)
            return;
        if (record.structAction() == 1) {
            listed << record.tagId();
            entered << record.tagId();
        } else if (record.structAction() == 0) {
            for (qsizetype row = listed.size() - 1; row >= 0; --row) {
                if (listed[row] == record.tagId()) {
                    listed.removeAt(row);
                    left << record.tagId();
                }
            }
        }
    }

    QStringList texts() const
    {
        QStringList result;
        for (quint64 tag : listed)
            result << tagText(tag);
        return result;
    }

    QList<quint64> listed;
    QList<quint64> entered;
    QList<quint64> left;
};

} // namespace

class TestHostilePelorin : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<PelorinFixture> f;

    ReaderConnection& connection() const { return connectionOf(f->window.get()); }
    QString output(const char* name) const { return f->find<QPlainTextEdit>(name)->toPlainText(); }
    const pelorin::TagListModel* model() const
    {
        return qobject_cast<const pelorin::TagListModel*>(f->taglist()->model());
    }

    // What the user sees, and the answer the tool waits for.
    QStringList seen() const
    {
        return {QStringLiteral("tags: ") + f->tags().join(u' '),
                QStringLiteral("status: ") + f->status()->text(),
                QStringLiteral("button: ") + f->button("Button1")->text(),
                QStringLiteral("hex: ") + output("hexout"),
                QStringLiteral("text: ") + output("asciiout"),
                QStringLiteral("pending: %1").arg(int(f->window->pendingOperation())),
                QStringLiteral("boxes: ") + f->boxTexts().join(u'|')};
    }

    void connectToReader(sim::Options options = readerOptions())
    {
        f = std::make_unique<PelorinFixture>(options);
        PELORIN_CONNECT(*f);
    }

    // The reader answers no flash request: the test sends the answers.
    static sim::Options answerlessReader()
    {
        sim::Options options = readerOptions();
        options.faults.flashAnswerBytes = 0;
        return options;
    }

    // Every record handled so far, shown by a marker tag entering and leaving.
    void sync(int timeout = 5000)
    {
        f->reader->sendEvent(CMD_TAG_EVENT, 1, MARKER_TAG);
        QTRY_VERIFY_WITH_TIMEOUT(f->tags().contains(tagText(MARKER_TAG)), timeout);
        f->reader->sendEvent(CMD_TAG_EVENT, 0, MARKER_TAG);
        QTRY_VERIFY(!f->tags().contains(tagText(MARKER_TAG)));
    }

    void selectTagT()
    {
        QVERIFY(f->reader->enterTag(tagT));
        QTRY_COMPARE(f->tags(), QStringList{tagText(tagT)});
        f->selectTag(0);
    }

    // Starts a read of 112 bytes or a write of one on the selected tag; Operation::None does
    // nothing.
    void startOperation(Operation operation)
    {
        if (operation == Operation::ReadFlash) {
            f->edit("bytes_read")->setText(QStringLiteral("112"));
            f->button("Button2")->click();
            QCOMPARE(f->status()->text(), QStringLiteral("reading ..."));
        } else if (operation == Operation::WriteFlash) {
            f->edit("edit_input")->setText(QStringLiteral("x"));
            f->button("Button3")->click();
            QCOMPARE(f->status()->text(), QStringLiteral("writing ..."));
        }
        QCOMPARE(f->window->pendingOperation(), operation);
    }

    // Disconnects if the tool still is connected, connects again and sends a live event: the
    // tool takes it as a live event, whatever came before.
    void worksAgain()
    {
        f->reader->setFaults({});
        if (f->button("Button1")->text() == u"Disconnect") {
            f->button("Button1")->click();
            QCOMPARE(f->button("Button1")->text(), QStringLiteral("Connect"));
            QCOMPARE(f->status()->text(), QStringLiteral("disconnected"));
        }
        QTRY_COMPARE(f->reader->clientCount(), 0);
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        f->boxes.clear();
        const QString hex = output("hexout");
        PELORIN_CONNECT(*f);
        f->reader->sendEvent(CMD_TAG_EVENT, 1, freshTag);
        QTRY_COMPARE(f->tags(), QStringList{tagText(freshTag)});
        QCOMPARE(f->status()->text(), QStringLiteral("TAG found!"));
        QCOMPARE(output("hexout"), hex);
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        QVERIFY(f->boxes.isEmpty());
    }

    // Back to where every cut of a stream starts: tag T alone in the list and selected, the
    // operation started.
    void startOver(Operation operation)
    {
        f->reader->sendRaw(liveEvent(0, tagX) + liveEvent(0, tagY) + liveEvent(0, tagZ));
        HOSTILE_STEP(sync());
        QCOMPARE(f->tags(), QStringList{tagText(tagT)});
        f->selectTag(0);
        startOperation(operation);
    }

private slots:
    void cleanup() { f.reset(); }

    void recordsCutAtEveryByte_data()
    {
        QTest::addColumn<QByteArrayList>("records");
        QTest::addColumn<Operation>("operation");
        QTest::newRow("live events")
            << QByteArrayList{liveEvent(1, tagX), liveEvent(1, tagY), liveEvent(0, tagX)}
            << Operation::None;
        QTest::newRow("buffered event, then a live one")
            << QByteArrayList{bufferedEvent(1, tagZ), liveEvent(1, tagX)} << Operation::None;
        QTest::newRow("8-byte head, then a live event")
            << QByteArrayList{record(CMD_CLEAR_BUFFER, 8), liveEvent(1, tagX)} << Operation::None;
        QTest::newRow("read answer, then a live event")
            << QByteArrayList{flashAnswer(CMD_READFLASH, tagT, 0, flashData), liveEvent(1, tagX)}
            << Operation::ReadFlash;
        QTest::newRow("write answer, then a live event")
            << QByteArrayList{flashAnswer(CMD_WRITEFLASH, tagT, 4), liveEvent(1, tagY)}
            << Operation::WriteFlash;
    }
    // Cut anywhere into two reads, a stream shows what it shows in one read; after the first
    // read the tool shows exactly the records that had arrived whole.
    void recordsCutAtEveryByte()
    {
        QFETCH(QByteArrayList, records);
        QFETCH(Operation, operation);
        HOSTILE_STEP(connectToReader(answerlessReader()));
        HOSTILE_STEP(selectTagT());

        // Each record read on its own, before the next one goes out.
        HOSTILE_STEP(startOver(operation));
        QList<QStringList> expected{seen()};
        for (const QByteArray& r : std::as_const(records)) {
            QVERIFY(sendAndWaitForRead(*f->reader, connection(), r));
            expected << seen();
        }

        const QByteArray stream = joined(records);
        for (qsizetype cut = 0; cut < stream.size(); ++cut) {
            HOSTILE_STEP(startOver(operation));
            QVERIFY2(seen() == expected.first(),
                     qPrintable(describeMismatch(cut, seen(), expected.first())));
            if (cut > 0) {
                QVERIFY(sendAndWaitForRead(*f->reader, connection(), stream.first(cut)));
                const QStringList& part = expected[wholeWithin(records, cut)];
                QTRY_VERIFY2(seen() == part, qPrintable(describeMismatch(cut, seen(), part)));
            }
            f->reader->sendRaw(stream.sliced(cut));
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
        ListLog log(model());
        QSignalSpy writes(f->reader.get(), &sim::Simulator::wrote);

        ListOracle oracle;
        const auto send = [&](const QByteArray& bytes) {
            f->reader->sendRaw(bytes);
            oracle.take(bytes);
        };
        for (quint64 tag = 1; tag <= 300; ++tag)
            send(liveEvent(1, tag));
        for (quint64 tag = 2; tag <= 300; tag += 2)
            send(liveEvent(0, tag));
        send(liveEvent(1, 7));
        send(bufferedEvent(1, 1000));
        send(record(CMD_CLEAR_BUFFER, 8));
        send(liveEvent(0, 999)); // never listed
        send(liveEvent(2, 1001));
        send(liveEvent(1, 1002));

        QTRY_COMPARE(log.entered.size(), oracle.entered.size());
        QCOMPARE(writes.size(), 1);
        QCOMPARE(log.entered, oracle.entered);
        QCOMPARE(log.left, oracle.left);
        QCOMPARE(f->tags(), oracle.texts());
        QCOMPARE(f->status()->text(), QStringLiteral("TAG found!"));
        HOSTILE_STEP(worksAgain());
    }

    void lengthBelowTheHeadCountsAsTheHeadAlone()
    {
        HOSTILE_STEP(connectToReader());
        QByteArray stream;
        QStringList listed;
        for (quint16 length = 0; length < 8; ++length) {
            stream += record(CMD_CLEAR_BUFFER, length) + liveEvent(1, 100 + length);
            listed << tagText(100 + length);
        }
        f->reader->sendRaw(stream);
        QTRY_COMPARE(f->tags(), listed);
        HOSTILE_STEP(worksAgain());
    }

    void recordThatNeverCompletesKeepsTheToolWaiting_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<Operation>("operation");
        for (int count = 1; count < 8; ++count)
            QTest::addRow("%d bytes of a head", count)
                << liveEvent(1, tagX).first(count) << Operation::None;
        QTest::newRow("length 65535, the head alone")
            << record(CMD_TAG_EVENT, 0xFFFF).first(8) << Operation::None;
        QTest::newRow("length 65535, all but the last byte")
            << record(CMD_TAG_EVENT, 0xFFFF).chopped(1) << Operation::None;
        QTest::newRow("live event but its last byte")
            << liveEvent(1, tagX).chopped(1) << Operation::None;
        QTest::newRow("read answer but its last byte")
            << flashAnswer(CMD_READFLASH, tagT, 0, flashData).chopped(1) << Operation::ReadFlash;
        QTest::newRow("length 65535 while a read is pending")
            << flashAnswer(CMD_READFLASH, tagT, 0, flashData).replace(6, 2, "\xFF\xFF")
            << Operation::ReadFlash;
        QTest::newRow("write answer but its last byte")
            << flashAnswer(CMD_WRITEFLASH, tagT, 0).chopped(1) << Operation::WriteFlash;
    }
    void recordThatNeverCompletesKeepsTheToolWaiting()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(Operation, operation);
        HOSTILE_STEP(connectToReader(answerlessReader()));
        HOSTILE_STEP(selectTagT());
        HOSTILE_STEP(startOperation(operation));
        const QStringList before = seen();
        QVERIFY(sendAndWaitForRead(*f->reader, connection(), bytes));
        QCOMPARE(seen(), before);
        HOSTILE_STEP(worksAgain());
    }

    void longestRecord_data() { addLongestRecordRows(); }
    // A live event of 65535 bytes is a live event; the one after it too.
    void longestRecord()
    {
        QFETCH(int, piece);
        sim::Options options = readerOptions();
        options.faults.delivery = sim::Delivery::Paced;
        HOSTILE_STEP(connectToReader(options));
        QByteArray longest = record(CMD_TAG_EVENT, 0xFFFF);
        longest.replace(0, TagEventRecord::size, liveEvent(1, tagX));
        longest.replace(6, 2, "\xFF\xFF");
        const QByteArray stream = longest + liveEvent(1, tagY);
        if (piece == 0)
            f->reader->sendRaw(stream);
        for (qsizetype at = 0; piece > 0 && at < stream.size(); at += piece)
            f->reader->sendRaw(stream.mid(at, piece));
        QTRY_COMPARE(f->tags(), (QStringList{tagText(tagX), tagText(tagY)}));
        HOSTILE_STEP(worksAgain());
    }

    void fourBytesOfStructInitEndTheConnection_data()
    {
        QTest::addColumn<QByteArrayList>("reads");
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("message");
        const QStringList t{tagText(tagT)};
        const QString refused = QStringLiteral("Password wrong!");
        QTest::newRow("refusal alone") << QByteArrayList{"PASS"} << Operation::None << t << refused;
        QTest::newRow("refusal after a live event, in one read")
            << QByteArrayList{liveEvent(1, tagX) + "PASS"} << Operation::None
            << QStringList{tagText(tagT), tagText(tagX)} << refused;
        QTest::newRow("refusal, a live event after it is dropped")
            << QByteArrayList{"PASS" + liveEvent(1, tagX)} << Operation::None << t << refused;
        for (int cut = 1; cut < 4; ++cut)
            QTest::addRow("refusal cut after %d bytes", cut)
                << QByteArrayList{QByteArray("PASS").first(cut), QByteArray("PASS").sliced(cut)}
                << Operation::None << t << refused;
        QTest::newRow("refusal while a read is pending")
            << QByteArrayList{"PASS"} << Operation::ReadFlash << t << refused;
        QTest::newRow("refusal while a write is pending")
            << QByteArrayList{"PA", "SS"} << Operation::WriteFlash << t << refused;
        QTest::newRow("reader error, cut after 2 bytes, while a read is pending")
            << QByteArrayList{QByteArray::fromHex("0100"), QByteArray::fromHex("0000")}
            << Operation::ReadFlash << t << QStringLiteral("Dravion reports error!");
    }
    void fourBytesOfStructInitEndTheConnection()
    {
        QFETCH(QByteArrayList, reads);
        QFETCH(Operation, operation);
        QFETCH(QStringList, listed);
        QFETCH(QString, message);
        HOSTILE_STEP(connectToReader(answerlessReader()));
        HOSTILE_STEP(selectTagT());
        HOSTILE_STEP(startOperation(operation));
        for (const QByteArray& bytes : std::as_const(reads))
            QVERIFY(sendAndWaitForRead(*f->reader, connection(), bytes));
        QTRY_COMPARE(f->boxTexts(), QStringList{message});
        QCOMPARE(f->boxes[0].kind, gui::BoxKind::Message);
        QCOMPARE(f->boxes[0].statusWhenShown, QStringLiteral("disconnected"));
        QCOMPARE(f->button("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        QCOMPARE(f->tags(), listed);
        QCOMPARE(output("hexout"), QString());
        QTRY_COMPARE(f->reader->clientCount(), 0);
        HOSTILE_STEP(worksAgain());
    }

    void randomStream_data() { addRandomStreamRows(); }
    // A MiB of random bytes ends in a box at worst; a MiB of random records with a zero
    // Struct_init is taken record by record, none lost or handled twice.
    void randomStream()
    {
        QFETCH(int, kind);
        QFETCH(quint32, seed);
        constexpr qsizetype size = 1 << 20;
        sim::Options options = readerOptions();
        options.faults.delivery = sim::Delivery::Paced;
        HOSTILE_STEP(connectToReader(options));
        ListLog log(model());
        if (kind == 0) {
            f->reader->sendRaw(randomBytes(seed, size));
            f->reader->closeClients();
            QTRY_COMPARE_WITH_TIMEOUT(f->status()->text(), QStringLiteral("disconnected"),
                                      longWait);
            for (const ShownBox& box : std::as_const(f->boxes)) {
                QCOMPARE(box.kind, gui::BoxKind::Message);
                QVERIFY2(box.text == u"Dravion reports error!" || box.text == u"Password wrong!",
                         qPrintable(box.text));
            }
        } else {
            const QByteArrayList records = randomRecords(seed, size, 16);
            ListOracle oracle;
            for (const QByteArray& r : records)
                oracle.take(r);
            const QByteArray stream = joined(records);
            const QByteArrayList pieces =
                kind == 1 ? QByteArrayList{stream} : randomPieces(seed, stream, 4096);
            for (const QByteArray& piece : pieces)
                f->reader->sendRaw(piece);
            HOSTILE_STEP(sync(longWait));
            // The marker's entering and leaving came last.
            QCOMPARE(log.entered.takeLast(), MARKER_TAG);
            QCOMPARE(log.left.takeLast(), MARKER_TAG);
            QCOMPARE(log.entered, oracle.entered);
            QCOMPARE(log.left, oracle.left);
            QCOMPARE(f->tags(), oracle.texts());
            QVERIFY(f->boxes.isEmpty());
        }
        HOSTILE_STEP(worksAgain());
    }

    void readerEndsTheConnectionMidRecord_data() { addMidRecordRows(); }
    // The record before the cut one counts, the cut one does not, and the list stays.
    void readerEndsTheConnectionMidRecord()
    {
        QFETCH(bool, reset);
        QFETCH(int, partBytes);
        QFETCH(bool, readFirst);
        HOSTILE_STEP(connectToReader());
        const QByteArray bytes = liveEvent(1, tagX) + liveEvent(1, tagY).first(partBytes);
        if (readFirst)
            QVERIFY(sendAndWaitForRead(*f->reader, connection(), bytes));
        else
            f->reader->sendRaw(bytes);
        if (reset)
            f->reader->resetClients();
        else
            f->reader->closeClients();
        QTRY_COMPARE(f->status()->text(), QStringLiteral("disconnected"));
        QCOMPARE(f->button("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(f->tags(), QStringList{tagText(tagX)});
        QVERIFY(f->boxes.isEmpty());
        HOSTILE_STEP(worksAgain());
    }

    void readerEndsTheConnectionWhileAnOperationIsPending_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<bool>("reset");
        QTest::addColumn<int>("answerBytes"); // of the answer before the end; -1: the end comes
                                              // before the tool has sent its request
        for (const Operation operation : {Operation::ReadFlash, Operation::WriteFlash}) {
            const char* name = operation == Operation::ReadFlash ? "read" : "write";
            for (const bool reset : {false, true}) {
                const char* end = reset ? "reset" : "close";
                for (const int answerBytes : {0, 10})
                    QTest::addRow("%s, %s after %d answer bytes", name, end, answerBytes)
                        << operation << reset << answerBytes;
                QTest::addRow("%s, %s before the request", name, end) << operation << reset << -1;
            }
        }
    }
    // The operation ends with the connection: the next message after a reconnect is no answer.
    void readerEndsTheConnectionWhileAnOperationIsPending()
    {
        QFETCH(Operation, operation);
        QFETCH(bool, reset);
        QFETCH(int, answerBytes);
        HOSTILE_STEP(connectToReader(answerlessReader()));
        HOSTILE_STEP(selectTagT());
        const auto end = [&] {
            if (reset)
                f->reader->resetClients();
            else
                f->reader->closeClients();
        };
        if (answerBytes < 0) {
            // The tool has not noticed the end yet when it sends the request.
            end();
            HOSTILE_STEP(startOperation(operation));
        } else {
            HOSTILE_STEP(startOperation(operation));
            QTRY_COMPARE(f->received().size(), 1);
            const QByteArray answer = operation == Operation::ReadFlash
                                          ? flashAnswer(CMD_READFLASH, tagT, 0, flashData)
                                          : flashAnswer(CMD_WRITEFLASH, tagT, 0);
            if (answerBytes > 0)
                QVERIFY(sendAndWaitForRead(*f->reader, connection(), answer.first(answerBytes)));
            end();
        }
        QTRY_COMPARE(f->status()->text(), QStringLiteral("disconnected"));
        QCOMPARE(f->button("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        QCOMPARE(output("hexout"), QString());
        QVERIFY(f->boxes.isEmpty());
        HOSTILE_STEP(worksAgain());
    }

    void readerThatNeverSpeaks_data()
    {
        QTest::addColumn<Operation>("operation"); // None: silent from the start
        QTest::newRow("from the start") << Operation::None;
        QTest::newRow("while a read is pending") << Operation::ReadFlash;
        QTest::newRow("while a write is pending") << Operation::WriteFlash;
    }
    void readerThatNeverSpeaks()
    {
        QFETCH(Operation, operation);
        sim::Options options = readerOptions();
        options.faults.silent = operation == Operation::None;
        HOSTILE_STEP(connectToReader(options));
        QSignalSpy writes(f->reader.get(), &sim::Simulator::wrote);
        QString status = QStringLiteral("connected!");
        if (operation != Operation::None) {
            HOSTILE_STEP(selectTagT());
            sim::Faults silent;
            silent.silent = true;
            f->reader->setFaults(silent);
            writes.clear();
            HOSTILE_STEP(startOperation(operation));
            // The reader took the request and answered nothing.
            QTRY_COMPARE(f->received().size(), 1);
            status = operation == Operation::ReadFlash ? QStringLiteral("reading ...")
                                                       : QStringLiteral("writing ...");
        }
        QVERIFY(f->reader->enterTag(tagZ));
        QCOMPARE(writes.size(), 0);
        QCOMPARE(f->status()->text(), status);
        QCOMPARE(f->button("Button1")->text(), QStringLiteral("Disconnect"));
        QCOMPARE(f->window->pendingOperation(), operation);

        // Disconnect works while waiting, and the reader sees the tool go.
        f->button("Button1")->click();
        QCOMPARE(f->button("Button1")->text(), QStringLiteral("Connect"));
        QCOMPARE(f->status()->text(), QStringLiteral("disconnected"));
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        QTRY_COMPARE(f->reader->clientCount(), 0);
        QVERIFY(f->boxes.isEmpty());
        HOSTILE_STEP(worksAgain());
    }

    void oneByteEveryFewMilliseconds()
    {
        sim::Options options = readerOptions();
        HOSTILE_STEP(connectToReader(options));
        HOSTILE_STEP(selectTagT());
        sim::Faults faults;
        faults.delivery = sim::Delivery::ByteAtATime;
        faults.gap = std::chrono::milliseconds(2);
        f->reader->setFaults(faults);
        QSignalSpy reads(&connection(), &ReaderConnection::readyRead);

        QVERIFY(f->reader->enterTag(tagX));
        QVERIFY(f->reader->enterTag(tagY));
        QVERIFY(f->reader->leaveTag(tagX));
        QTRY_COMPARE(f->tags(), (QStringList{tagText(tagT), tagText(tagY)}));

        f->reader->setFlash(tagT, QByteArrayView("ABCD"));
        f->edit("bytes_read")->setText(QStringLiteral("4"));
        f->button("Button2")->click();
        QTRY_COMPARE(f->status()->text(), QStringLiteral("read OK!"));
        QCOMPARE(output("hexout"), QStringLiteral("41 42 43 44 "));
        QCOMPARE(output("asciiout"), QStringLiteral("ABCD"));
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        // The four records came in many reads.
        QVERIFY2(reads.size() >= 20, qPrintable(QStringLiteral("%1 reads").arg(reads.size())));
        HOSTILE_STEP(worksAgain());
    }

    // Tags enter and leave so that the list holds a few at a time; every event is handled, in
    // order, once.
    void floodOfLiveEvents()
    {
        constexpr int inField = 4;
        constexpr int enters = (floodEvents + inField) / 2;
        sim::Options options = readerOptions();
        options.faults.delivery = sim::Delivery::Merged;
        HOSTILE_STEP(connectToReader(options));
        ListLog log(model());
        QList<quint64> expected;
        constexpr quint64 first = 0x0100000000000000;
        for (int i = 0; i < enters; ++i) {
            f->reader->sendEvent(CMD_TAG_EVENT, 1, first + quint64(i));
            if (i >= inField)
                f->reader->sendEvent(CMD_TAG_EVENT, 0, first + quint64(i - inField));
            expected << first + quint64(i);
        }
        QTRY_COMPARE_WITH_TIMEOUT(log.left.size(), enters - inField, longWait);
        QCOMPARE(log.entered, expected);
        QCOMPARE(log.left, expected.first(enters - inField));
        QStringList listed;
        for (quint64 tag : expected.last(inField))
            listed << tagText(tag);
        QCOMPARE(f->tags(), listed);
        QVERIFY(f->boxes.isEmpty());
        HOSTILE_STEP(worksAgain());
    }
};

QTEST_MAIN(TestHostilePelorin)
#include "tst_hostile_pelorin.moc"
