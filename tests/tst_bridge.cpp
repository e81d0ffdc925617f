// dravion bridge as a process, between simulated readers in the test's own event loop and
// Debian's broker on an ephemeral port of 127.0.0.1; what it publishes is read back by a
// subscriber of the MQTT library.
#include "simulator/simulator.h"
#include "tests/brokerfixture.h"
#include "tests/support/listeningreader.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <signal.h>
#include <sys/resource.h>

#include <map>

using namespace dravion;
using namespace dravion::sim;

namespace {

// Packs the reader number above the low 16 bits and the index into them, so a tag tells where it
// came from: tagOf(2, 5) is 0xE000000000020005. An index has to stay below 65536, or it would run
// into the reader's bits.
quint64 tagOf(int reader, int index)
{
    return 0xE000'0000'0000'0000ULL | quint64(reader) << 16 | quint64(index);
}

std::unique_ptr<Simulator> makeReader(Options options = {})
{
    return dravion::support::listeningReader(options);
}

// Text that is not a JSON object gives an empty object, so a broken payload shows up in the
// callers as missing fields rather than as an error here.
QJsonObject objectOf(const QByteArray& payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// The tags of the events in the messages, in the order they came.
QList<quint64> tagsOf(const QList<MqttMessage>& messages)
{
    // A message without a readable tag adds 0 instead of being left out, so the list keeps one
    // entry for each message and a bad payload fails the comparison with the expected tags.
    QList<quint64> tags;
    for (const MqttMessage& m : messages)
        tags.append(
            objectOf(m.payload).value(QStringLiteral("tag")).toString().toULongLong(nullptr, 16));
    return tags;
}

// Each tag once, at its first place.
QList<quint64> firstOfEach(const QList<quint64>& tags)
{
    // Removes repeats without sorting: 5, 6, 5, 7 becomes 5, 6, 7. Tests that allow an event to be
    // delivered twice compare this result, which still fails when a tag is missing or first turns
    // up out of order.
    QList<quint64> result;
    for (const quint64 tag : tags)
        if (!result.contains(tag))
            result.append(tag);
    return result;
}

// Half-open like a loop: range(1, 10, 15) holds the tags with index 10 to 14, so adjoining calls
// neither overlap nor leave a gap.
QList<quint64> range(int reader, int from, int to)
{
    QList<quint64> tags;
    for (int i = from; i < to; ++i)
        tags.append(tagOf(reader, i));
    return tags;
}

void enterAll(Simulator& reader, const QList<quint64>& tags)
{
    for (const quint64 tag : tags)
        reader.enterTag(tag);
}

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& text)
{
    // The QFile is closed when the function returns, which flushes the text before a bridge
    // started with this path reads it.
    const QString path = dir.filePath(name);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
    return path;
}

// The bridge's configuration: the broker, the spool in the test's folder, the readers by name
// and port, and any more lines (whole sections).
QByteArray configOf(const QTemporaryDir& dir, const QString& url,
                    const QList<std::pair<QString, quint16>>& readers, const QString& more = {},
                    const QString& bridgeMore = {})
{
    // Some tests edit this text by searching for exact pieces of it, such as the client-id line or
    // "[readers]\n". A change of the wording or spacing here has to be made in those searches too.
    QString text = QStringLiteral("[broker]\nurl = %1\nclient-id = site-a\n").arg(url);
    // bridgeMore lands directly below the spool key, so its lines belong to [bridge]; they have to
    // end in a newline, or the [readers] heading would be glued to the last one.
    text += QStringLiteral("[bridge]\nspool = %1\n%2")
                .arg(dir.filePath(QStringLiteral("spool")), bridgeMore);
    text += QStringLiteral("[readers]\n");
    for (const auto& [name, port] : readers)
        text += QStringLiteral("%1 = 127.0.0.1:%2\n").arg(name).arg(port);
    // Appended after the reader lines: a bare key here would be read as one more reader, which is
    // why a section heading has to come first.
    text += more;
    return text.toUtf8();
}

// Events written into the spool folder so far, acknowledged or not: each record holds its topic.
int spooledEvents(const QTemporaryDir& dir, const QByteArray& topic)
{
    // Counts occurrences of the topic over the files in the folder, so an event that was written a
    // second time counts twice. The callers therefore wait for at least a number, not for an exact
    // one.
    int count = 0;
    QDirIterator files(dir.filePath(QStringLiteral("spool")), QDir::Files);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly))
            count += int(file.readAll().count(topic));
    }
    return count;
}

// Whether an event of the tag was written whole into the spool folder (its JSON to the end).
bool spooledTag(const QTemporaryDir& dir, quint64 tag)
{
    // Builds the text as it stands in the compact JSON, for example "tag":"E000000000010005", with
    // upper-case digits and the closing quote, so that a longer number does not match.
    const QByteArray text = "\"tag\":\"" + QByteArray::number(tag, 16).toUpper() + '"';
    QDirIterator files(dir.filePath(QStringLiteral("spool")), QDir::Files);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArray data = file.readAll();
        // A record cut off at the end of a file may hold the tag but has no closing brace after
        // it, so it does not count as written.
        if (const qsizetype at = data.indexOf(text); at >= 0 && data.indexOf('}', at) >= 0)
            return true;
    }
    return false;
}

// One run of the bridge program as a child process, with its standard error gathered for the
// tests. limitFileSize() has an effect only before start(), and start() has to come before waiting
// for the end, terminating or killing, since these use the process directly. The waits run the
// test's event loop, which the simulated readers in this process need in order to answer the
// bridge meanwhile.
class BridgeProcess
{
public:
    // The files the bridge writes may not grow past `bytes` (as `ulimit -f` sets it); a write
    // past it fails instead of ending the process.
    void limitFileSize(qint64 bytes) { fileSizeLimit_ = bytes; }

    void start(const QString& config)
    {
        err_.clear();
        process_ = std::make_unique<QProcess>();
        // The modifier runs in the child between fork and exec, so the limit binds the bridge and
        // not the test, which writes files of its own. An ignored signal stays ignored across
        // exec; without that, SIGXFSZ would end the bridge at the limit instead of letting write()
        // fail with EFBIG.
        if (fileSizeLimit_ > 0)
            process_->setChildProcessModifier([limit = fileSizeLimit_] {
                const rlimit bytes{rlim_t(limit), rlim_t(limit)};
                ::setrlimit(RLIMIT_FSIZE, &bytes);
                ::signal(SIGXFSZ, SIG_IGN);
            });
        // Reads the output as it arrives, so log() grows while the bridge runs. The signal comes
        // from the event loop: a loop that looks at log() without running events would see no
        // change.
        QObject::connect(process_.get(), &QProcess::readyReadStandardError, process_.get(),
                         [this] { err_ += process_->readAllStandardError(); });
        process_->setProgram(QStringLiteral(DRAVION_PROGRAM));
        process_->setArguments({QStringLiteral("bridge"), QStringLiteral("--config"), config});
        process_->start();
    }
    ~BridgeProcess()
    {
        // A test that fails returns early from its function, so the bridge may still be running
        // here. It is ended before the members are destroyed, which means output that arrives
        // during the wait still finds err_ alive.
        if (process_ && process_->state() != QProcess::NotRunning) {
            process_->kill();
            process_->waitForFinished();
        }
    }

    QString log() const { return QString::fromUtf8(err_); }
    bool waitForLog(const QString& text, int timeoutMs = 30'000)
    {
        return QTest::qWaitFor([&] { return log().contains(text); }, timeoutMs);
    }
    // The exit code once it has ended, -1 when it did not end in time or crashed.
    int finish(int timeoutMs = 30'000)
    {
        // On a timeout the process is left running, and the destructor ends it.
        if (!QTest::qWaitFor([&] { return process_->state() == QProcess::NotRunning; }, timeoutMs))
            return -1;
        // Takes what is left in the pipe after the end, so that the last lines of the bridge are
        // in log() when a test looks at it.
        err_ += process_->readAllStandardError();
        // A bridge ended by a signal has no exit code of its own; -1 keeps that apart from the
        // codes 0, 2 and 3 that the tests expect.
        return process_->exitStatus() == QProcess::NormalExit ? process_->exitCode() : -1;
    }
    // Sends SIGTERM and returns at once; the caller follows it with finish() to wait for the
    // orderly end.
    void terminate() { process_->terminate(); }
    void killHard()
    {
        // SIGKILL leaves the bridge no chance to write or send anything more, so what a later run
        // finds is what was on disk already. The wait makes sure that the old process is gone
        // before another one opens the same spool.
        process_->kill();
        process_->waitForFinished();
    }

private:
    std::unique_ptr<QProcess> process_;
    QByteArray err_;
    qint64 fileSizeLimit_ = 0;
};

// Waits until the reader has a logged-in client, and that client has asked for the buffer.
bool waitUntilFollowed(Simulator& reader, int timeoutMs = 20'000)
{
    // The condition is the login count alone, and it has to be exactly one. Tests that must know
    // that the request for the buffer has arrived watch recordReceived as well.
    return QTest::qWaitFor([&] { return reader.loggedInCount() == 1; }, timeoutMs);
}

// "Every 5 s" and the like: the case's own definition of how long something lasts.
void passTime(int ms)
{
    // Waits inside the event loop, so the simulated readers go on serving the bridge, which a
    // plain sleep would prevent. The wait ends when the timer fires; the extra 10 s are just an
    // upper bound for a slow machine.
    QTimer timer;
    timer.setSingleShot(true);
    QSignalSpy done(&timer, &QTimer::timeout);
    timer.start(ms);
    done.wait(ms + 10'000);
}

} // namespace

// Each test builds its own reader, folder and bridge, so the class holds no state and the order of
// the tests does not matter. Where a subscriber has to see what a bridge publishes, it is
// subscribed before that bridge starts, or has a session at the broker. The bridge is declared
// after the temporary folder and is therefore ended before the folder is removed.
class TestBridge : public QObject
{
    Q_OBJECT

private slots:
    void threeReadersUnderTheirNamesInOrder();
    void readerThatClosesAndResetsLosesNothingAndRepeatsNothing();
    void brokerAwayFiveSecondsDeliversEverythingInOrder();
    void bridgeKilledWhileBrokerIsAwayDeliversItsSpool();
    void killBetweenSendingAndAcknowledgementDeliversAgainInOrder();
    void fullSpoolDropsTheOldest();
    void restartedBridgePublishesOnlyTheBufferedEventsItHadNot_data();
    void restartedBridgePublishesOnlyTheBufferedEventsItHadNot();
    void spoolWriteErrorIsSaidOnceAndOnceWhenOver();
    void eventsAFailedSpoolWriteHeldSurviveAKill();
    void refusedReaderPasswordIsRetriedNoFasterThanThePause();
    void brokerRefusingTheBridgeEndsWithExitCode3();
    void malformedConfigNamesTheKey_data();
    void malformedConfigNamesTheKey();
};

// Checks the topics and payloads of an undisturbed run from start to SIGTERM. Three readers feed
// one bridge, and the events of each have to appear under its configured name, complete and in
// order.
void TestBridge::threeReadersUnderTheirNamesInOrder()
{
    Broker broker;
    QVERIFY(broker.start());
    // The wildcard takes in the events, tags and status topics of the readers as well as the
    // bridge's own status and stats.
    Subscriber subscriber(broker.url(), QStringLiteral("dravion/#"));
    QVERIFY(subscriber.waitUntilSubscribed());

    std::vector<std::unique_ptr<Simulator>> readers;
    QList<std::pair<QString, quint16>> names;
    for (int r = 1; r <= 3; ++r) {
        readers.push_back(makeReader());
        names.append({QStringLiteral("dock%1").arg(r), readers.back()->serverPort()});
    }
    QTemporaryDir dir;
    BridgeProcess bridge;
    bridge.start(writeFile(dir, QStringLiteral("bridge.ini"), configOf(dir, broker.url(), names)));
    for (const auto& reader : readers)
        QVERIFY(waitUntilFollowed(*reader));

    constexpr int count = 30;
    // Interleaves the readers: index 0 at dock1, dock2 and dock3, then index 1, and so on. Since
    // the reader number is part of the tag, an event that went out under the wrong name shows up
    // as a foreign tag in that topic.
    for (int i = 0; i < count; ++i)
        for (int r = 1; r <= 3; ++r)
            readers[std::size_t(r - 1)]->enterTag(tagOf(r, i));
    // Makes the 31st event of each reader, the one whose action is 0, and takes the first tag out
    // of the field.
    for (int r = 1; r <= 3; ++r)
        readers[std::size_t(r - 1)]->leaveTag(tagOf(r, 0));

    const QRegularExpression isoMs(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z$"));
    for (int r = 1; r <= 3; ++r) {
        const QString name = QStringLiteral("dock%1").arg(r);
        const QString topic = QStringLiteral("dravion/%1/events").arg(name);
        QVERIFY2(subscriber.waitFor([&] { return subscriber.on(topic).size() >= count + 1; }),
                 qPrintable(bridge.log()));
        const QList<MqttMessage> events = subscriber.on(topic);
        // The wait above is content with 31 or more; this comparison is what catches an event too
        // many.
        QCOMPARE(events.size(), count + 1);
        // The first tag stands in the list twice, at the front for entering and at the end for
        // leaving.
        QCOMPARE(tagsOf(events), range(r, 0, count) << tagOf(r, 0));
        for (qsizetype i = 0; i < events.size(); ++i) {
            const QJsonObject event = objectOf(events[i].payload);
            QCOMPARE(event.value(QStringLiteral("reader")).toString(), name);
            QCOMPARE(event.value(QStringLiteral("cmd")).toString(), QStringLiteral("0300"));
            // The schema of `dravion events --format jsonl`: counts as numbers, IDs as strings.
            QVERIFY(event.value(QStringLiteral("action")).isDouble());
            // The events with i from 0 to 29 are the entries and carry 1; the one with i = 30 is
            // the departure and carries 0.
            QCOMPARE(event.value(QStringLiteral("action")).toInteger(), i < count ? 1 : 0);
            QVERIFY(event.value(QStringLiteral("length")).isDouble());
            QCOMPARE(event.value(QStringLiteral("length")).toInteger(), 25);
            // The default is the opposite of what is expected, so a payload without the field
            // fails instead of passing as false.
            QCOMPARE(event.value(QStringLiteral("buffered")).toBool(true), false);
            QVERIFY2(isoMs.match(event.value(QStringLiteral("received")).toString()).hasMatch(),
                     events[i].payload.constData());
            QVERIFY(!events[i].retained);
        }
        // The field as the flash tool lists it: the first tag has left.
        QJsonArray field;
        for (int i = 1; i < count; ++i)
            field.append(QString::number(tagOf(r, i), 16).toUpper());
        // The payload is compared byte for byte, so the order of the tags and the compact form
        // count too. Earlier, shorter or longer lists may arrive first; the wait lasts until the
        // latest one is the expected 29 tags.
        const QByteArray fieldJson = QJsonDocument(field).toJson(QJsonDocument::Compact);
        const QString tagsTopic = QStringLiteral("dravion/%1/tags").arg(name);
        QVERIFY2(subscriber.waitFor([&] { return subscriber.last(tagsTopic) == fieldJson; }),
                 subscriber.last(tagsTopic).constData());
        QCOMPARE(subscriber.last(QStringLiteral("dravion/%1/status").arg(name)),
                 QByteArray("online"));
    }
    QCOMPARE(subscriber.last(QStringLiteral("dravion/bridge/site-a/status")), QByteArray("online"));

    // The first stats, ten seconds after the start.
    const QString statsTopic = QStringLiteral("dravion/bridge/site-a/stats");
    // last() is compared with a null value, not an empty one, so an empty stats message would end
    // the wait and fail at the next check. The 20 s leave room beyond the ten until the first
    // stats.
    QVERIFY(subscriber.waitFor([&] { return !subscriber.last(statsTopic).isNull(); }, 20'000));
    const QJsonObject stats = objectOf(subscriber.last(statsTopic));
    QVERIFY2(stats.value(QStringLiteral("spool_depth")).isDouble(),
             subscriber.last(statsTopic).constData());
    // The default of -1 makes a missing field fail, since 0 is a valid delay; the reconnects below
    // are read in the same way.
    QVERIFY(stats.value(QStringLiteral("longest_delay_ms")).toDouble(-1) >= 0);
    for (int r = 1; r <= 3; ++r) {
        const QJsonObject reader = stats.value(QStringLiteral("readers"))
                                       .toObject()
                                       .value(QStringLiteral("dock%1").arg(r))
                                       .toObject();
        QVERIFY2(reader.value(QStringLiteral("events_per_second")).toDouble() > 0,
                 subscriber.last(statsTopic).constData());
        QCOMPARE(reader.value(QStringLiteral("reconnects")).toInt(-1), 0);
    }

    // SIGTERM: the states go out as offline, the Last Will is not needed.
    bridge.terminate();
    QVERIFY2(bridge.finish() == 0, qPrintable(bridge.log()));
    // The bridge has ended, but its last messages may still be on their way from the broker, so
    // this one is waited for. The readers' states below are then read without a wait, which counts
    // on their having arrived no later than the bridge's own.
    QVERIFY(subscriber.waitFor([&] {
        return subscriber.last(QStringLiteral("dravion/bridge/site-a/status")) == "offline";
    }));
    for (int r = 1; r <= 3; ++r)
        QCOMPARE(subscriber.last(QStringLiteral("dravion/dock%1/status").arg(r)),
                 QByteArray("offline"));
}

// Goes through two interruptions by the reader and a third with nothing new. Tags 0 to 9, 15 to
// 19, 25 to 29 and 30 are entered while the bridge is connected, 10 to 14 and 20 to 24 while it is
// not. The reader's buffer also holds events the bridge has published before, which must not go
// out again.
void TestBridge::readerThatClosesAndResetsLosesNothingAndRepeatsNothing()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    Subscriber subscriber(broker.url(), topic);
    QVERIFY(subscriber.waitUntilSubscribed());
    auto reader = makeReader();
    QTemporaryDir dir;
    BridgeProcess bridge;
    bridge.start(writeFile(dir, QStringLiteral("bridge.ini"),
                           configOf(dir, broker.url(), {{"dock1", reader->serverPort()}})));
    QVERIFY(waitUntilFollowed(*reader));
    // n is the total since the start of the test, not the number of new events.
    auto published = [&](qsizetype n) {
        return subscriber.waitFor([&] { return subscriber.on(topic).size() >= n; });
    };

    enterAll(*reader, range(1, 0, 10));
    QVERIFY(published(10));
    // Closed: what happens meanwhile waits in the reader's buffer, with all that came before.
    reader->closeClients();
    // The tags that follow have to find no client, or they would go out live and the buffered flag
    // checked at the end would be wrong.
    QTRY_COMPARE_WITH_TIMEOUT(reader->clientCount(), 0, 10'000);
    enterAll(*reader, range(1, 10, 15));
    QVERIFY(waitUntilFollowed(*reader));
    QVERIFY2(published(15), qPrintable(bridge.log()));
    enterAll(*reader, range(1, 15, 20));
    QVERIFY(published(20));
    // Reset.
    reader->resetClients();
    QTRY_COMPARE_WITH_TIMEOUT(reader->clientCount(), 0, 10'000);
    enterAll(*reader, range(1, 20, 25));
    QVERIFY(waitUntilFollowed(*reader));
    QVERIFY(published(25));
    enterAll(*reader, range(1, 25, 30));
    QVERIFY(published(30));

    // A third answer of the buffer, all of it published before: nothing more.
    reader->closeClients();
    QTRY_COMPARE_WITH_TIMEOUT(reader->clientCount(), 0, 10'000);
    QVERIFY(waitUntilFollowed(*reader));
    // Serves as an end mark: once this live event has arrived, repeats from the buffer answered
    // before it would have arrived too, and the exact comparison below would show them.
    reader->enterTag(tagOf(1, 30));
    QVERIFY(published(31));

    const QList<MqttMessage> events = subscriber.on(topic);
    QCOMPARE(tagsOf(events), range(1, 0, 31));
    for (qsizetype i = 0; i < events.size(); ++i) {
        // The position equals the tag's index here, because the comparison above has just found
        // the list to be exactly 0 to 30. Positions 10 to 14 and 20 to 24 came out of the reader's
        // buffer after a reconnect.
        const bool whileAway = (i >= 10 && i < 15) || (i >= 20 && i < 25);
        QCOMPARE(objectOf(events[i].payload).value(QStringLiteral("buffered")).toBool(), whileAway);
    }
    QVERIFY2(
        bridge.log().contains(
            QStringLiteral("dock1 (127.0.0.1:%1): the reader closed").arg(reader->serverPort())),
        qPrintable(bridge.log()));
}

// The reader stays connected while the broker is gone, so the bridge has to hold the events
// itself. Tags 10 to 19 come at the start of the outage, 20 to 24 near its end and 25 to 29 once
// the broker is back.
void TestBridge::brokerAwayFiveSecondsDeliversEverythingInOrder()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    // A session of its own at the broker: what comes while it is away waits there.
    auto subscriber =
        std::make_unique<Subscriber>(broker.url(), topic, false, QStringLiteral("test-persistent"));
    QVERIFY(subscriber->waitUntilSubscribed());
    auto reader = makeReader();
    QTemporaryDir dir;
    BridgeProcess bridge;
    bridge.start(writeFile(dir, QStringLiteral("bridge.ini"),
                           configOf(dir, broker.url(), {{"dock1", reader->serverPort()}})));
    QVERIFY(waitUntilFollowed(*reader));

    enterAll(*reader, range(1, 0, 10));
    QVERIFY(subscriber->waitFor([&] { return subscriber->on(topic).size() >= 10; }));
    broker.stop();
    // Waits until the bridge has noticed the loss, so that the next ten events are taken in while
    // it knows that it has no broker.
    QVERIFY(bridge.waitForLog(QStringLiteral("the connection to the broker at")));
    enterAll(*reader, range(1, 10, 20));
    passTime(5000);
    enterAll(*reader, range(1, 20, 25));
    // The bridge's configuration holds the URL from the first start, so the broker has to come
    // back at the same address to be found again.
    QVERIFY(broker.start());
    QVERIFY2(bridge.waitForLog(QStringLiteral("is back")), qPrintable(bridge.log()));
    enterAll(*reader, range(1, 25, 30));

    // Counts distinct tags: with repeats counted as well, 30 messages could be reached before the
    // last tag is in.
    QVERIFY2(subscriber->waitFor(
                 [&] { return firstOfEach(tagsOf(subscriber->on(topic))).size() >= 30; }),
             qPrintable(bridge.log()));
    // At least once, in order: an event in flight when the broker went may come again.
    const QList<quint64> tags = tagsOf(subscriber->on(topic));
    QCOMPARE(firstOfEach(tags), range(1, 0, 30));
    if (tags.size() > 30)
        qInfo("%d events came twice (in flight when the broker went)", int(tags.size() - 30));
}

// Two runs of the bridge share one configuration and so one spool folder. The first takes in tags
// 5 to 14 without a broker and is killed; the second has to deliver them, and must recognise what
// the reader's buffer repeats.
void TestBridge::bridgeKilledWhileBrokerIsAwayDeliversItsSpool()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    Subscriber subscriber(broker.url(), topic, false, QStringLiteral("test-persistent"));
    QVERIFY(subscriber.waitUntilSubscribed());
    auto reader = makeReader();
    QTemporaryDir dir;
    const QString config =
        writeFile(dir, QStringLiteral("bridge.ini"),
                  configOf(dir, broker.url(), {{"dock1", reader->serverPort()}}));
    {
        BridgeProcess bridge;
        bridge.start(config);
        QVERIFY(waitUntilFollowed(*reader));
        enterAll(*reader, range(1, 0, 5));
        QVERIFY(subscriber.waitFor([&] { return subscriber.on(topic).size() >= 5; }));
        broker.stop();
        QVERIFY(bridge.waitForLog(QStringLiteral("the connection to the broker at")));
        enterAll(*reader, range(1, 5, 15));
        // On disk before the kill.
        QTRY_VERIFY_WITH_TIMEOUT(spooledEvents(dir, topic.toUtf8()) >= 15, 20'000);
        bridge.killHard();
    }
    // Started before the second run, so that the bridge finds a broker at its first attempt. The
    // subscriber object lives on from the beginning and keeps the five messages it already has.
    QVERIFY(broker.start());
    QSignalSpy asked(reader.get(), &Simulator::recordReceived);
    BridgeProcess again;
    again.start(config);
    QVERIFY2(again.waitForLog(QStringLiteral(" events from an earlier run")),
             qPrintable(again.log()));
    // The ten that came while the broker was away, and those whose delivery it had not
    // acknowledged when it went (as many as were on their way).
    const QRegularExpressionMatch held =
        QRegularExpression(QStringLiteral("the spool holds (\\d+) events from an earlier run"))
            .match(again.log());
    QVERIFY2(held.hasMatch(), qPrintable(again.log()));
    // Ten events came without a broker and are certain to be held. The five before them reached
    // the subscriber, but the bridge may have missed up to five acknowledgements, which gives 10
    // to 15.
    QVERIFY2(held.captured(1).toInt() >= 10 && held.captured(1).toInt() <= 15,
             qPrintable(again.log()));
    // One more live event once the reader has answered the new run's request for its buffer.
    QVERIFY(waitUntilFollowed(*reader));
    QVERIFY(asked.wait(20'000));
    // Entered after the request for the buffer, so that it comes as a live event and not as part
    // of the answer.
    reader->enterTag(tagOf(1, 15));
    QVERIFY2(
        subscriber.waitFor([&] { return tagsOf(subscriber.on(topic)).contains(tagOf(1, 15)); }),
        qPrintable(again.log()));
    // The spool's events, as they were received live, in order, then the new one; the reader's
    // buffer holds nothing the bridge had not passed on (it remembers that across the kill).
    QList<quint64> live, buffered;
    // The conditional picks one of the two lists, and the tag is appended to that one. The flag is
    // taken from the payload, so an event from the spool keeps the value it had when it was
    // received.
    for (const MqttMessage& m : subscriber.on(topic))
        (objectOf(m.payload).value(QStringLiteral("buffered")).toBool() ? buffered : live)
            .append(tagsOf({m}));
    // Repeats are taken out first, because an event whose acknowledgement was lost may come twice.
    // The buffered list below gets no such allowance: a single entry there would mean that the
    // bridge forgot what it had passed on.
    QCOMPARE(firstOfEach(live), range(1, 0, 16));
    QCOMPARE(buffered, QList<quint64>{});
}

// Covers events that were sent but not confirmed. Sending must not take them out of the spool, so
// the second run has to deliver tags 5 to 19 again, in order.
void TestBridge::killBetweenSendingAndAcknowledgementDeliversAgainInOrder()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    auto reader = makeReader();
    QTemporaryDir dir;
    const QString config =
        writeFile(dir, QStringLiteral("bridge.ini"),
                  configOf(dir, broker.url(), {{"dock1", reader->serverPort()}}));
    {
        Subscriber subscriber(broker.url(), topic);
        QVERIFY(subscriber.waitUntilSubscribed());
        BridgeProcess bridge;
        bridge.start(config);
        QVERIFY(waitUntilFollowed(*reader));
        enterAll(*reader, range(1, 0, 5));
        QVERIFY(subscriber.waitFor([&] { return subscriber.on(topic).size() >= 5; }));
        // The broker takes what is sent and acknowledges nothing; the events go out and stay
        // in the spool.
        broker.freeze();
        enterAll(*reader, range(1, 5, 15));
        QTRY_VERIFY_WITH_TIMEOUT(spooledEvents(dir, topic.toUtf8()) >= 15, 20'000);
        // Later turns write the spool again: none of it counts as delivered.
        enterAll(*reader, range(1, 15, 20));
        // The count covers the first five as well, so 20 means that tags 0 to 19 have been
        // written.
        QTRY_VERIFY_WITH_TIMEOUT(spooledEvents(dir, topic.toUtf8()) >= 20, 20'000);
        // The bridge goes first, so it does not see the broker's end and cannot react to it.
        bridge.killHard();
        broker.killHard();
    }
    QVERIFY(broker.start());
    // Subscribed before the second run starts, so the whole redelivery passes it. It is a new
    // subscriber with its own client ID and does not carry over what the first one received.
    Subscriber subscriber(broker.url(), topic, true, QStringLiteral("test-after"));
    QVERIFY(subscriber.waitUntilSubscribed());
    BridgeProcess again;
    again.start(config);
    // The number is exact: tags 5 to 19 are 15 events. More would mean that delivered ones were
    // kept, fewer that unconfirmed ones were dropped.
    QVERIFY2(again.waitForLog(QStringLiteral("the spool holds 15 events from an earlier run")),
             qPrintable(again.log()));
    QList<quint64> live;
    QVERIFY2(subscriber.waitFor([&] {
        // The condition is checked repeatedly and builds the list from the full set of messages
        // each time; without the clearing, one event would be counted again at every check.
        live.clear();
        for (const MqttMessage& m : subscriber.on(topic))
            if (!objectOf(m.payload).value(QStringLiteral("buffered")).toBool())
                live.append(tagsOf({m}));
        return live.size() >= 15;
    }),
             qPrintable(again.log()));
    // Compared without removing repeats: the broker stays up during this run, so a tag that came
    // twice would be an error.
    QCOMPARE(live, range(1, 5, 20));
}

// The broker is away when the bridge starts, so nothing can leave the spool while the reader's 15
// events come in. With room for 2 KiB, the older ones have to make way, and what arrives later has
// to be the newest part without a gap.
void TestBridge::fullSpoolDropsTheOldest()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    Subscriber subscriber(broker.url(), topic, false, QStringLiteral("test-persistent"));
    QVERIFY(subscriber.waitUntilSubscribed());
    // Stopped only after the subscriber has its session, so that the broker can keep messages for
    // it after the restart.
    broker.stop();
    // The reader's buffer, 15 events, comes in one answer; the spool holds a few of them.
    Options options;
    options.prefillBuffer = 15;
    auto reader = makeReader(options);
    // The expected events are taken from the reader before the bridge connects, in the order of
    // its buffer.
    const QList<TagEventRecord> buffered = reader->world().buffered();
    QCOMPARE(buffered.size(), 15);
    QTemporaryDir dir;
    BridgeProcess bridge;
    bridge.start(writeFile(dir, QStringLiteral("bridge.ini"),
                           configOf(dir, broker.url(), {{"dock1", reader->serverPort()}}, {},
                                    QStringLiteral("spool-limit = 2KiB\n"))));
    QVERIFY2(bridge.waitForLog(QStringLiteral("the spool is full (2048 bytes)")),
             qPrintable(bridge.log()));
    QVERIFY(broker.start());
    QVERIFY2(subscriber.waitFor([&] { return !subscriber.on(topic).isEmpty(); }),
             qPrintable(bridge.log()));
    // The orderly end makes the log complete for the check of the line about dropped events.
    bridge.terminate();
    QVERIFY2(bridge.finish() == 0, qPrintable(bridge.log()));
    QVERIFY2(bridge.log().contains(QStringLiteral("oldest events dropped")),
             qPrintable(bridge.log()));
    QStringList published, all;
    for (const MqttMessage& m : subscriber.on(topic)) {
        const QJsonObject event = objectOf(m.payload);
        // Tag and timestamp together name an event, since the same tag may occur in more than one
        // of them.
        published.append(event.value(QStringLiteral("tag")).toString() + u'@' +
                         event.value(QStringLiteral("timestamp")).toString());
    }
    // Written as the payload has it: upper-case hex, the timestamp padded with zeros to 14 digits,
    // so that the two lists can be compared as text.
    for (const TagEventRecord& event : buffered)
        all.append(QString::number(event.tagId(), 16).toUpper() + u'@' +
                   QString::number(event.timestamp(), 16).toUpper().rightJustified(14, u'0'));
    // The newest, every one the spool kept, in order: the oldest were dropped and nothing else.
    QVERIFY2(published.size() < all.size(), qPrintable(published.join(u' ')));
    // The published events have to be the tail of the buffer: if 6 of the 15 arrive, they are
    // compared with all.mid(9), the last 6.
    QCOMPARE(published, all.mid(all.size() - published.size()));
}

void TestBridge::restartedBridgePublishesOnlyTheBufferedEventsItHadNot_data()
{
    // The two rows end the first run with SIGTERM or with SIGKILL. What the bridge remembers of
    // the published events has to survive both, so it cannot depend on an orderly end.
    QTest::addColumn<bool>("killed");
    QTest::newRow("stopped") << false;
    QTest::newRow("killed") << true;
}

// The reader's buffer holds 15 events when the second run asks for it, and ten of them were
// published by the first run. Only tags 10 to 14 may go out from the buffer.
void TestBridge::restartedBridgePublishesOnlyTheBufferedEventsItHadNot()
{
    QFETCH(bool, killed);
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    Subscriber subscriber(broker.url(), topic);
    QVERIFY(subscriber.waitUntilSubscribed());
    auto reader = makeReader();
    QTemporaryDir dir;
    const QString config =
        writeFile(dir, QStringLiteral("bridge.ini"),
                  configOf(dir, broker.url(), {{"dock1", reader->serverPort()}}));
    {
        BridgeProcess bridge;
        bridge.start(config);
        QVERIFY(waitUntilFollowed(*reader));
        enterAll(*reader, range(1, 0, 10));
        QVERIFY2(subscriber.waitFor([&] { return subscriber.on(topic).size() >= 10; }),
                 qPrintable(bridge.log()));
        if (killed) {
            bridge.killHard();
        } else {
            bridge.terminate();
            QCOMPARE(bridge.finish(), 0);
        }
    }
    // The reader has to have seen the connection end, or the next tags might still be sent to the
    // old client.
    QTRY_COMPARE_WITH_TIMEOUT(reader->clientCount(), 0, 10'000);
    // While no bridge follows the reader: these wait in its buffer, after the ten.
    enterAll(*reader, range(1, 10, 15));
    QSignalSpy asked(reader.get(), &Simulator::recordReceived);
    BridgeProcess again;
    again.start(config);
    QVERIFY(waitUntilFollowed(*reader));
    // Live again once the reader has the request for its buffer (and so answered it).
    QVERIFY(asked.wait(20'000));
    // Marks the end of the second run's output: as soon as it is there, the answer to the buffer
    // request has been dealt with.
    reader->enterTag(tagOf(1, 15));
    QVERIFY2(
        subscriber.waitFor([&] { return tagsOf(subscriber.on(topic)).contains(tagOf(1, 15)); }),
        qPrintable(again.log()));
    // From the buffer only the five; live, the new one, and after a kill again what the broker
    // had not acknowledged yet (from the spool: at least once).
    QList<quint64> buffered, live;
    // Skips the ten messages of the first run and sorts the rest by their flag.
    for (const MqttMessage& m : subscriber.on(topic).mid(10))
        (objectOf(m.payload).value(QStringLiteral("buffered")).toBool() ? buffered : live)
            .append(tagsOf({m}));
    // An exact comparison: one of the first ten coming out of the buffer again would fail here.
    QCOMPARE(buffered, range(1, 10, 15));
    QCOMPARE(live.last(), tagOf(1, 15));
    // After an orderly stop the new tag has to be the only live one: for another entry, killed is
    // false and the check fails. After a kill, other entries are accepted if they are among the
    // first ten.
    for (const quint64 tag : live.first(live.size() - 1))
        QVERIFY(killed && range(1, 0, 10).contains(tag));
}

// Lets the spool fail and recover while the broker stays reachable. The events have to be
// delivered all the same, and the log may have one line for a failure and one for its end, not one
// for each event.
void TestBridge::spoolWriteErrorIsSaidOnceAndOnceWhenOver()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    Subscriber subscriber(broker.url(), topic);
    QVERIFY(subscriber.waitUntilSubscribed());
    auto reader = makeReader();
    QTemporaryDir dir;
    BridgeProcess bridge;
    // A segment starts anew past 4 KiB with this limit, and no file may grow past 3,000 bytes:
    // each segment fails after about ten events, until the next one starts.
    bridge.limitFileSize(3000);
    bridge.start(writeFile(dir, QStringLiteral("bridge.ini"),
                           configOf(dir, broker.url(), {{"dock1", reader->serverPort()}}, {},
                                    QStringLiteral("spool-limit = 32KiB\n"))));
    QVERIFY(waitUntilFollowed(*reader));
    // One event a turn, each after the one before was delivered.
    for (int i = 0; i < 40; ++i) {
        reader->enterTag(tagOf(1, i));
        // After the tag with index i there have to be i + 1 messages. Waiting for them keeps each
        // event in a write of its own, so the file reaches its limit in small steps.
        QVERIFY2(subscriber.waitFor([&] { return subscriber.on(topic).size() > i; }),
                 qPrintable(bridge.log()));
    }
    // Includes the events whose write to the spool failed: a full or broken disk must not hold up
    // delivery.
    QCOMPARE(firstOfEach(tagsOf(subscriber.on(topic))), range(1, 0, 40));
    bridge.terminate();
    QCOMPARE(bridge.finish(), 0);
    // Each time the spool failed: one line, then one when it was over, never two of the same
    // in a row.
    QStringList said;
    for (const QString& line : bridge.log().split(u'\n'))
        if (line.contains(QStringLiteral("the spool cannot be written")))
            said.append(QStringLiteral("failed"));
        else if (line.contains(QStringLiteral("the spool can be written again")))
            said.append(QStringLiteral("over"));
    // At least one failure and one recovery have to be seen, otherwise the limit had no effect and
    // the alternation below would prove nothing.
    QVERIFY2(said.size() >= 2, qPrintable(bridge.log()));
    // Even positions are failures and odd ones recoveries. The list may end with a failure, as the
    // last segment need not have been replaced when the bridge stops.
    for (qsizetype i = 0; i < said.size(); ++i)
        QCOMPARE(said[i], i % 2 == 0 ? QStringLiteral("failed") : QStringLiteral("over"));
}

// Joins a failing spool with an absent broker: the events are neither delivered nor at first
// written. The bridge has to write them again later, and after a kill the next run has to find all
// 30.
void TestBridge::eventsAFailedSpoolWriteHeldSurviveAKill()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString topic = QStringLiteral("dravion/dock1/events");
    Subscriber subscriber(broker.url(), topic, false, QStringLiteral("test-persistent"));
    QVERIFY(subscriber.waitUntilSubscribed());
    // Without a broker from the start, no event is acknowledged, so each one has to stay in the
    // spool.
    broker.stop();
    auto reader = makeReader();
    QTemporaryDir dir;
    const QString config = writeFile(dir, QStringLiteral("bridge.ini"),
                                     configOf(dir, broker.url(), {{"dock1", reader->serverPort()}},
                                              {}, QStringLiteral("spool-limit = 32KiB\n")));
    {
        // As above: a segment fails after about ten events, while nothing is acknowledged.
        BridgeProcess bridge;
        bridge.limitFileSize(3000);
        bridge.start(config);
        QVERIFY(waitUntilFollowed(*reader));
        // One event at a time, each once the one before is on disk (written anew after a
        // write that failed).
        for (int i = 0; i < 30; ++i) {
            reader->enterTag(tagOf(1, i));
            // Looks for the complete record on disk and polls, because a write that failed is made
            // up for later. This is what makes the kill after the loop a fair test: the 30 events
            // are known to have been written.
            QTRY_VERIFY2_WITH_TIMEOUT(spooledTag(dir, tagOf(1, i)), qPrintable(bridge.log()),
                                      20'000);
        }
        // Makes sure that a write failed during the run; without a failure the test would show no
        // more than an ordinary restart.
        QVERIFY2(bridge.log().contains(QStringLiteral("the spool cannot be written")),
                 qPrintable(bridge.log()));
        bridge.killHard();
    }
    QVERIFY(broker.start());
    BridgeProcess again;
    again.start(config);
    // Exactly 30: an event that was written anew after a failure must not be counted twice when
    // the spool is read.
    QVERIFY2(again.waitForLog(QStringLiteral("the spool holds 30 events from an earlier run")),
             qPrintable(again.log()));
    QVERIFY2(subscriber.waitFor([&] { return subscriber.on(topic).size() >= 30; }),
             qPrintable(again.log()));
    QList<quint64> live;
    for (const MqttMessage& m : subscriber.on(topic))
        if (!objectOf(m.payload).value(QStringLiteral("buffered")).toBool())
            live.append(tagsOf({m}));
    QCOMPARE(firstOfEach(live), range(1, 0, 30));
}

// Measures the pauses between login attempts from the reader's side, by the times of its refusals,
// so what the bridge says about its pauses does not matter.
void TestBridge::refusedReaderPasswordIsRetriedNoFasterThanThePause()
{
    Broker broker;
    QVERIFY(broker.start());
    const QString statusTopic = QStringLiteral("dravion/dock1/status");
    Subscriber subscriber(broker.url(), statusTopic);
    QVERIFY(subscriber.waitUntilSubscribed());
    Options options;
    options.password = QStringLiteral("secret");
    auto reader = makeReader(options);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> refusals;
    // Notes the time of each refusal. Just the differences are used, so the time the bridge takes
    // to start does not count.
    QObject::connect(reader.get(), &Simulator::clientRefused, reader.get(),
                     [&](int) { refusals.append(clock.elapsed()); });
    QTemporaryDir dir;
    const QString passwordFile = writeFile(dir, QStringLiteral("dock1.pw"), "not the secret\n");
    BridgeProcess bridge;
    bridge.start(
        writeFile(dir, QStringLiteral("bridge.ini"),
                  configOf(dir, broker.url(), {{"dock1", reader->serverPort()}},
                           QStringLiteral("[passwords]\ndock1 = %1\n").arg(passwordFile))));
    QVERIFY2(subscriber.waitFor([&] { return subscriber.last(statusTopic) == "password refused"; }),
             qPrintable(bridge.log()));
    // Four refusals give the three pauses checked below. The checks are lower limits, so a slow
    // machine, which makes the pauses longer, does not fail them.
    QVERIFY(QTest::qWaitFor([&] { return refusals.size() >= 4; }, 30'000));
    // 0.5 s, 1 s, 2 s at least between the attempts.
    QVERIFY2(refusals[1] - refusals[0] >= 500,
             qPrintable(QString::number(refusals[1] - refusals[0])));
    QVERIFY2(refusals[2] - refusals[1] >= 1000,
             qPrintable(QString::number(refusals[2] - refusals[1])));
    QVERIFY2(refusals[3] - refusals[2] >= 2000,
             qPrintable(QString::number(refusals[3] - refusals[2])));
    // Said once, not at every attempt.
    QCOMPARE(bridge.log().count(QStringLiteral("refused the password")), 1);
}

// A wrong password at the broker will not mend itself, so the bridge has to give up with a code of
// its own, unlike the refusal by a reader, which it retries.
void TestBridge::brokerRefusingTheBridgeEndsWithExitCode3()
{
    Broker broker({{QStringLiteral("bridge"), QStringLiteral("right")}});
    QVERIFY2(broker.start(), qPrintable(broker.log()));
    auto reader = makeReader();
    QTemporaryDir dir;
    const QString passwordFile = writeFile(dir, QStringLiteral("broker.pw"), "wrong\n");
    QString config =
        QString::fromUtf8(configOf(dir, broker.url(), {{"dock1", reader->serverPort()}}));
    // Adds the user and the password file right after the client ID, which keeps them in the
    // [broker] section.
    config.replace(QStringLiteral("client-id = site-a\n"),
                   QStringLiteral("client-id = site-a\nuser = bridge\npassword-file = %1\n")
                       .arg(passwordFile));
    BridgeProcess bridge;
    bridge.start(writeFile(dir, QStringLiteral("bridge.ini"), config.toUtf8()));
    QVERIFY2(bridge.finish() == 3, qPrintable(bridge.log()));
    // One line break means one line: a single message without further attempts or follow-up
    // errors.
    QCOMPARE(bridge.log().count(u'\n'), 1);
    QVERIFY2(bridge.log().contains(QStringLiteral("refused the bridge")), qPrintable(bridge.log()));
    // The word is the content of the password file, so this checks that the password does not get
    // into the log. The file's name does not contain it, and its path may be named.
    QVERIFY(!bridge.log().contains(QStringLiteral("wrong")));
}

void TestBridge::malformedConfigNamesTheKey_data()
{
    // Each row spoils one thing in a good configuration. FROM has to be text that configOf()
    // writes, and a text that starts with @ is added at the end instead.
    QTest::addColumn<QString>("change"); // FROM=>TO in the good file, or an added line
    QTest::addColumn<QString>("key");

    QTest::newRow("unknown key") << "client-id = site-a\n=>client-id = site-a\ncolour = blue\n"
                                 << "[broker] colour: unknown key";
    QTest::newRow("unknown section") << "[readers]\n=>[reader]\nx = 1\n[readers]\n"
                                     << "[reader] x: unknown key";
    QTest::newRow("not an MQTT URL") << "url = mqtt://=>url = http://"
                                     << "[broker] url:";
    QTest::newRow("URL without host") << "url = mqtt://127.0.0.1=>url = mqtt://"
                                      << "[broker] url:";
    // Nothing stands after the arrow, so the line is removed.
    QTest::newRow("no client id") << "client-id = site-a\n=>"
                                  << "[broker] client-id:";
    QTest::newRow("bad address") << "= 127.0.0.1:=>= 127.0.0.300:"
                                 << "[readers] dock1:";
    // Port numbers end at 65535. The faulty line is a second reader, so the message has to name
    // dock2 and not the good dock1.
    QTest::newRow("bad port") << "[readers]\n=>[readers]\ndock2 = 127.0.0.1:70000\n"
                              << "[readers] dock2:";
    // The bridge's own topics lie under dravion/bridge/, where a reader of that name would publish
    // too.
    QTest::newRow("reader named bridge") << "[readers]\n=>[readers]\nbridge = 127.0.0.1\n"
                                         << "[readers] bridge:";
    QTest::newRow("missing password file") << "@[passwords]\ndock1 = /nonexistent/dock1.pw\n"
                                           << "[passwords] dock1:";
    // The file named is an ordinary one on Debian, so what remains to be reported is that there is
    // no reader dock9.
    QTest::newRow("password of no reader") << "@[passwords]\ndock9 = /etc/hostname\n"
                                           << "[passwords] dock9:";
    QTest::newRow("missing broker password file")
        << "client-id = site-a\n=>client-id = site-a\nuser = u\npassword-file = /nonexistent\n"
        << "[broker] password-file:";
    QTest::newRow("bad spool limit") << "[bridge]\n=>[bridge]\nspool-limit = lots\n"
                                     << "[bridge] spool-limit:";
}

// Applies a row's change and expects the bridge to end with code 2 and one line that names the
// section and key, before it has opened a connection.
void TestBridge::malformedConfigNamesTheKey()
{
    QFETCH(QString, change);
    QFETCH(QString, key);
    // Nothing may connect: neither to the reader nor to the broker.
    auto reader = makeReader();
    QSignalSpy readerClients(reader.get(), &Simulator::clientConnected);
    // A plain listening socket takes the broker's place: it is there to notice a connection, not
    // to answer one. Port 0 lets the system choose a free port.
    QTcpServer brokerPort;
    QVERIFY(brokerPort.listen(QHostAddress::LocalHost, 0));
    QSignalSpy brokerClients(&brokerPort, &QTcpServer::newConnection);

    QTemporaryDir dir;
    QString config = QString::fromUtf8(
        configOf(dir, QStringLiteral("mqtt://127.0.0.1:%1").arg(brokerPort.serverPort()),
                 {{"dock1", reader->serverPort()}}));
    if (change.startsWith(u'@')) {
        config += change.mid(1);
    } else {
        const QStringList parts = change.split(QStringLiteral("=>"));
        // Without this check, a row whose text no longer matches would leave the configuration
        // good, and the failure would be hard to trace.
        QVERIFY(config.contains(parts[0]));
        config.replace(parts[0], parts[1]);
    }
    BridgeProcess bridge;
    bridge.start(writeFile(dir, QStringLiteral("bridge.ini"), config.toUtf8()));
    QVERIFY2(bridge.finish() == 2, qPrintable(bridge.log()));
    QCOMPARE(bridge.log().count(u'\n'), 1);
    QVERIFY2(bridge.log().contains(key), qPrintable(bridge.log()));
    // Counted after the bridge has ended; the wait for that ran the event loop, so a connection
    // attempt would have been announced by now.
    QCOMPARE(readerClients.size(), 0);
    QCOMPARE(brokerClients.size(), 0);
}

// Runs the tests with a QCoreApplication: there is an event loop for sockets, timers and
// processes, and no display is needed.
QTEST_GUILESS_MAIN(TestBridge)
#include "tst_bridge.moc"
