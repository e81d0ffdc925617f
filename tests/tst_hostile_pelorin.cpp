// The flash tool against a reader that may send anything: records cut at every byte or all in
// one write, lengths that never complete, a refusal of four bytes, random bytes, resets and
// closes in the middle of a record, silence, a byte every few milliseconds and a flood of
// events. Every case checks what the window shows afterwards and that it connects and works
// again.
#include "pelorin/taglistmodel.h"
#include "protocol/valuetexts.h"
#include "tests/hostilesuite.h"
#include "tests/support/pelorinfixture.h"

#include <QPlainTextEdit>

using namespace dravion;
using namespace dravion::support;
using namespace hostile;

namespace {

using Operation = pelorin::TForm1::Operation;

constexpr quint64 tagT = 0x5441470000000054; // read from and written to
constexpr quint64 tagX = 0x0000000000000AAA;
constexpr quint64 tagY = 0x0000000000000BBB;
constexpr quint64 tagZ = 0x0000000000000CCC;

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

// The flash tool's fixture with what the hostile cases read of it.
class HostilePelorin : public PelorinFixture
{
public:
    using PelorinFixture::PelorinFixture;

    QString output(const char* name) const { return find<QPlainTextEdit>(name)->toPlainText(); }
    const pelorin::TagListModel* model() const
    {
        return qobject_cast<const pelorin::TagListModel*>(taglist()->model());
    }

    // What the user sees, and the answer the tool waits for.
    QStringList seen() const
    {
        return {QStringLiteral("tags: ") + tags().join(u' '),
                QStringLiteral("status: ") + status(),
                QStringLiteral("button: ") + button("Button1")->text(),
                QStringLiteral("hex: ") + output("hexout"),
                QStringLiteral("text: ") + output("asciiout"),
                QStringLiteral("pending: %1").arg(int(window->pendingOperation())),
                QStringLiteral("boxes: ") + boxes.texts().join(u'|')};
    }

    void noteBeforeReconnect()
    {
        QCOMPARE(window->pendingOperation(), Operation::None);
        hexBefore = output("hexout");
    }

    // The tag is the one listed, and the read's output stays as it was.
    void checkFreshEvent(quint64 tag)
    {
        QTRY_COMPARE(tags(), QStringList{tagText(tag)});
        QCOMPARE(status(), QStringLiteral("TAG found!"));
        QCOMPARE(output("hexout"), hexBefore);
        QCOMPARE(window->pendingOperation(), Operation::None);
    }

    // Every tag the list took in and let go since the window was made.
    ListLog log{model()};

private:
    QString hexBefore;
};

} // namespace

class TestHostilePelorin : public QObject, protected Cases<HostilePelorin>
{
    Q_OBJECT

private:
    // The reader answers no flash request: the test sends the answers.
    static sim::Options answerlessReader()
    {
        sim::Options options = readerOptions();
        options.faults.flashAnswerBytes = 0;
        return options;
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
            QCOMPARE(f->status(), QStringLiteral("reading ..."));
        } else if (operation == Operation::WriteFlash) {
            f->edit("edit_input")->setText(QStringLiteral("x"));
            f->button("Button3")->click();
            QCOMPARE(f->status(), QStringLiteral("writing ..."));
        }
        QCOMPARE(f->window->pendingOperation(), operation);
    }

    // Back to where every cut of a stream starts: tag T alone in the list and selected, the
    // operation started.
    void startOver(Operation operation)
    {
        f->reader->sendRaw(liveEvent(0, tagX) + liveEvent(0, tagY) + liveEvent(0, tagZ));
        STEP(f->sync());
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
    void recordsCutAtEveryByte()
    {
        QFETCH(QByteArrayList, records);
        QFETCH(Operation, operation);
        STEP(connectToReader(answerlessReader()));
        STEP(selectTagT());
        STEP(cutAtEveryByte(records, [&] { startOver(operation); }));
    }

    void wholeSessionInOneWrite()
    {
        STEP(connectToReader(deliveredAs(sim::Delivery::Merged)));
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

        QTRY_COMPARE(f->log.entered.size(), oracle.entered.size());
        QCOMPARE(writes.size(), 1);
        QCOMPARE(f->log.entered, oracle.entered);
        QCOMPARE(f->log.left, oracle.left);
        QCOMPARE(f->tags(), oracle.texts());
        QCOMPARE(f->status(), QStringLiteral("TAG found!"));
        STEP(worksAgain());
    }

    void lengthBelowTheHeadCountsAsTheHeadAlone()
    {
        STEP(takeLengthsBelowTheHead(
            [](quint16 length) { return QStringList{tagText(100 + length)}; },
            [this] { return f->tags(); }));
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
        if (operation != Operation::None && dravion::support::underWine())
            QSKIP("under Wine the simulated reader does not learn that the tool has gone when "
                  "the tool disconnects with its request unanswered (seen only there)");
        STEP(connectToReader(answerlessReader()));
        STEP(selectTagT());
        STEP(startOperation(operation));
        STEP(keepsWaitingAfter(bytes));
    }

    void longestRecord_data() { addLongestRecordRows(); }
    // A live event of 65535 bytes is a live event; the one after it too.
    void longestRecord()
    {
        QByteArray longest = record(CMD_TAG_EVENT, 0xFFFF);
        longest.replace(0, TagEventRecord::size, liveEvent(1, tagX));
        longest.replace(6, 2, "\xFF\xFF");
        STEP(sendLongestRecord(longest, liveEvent(1, tagY)));
        QTRY_COMPARE(f->tags(), (QStringList{tagText(tagX), tagText(tagY)}));
        STEP(worksAgain());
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
        STEP(connectToReader(answerlessReader()));
        STEP(selectTagT());
        STEP(startOperation(operation));
        STEP(readsEndTheConnectionWithTheBox(reads, message));
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        QCOMPARE(f->tags(), listed);
        QCOMPARE(f->output("hexout"), QString());
        STEP(worksAgain());
    }

    void randomStream_data() { addRandomStreamRows(); }
    // A MiB of random bytes ends in a box at worst; a MiB of random records with a zero
    // Struct_init is taken record by record, none lost or handled twice.
    void randomStream()
    {
        STEP(takeRandomStream<ListOracle>([this](const ListOracle& oracle) {
            // The marker's entering and leaving came last.
            QCOMPARE(f->log.entered.takeLast(), PelorinFixture::markerTag);
            QCOMPARE(f->log.left.takeLast(), PelorinFixture::markerTag);
            QCOMPARE(f->log.entered, oracle.entered);
            QCOMPARE(f->log.left, oracle.left);
            QCOMPARE(f->tags(), oracle.texts());
        }));
    }

    void readerEndsTheConnectionMidRecord_data() { addMidRecordRows(); }
    // The record before the cut one counts, the cut one does not, and the list stays.
    void readerEndsTheConnectionMidRecord()
    {
        if (resetUnseenUnderWine())
            QSKIP(dravion::support::wineMissesResets);
        STEP(endMidRecord(liveEvent(1, tagX), liveEvent(1, tagY)));
        QCOMPARE(f->tags(), QStringList{tagText(tagX)});
        QVERIFY(f->boxes.isEmpty());
        STEP(worksAgain());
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
        if (reset && answerBytes > 0 && dravion::support::underWine())
            QSKIP(dravion::support::wineMissesResets);
        STEP(connectToReader(answerlessReader()));
        STEP(selectTagT());
        if (answerBytes < 0) {
            // The tool has not noticed the end yet when it sends the request.
            endConnection(reset);
            STEP(startOperation(operation));
        } else {
            STEP(startOperation(operation));
            QTRY_COMPARE(f->received().size(), 1);
            const QByteArray answer = operation == Operation::ReadFlash
                                          ? flashAnswer(CMD_READFLASH, tagT, 0, flashData)
                                          : flashAnswer(CMD_WRITEFLASH, tagT, 0);
            if (answerBytes > 0)
                QVERIFY(sendAndWaitForRead(*f->reader, connection(), answer.first(answerBytes)));
            endConnection(reset);
        }
        STEP(showsTheEnd());
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        QCOMPARE(f->output("hexout"), QString());
        QVERIFY(f->boxes.isEmpty());
        STEP(worksAgain());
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
        STEP(connectToReader(options));
        QSignalSpy writes(f->reader.get(), &sim::Simulator::wrote);
        QString status = QStringLiteral("connected!");
        if (operation != Operation::None) {
            STEP(selectTagT());
            sim::Faults silent;
            silent.silent = true;
            f->reader->setFaults(silent);
            writes.clear();
            STEP(startOperation(operation));
            // The reader took the request and answered nothing.
            QTRY_COMPARE(f->received().size(), 1);
            status = operation == Operation::ReadFlash ? QStringLiteral("reading ...")
                                                       : QStringLiteral("writing ...");
        }
        STEP(hearsNothing(writes, tagZ, status));
        QCOMPARE(f->window->pendingOperation(), operation);
        STEP(disconnectWhileWaiting());
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        STEP(worksAgain());
    }

    void oneByteEveryFewMilliseconds()
    {
        STEP(connectToReader());
        STEP(selectTagT());
        deliverOneByteAtATime();
        QSignalSpy reads(&connection(), &ReaderConnection::readyRead);

        QVERIFY(f->reader->enterTag(tagX));
        QVERIFY(f->reader->enterTag(tagY));
        QVERIFY(f->reader->leaveTag(tagX));
        QTRY_COMPARE(f->tags(), (QStringList{tagText(tagT), tagText(tagY)}));

        f->reader->setFlash(tagT, QByteArrayView("ABCD"));
        f->edit("bytes_read")->setText(QStringLiteral("4"));
        f->button("Button2")->click();
        QTRY_COMPARE(f->status(), QStringLiteral("read OK!"));
        QCOMPARE(f->output("hexout"), QStringLiteral("41 42 43 44 "));
        QCOMPARE(f->output("asciiout"), QStringLiteral("ABCD"));
        QCOMPARE(f->window->pendingOperation(), Operation::None);
        // The four records came in many reads.
        STEP(cameInManyReads(reads));
        STEP(worksAgain());
    }

    // Tags enter and leave so that the list holds a few at a time; every event is handled, in
    // order, once.
    void floodOfLiveEvents()
    {
        constexpr int inField = 4;
        constexpr int enters = (floodEvents + inField) / 2;
        STEP(connectToReader(deliveredAs(sim::Delivery::Merged)));
        QList<quint64> expected;
        constexpr quint64 first = 0x0100000000000000;
        for (int i = 0; i < enters; ++i) {
            f->reader->sendEvent(CMD_TAG_EVENT, 1, first + quint64(i));
            if (i >= inField)
                f->reader->sendEvent(CMD_TAG_EVENT, 0, first + quint64(i - inField));
            expected << first + quint64(i);
        }
        QTRY_COMPARE_WITH_TIMEOUT(f->log.left.size(), enters - inField, longWait);
        QCOMPARE(f->log.entered, expected);
        QCOMPARE(f->log.left, expected.first(enters - inField));
        QStringList listed;
        for (quint64 tag : expected.last(inField))
            listed << tagText(tag);
        QCOMPARE(f->tags(), listed);
        QVERIFY(f->boxes.isEmpty());
        STEP(worksAgain());
    }
};

QTEST_MAIN(TestHostilePelorin)
#include "tst_hostile_pelorin.moc"
