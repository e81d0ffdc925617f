#pragma once

// The case bodies both hostile-reader suites share, as a template over the tool's fixture. Each
// suite's fixture is the tool's fixture with three more things:
//   QStringList seen() const          what the user sees, compared before and after
//   void noteBeforeReconnect()        checks and notes what a reconnect must leave as it is
//   void checkFreshEvent(quint64 tag) the live event sent after the reconnect was taken as one
// Both checks run through STEP.
#include "gui/dialogs.h"
#include "tests/hostilecases.h"
#include "tests/support/step.h"
#include "tests/support/wine.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

namespace hostile {

inline constexpr quint64 freshTag = 0xF7E5000000000001; // the live event after a reconnect

inline dravion::sim::Options deliveredAs(dravion::sim::Delivery delivery)
{
    dravion::sim::Options options = readerOptions();
    options.faults.delivery = delivery;
    return options;
}

template <typename Fixture> class Cases
{
protected:
    std::unique_ptr<Fixture> f;

    dravion::ReaderConnection& connection() const { return f->connection(); }
    QString caption() const { return f->button(QStringLiteral("Button1"))->text(); }

    // A new window and reader, connected.
    void connectToReader(const dravion::sim::Options& options = readerOptions())
    {
        f.reset(); // the boxes of the old window are recorded no more before the new ones are
        f = std::make_unique<Fixture>(options);
        QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
        STEP(f->connectToReader());
    }

    // Disconnects if the tool still is connected, connects again and sends a live event: the
    // tool takes it as a live event, whatever came before.
    void worksAgain()
    {
        f->reader->setFaults({});
        if (caption() == u"Disconnect") {
            f->button(QStringLiteral("Button1"))->click();
            QCOMPARE(caption(), QStringLiteral("Connect"));
            QCOMPARE(f->status(), QStringLiteral("disconnected"));
        }
        QTRY_COMPARE(f->reader->clientCount(), 0);
        STEP(f->noteBeforeReconnect());
        f->boxes.clear();
        STEP(f->connectToReader());
        f->reader->sendEvent(dravion::CMD_TAG_EVENT, 1, freshTag);
        STEP(f->checkFreshEvent(freshTag));
        QVERIFY(f->boxes.isEmpty());
    }

    // Cut anywhere into two reads, a stream shows what it shows in one read; after the first
    // read the tool shows exactly the records that had arrived whole. `startOver` brings the tool
    // back to where every cut starts.
    void cutAtEveryByte(const QByteArrayList& records, const std::function<void()>& startOver)
    {
        // Each record read on its own, before the next one goes out.
        STEP(startOver());
        QList<QStringList> expected{f->seen()};
        for (const QByteArray& r : records) {
            QVERIFY(sendAndWaitForRead(*f->reader, connection(), r));
            expected << f->seen();
        }

        const QByteArray stream = joined(records);
        for (qsizetype cut = 0; cut < stream.size(); ++cut) {
            STEP(startOver());
            QVERIFY2(f->seen() == expected.first(),
                     qPrintable(describeMismatch(cut, f->seen(), expected.first())));
            if (cut > 0) {
                QVERIFY(sendAndWaitForRead(*f->reader, connection(), stream.first(cut)));
                const QStringList& part = expected[wholeWithin(records, cut)];
                QTRY_VERIFY2(f->seen() == part, qPrintable(describeMismatch(cut, f->seen(), part)));
            }
            f->reader->sendRaw(stream.sliced(cut));
            QTRY_VERIFY2(f->seen() == expected.last(),
                         qPrintable(describeMismatch(cut, f->seen(), expected.last())));
        }
        STEP(worksAgain());
    }

    // Bytes that complete no record: once the tool has read them it shows what it showed before,
    // and it still works.
    void keepsWaitingAfter(const QByteArray& bytes)
    {
        const QStringList before = f->seen();
        QVERIFY(sendAndWaitForRead(*f->reader, connection(), bytes));
        QCOMPARE(f->seen(), before);
        STEP(worksAgain());
    }

    // Records whose Struct_Length is below the head's size, each followed by a live event: each
    // counts as the head alone. `expectedFor(length)` is what the tool shows of such a record and
    // its event, `shown()` what the tool shows.
    void takeLengthsBelowTheHead(const std::function<QStringList(quint16 length)>& expectedFor,
                                 const std::function<QStringList()>& shown)
    {
        STEP(connectToReader());
        QByteArray stream;
        QStringList expected;
        for (quint16 length = 0; length < dravion::HEAD_SIZE; ++length) {
            stream += record(dravion::CMD_CLEAR_BUFFER, length) + liveEvent(1, 100 + length);
            expected << expectedFor(length);
        }
        f->reader->sendRaw(stream);
        QTRY_COMPARE(shown(), expected);
        STEP(worksAgain());
    }

    // The longest record, then the next one, in one write or in pieces of 1000 bytes (the rows
    // of addLongestRecordRows()).
    void sendLongestRecord(const QByteArray& longest, const QByteArray& next)
    {
        QFETCH(int, piece);
        STEP(connectToReader(deliveredAs(dravion::sim::Delivery::Paced)));
        const QByteArray stream = longest + next;
        if (piece == 0)
            f->reader->sendRaw(stream);
        for (qsizetype at = 0; piece > 0 && at < stream.size(); at += piece)
            f->reader->sendRaw(stream.mid(at, piece));
    }

    // Each read waited for until the tool has read it: the last one ends the connection with the
    // message box, which comes up once the tool shows it is disconnected.
    void readsEndTheConnectionWithTheBox(const QByteArrayList& reads, const QString& message)
    {
        for (const QByteArray& bytes : reads)
            QVERIFY(sendAndWaitForRead(*f->reader, connection(), bytes));
        QTRY_COMPARE(f->boxes.texts(), QStringList{message});
        QCOMPARE(f->boxes[0].kind, dravion::gui::BoxKind::Message);
        QCOMPARE(f->boxes[0].statusWhenShown, QStringLiteral("disconnected"));
        QCOMPARE(caption(), QStringLiteral("Connect"));
        QTRY_COMPARE(f->reader->clientCount(), 0);
    }

    // The rows of addRandomStreamRows(). A MiB of random bytes, then a close, ends in a box at
    // worst. A MiB of random records with a zero Struct_init, in one write or in random pieces,
    // is taken record by record: the Oracle takes each record sent
    // (take(bytes)) and says what the tool must show, and `check(oracle)` compares.
    template <typename Oracle, typename Check> void takeRandomStream(Check check)
    {
        QFETCH(RandomStream, stream);
        QFETCH(quint32, seed);
        constexpr qsizetype size = 1 << 20;
        STEP(connectToReader(deliveredAs(dravion::sim::Delivery::Paced)));
        if (stream == RandomStream::Bytes) {
            f->reader->sendRaw(randomBytes(seed, size));
            f->reader->closeClients();
            QTRY_COMPARE_WITH_TIMEOUT(f->status(), QStringLiteral("disconnected"), longWait);
            for (const auto& box : f->boxes) {
                QCOMPARE(box.kind, dravion::gui::BoxKind::Message);
                QVERIFY2(box.text == u"Dravion reports error!" || box.text == u"Password wrong!",
                         qPrintable(box.text));
            }
        } else {
            const QByteArrayList records = randomRecords(seed, size, 16);
            const QByteArray joinedRecords = joined(records);
            const QByteArrayList pieces = stream == RandomStream::Records
                                              ? QByteArrayList{joinedRecords}
                                              : randomPieces(seed, joinedRecords, 4096);
            for (const QByteArray& piece : pieces)
                f->reader->sendRaw(piece);
            STEP(f->sync(longWait));
            Oracle oracle;
            for (const QByteArray& r : records)
                oracle.take(r);
            STEP(check(std::as_const(oracle)));
            QVERIFY(f->boxes.isEmpty());
        }
        STEP(worksAgain());
    }

    void endConnection(bool reset)
    {
        if (reset)
            f->reader->resetClients();
        else
            f->reader->closeClients();
    }

    // The rows of addMidRecordRows(): the reader sends the first record and `partBytes` of the
    // second (and waits until the tool has read them, with `readFirst`), then resets or closes
    // the connection; the tool shows it is disconnected.
    void endMidRecord(const QByteArray& first, const QByteArray& second)
    {
        QFETCH(bool, reset);
        QFETCH(int, partBytes);
        QFETCH(bool, readFirst);
        STEP(connectToReader());
        const QByteArray bytes = first + second.first(partBytes);
        if (readFirst)
            QVERIFY(sendAndWaitForRead(*f->reader, connection(), bytes));
        else
            f->reader->sendRaw(bytes);
        endConnection(reset);
        STEP(showsTheEnd());
    }

    // A row of addMidRecordRows() whose reset Wine's sockets do not report (the test skips it).
    static bool resetUnseenUnderWine()
    {
        QFETCH(bool, reset);
        QFETCH(bool, readFirst);
        return reset && readFirst && dravion::support::underWine();
    }

    void showsTheEnd()
    {
        QTRY_COMPARE(f->status(), QStringLiteral("disconnected"));
        QCOMPARE(caption(), QStringLiteral("Connect"));
    }

    // The reader takes what the tool sends and sends nothing, not even the event of a tag that
    // enters: the tool still shows `status` and stays connected.
    void hearsNothing(const QSignalSpy& writes, quint64 entering, const QString& status)
    {
        QVERIFY(f->reader->enterTag(entering));
        QCOMPARE(writes.size(), 0);
        QCOMPARE(f->status(), status);
        QCOMPARE(caption(), QStringLiteral("Disconnect"));
    }

    // Disconnect works while the tool waits, and the reader sees the tool go.
    void disconnectWhileWaiting()
    {
        f->button(QStringLiteral("Button1"))->click();
        QCOMPARE(caption(), QStringLiteral("Connect"));
        QCOMPARE(f->status(), QStringLiteral("disconnected"));
        QTRY_COMPARE(f->reader->clientCount(), 0);
        QVERIFY(f->boxes.isEmpty());
    }

    // From now on the reader sends one byte a write, every 2 ms.
    void deliverOneByteAtATime()
    {
        dravion::sim::Faults faults;
        faults.delivery = dravion::sim::Delivery::ByteAtATime;
        faults.gap = std::chrono::milliseconds(2);
        f->reader->setFaults(faults);
    }

    // What was sent came in many reads.
    static void cameInManyReads(const QSignalSpy& reads)
    {
        QVERIFY2(reads.size() >= 20, qPrintable(QStringLiteral("%1 reads").arg(reads.size())));
    }
};

} // namespace hostile
