/*
 * Measures how fast, how promptly and how reliably events get from simulated readers through an
 * MQTT broker to one subscriber, and turns the figures into table rows. The readers are objects of
 * this process, while the bridge and the shell pipelines it is compared with run as child
 * processes. A measurement waits until its clients have logged in at every reader, then feeds tags
 * with enterTag() and watches the subscriber's message list, which it clears first. The tags tie
 * the steps together: each is unique within a run, so a received message can be matched to its
 * sending or told from a repeat. Blocks in measureBridge() bound the life of brokers, readers and
 * children, so that one measurement's processes are gone before the next begins.
 */
#include "bench/bridge.h"

#include "bench/support.h"
#include "bridge/eventjson.h"
#include "bridge/publisher.h"
#include "simulator/simulator.h"
#include "tests/brokerfixture.h"
#include "tests/support/listeningreader.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using dravion::TagEventRecord;
using dravion::sim::Options;
using dravion::sim::Simulator;

// Uses a fixed English locale so that the rows look the same on every machine: 100000 becomes
// "100,000" whatever the user's language.
QString number(double value, int decimals = 0)
{
    return QLocale(QLocale::English).toString(value, 'f', decimals);
}

// Processor time a process has used, user and system, in seconds.
double processorSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that has ended and been reaped has no such file and counts as 0 seconds, so both
    // readings of a difference must be taken while it runs.
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // The fields after the command's name, which is in parentheses: utime and stime are the
    // 12th and 13th of them.
    const QByteArray line = stat.readAll();
    // The name may itself hold spaces or parentheses, so the cut is made at the last ')'; the + 2
    // also skips the space behind it, which makes the process state field 0.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // The kernel counts in clock ticks: at 100 ticks per second, 30 user and 20 system ticks give
    // 0.5 s. Short floods are therefore measured coarsely.
    return double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

// The broker's limits for one client, the same for the bridge and the baseline (both publish
// into it, one subscriber takes everything out): beside the unbounded queue of every broker the
// tests start (its default drops a lagging subscriber's messages past 1,000), 1,000 messages to
// the subscriber may be unacknowledged at once (the default, 20, has a flood wait on the
// subscriber's round trips).
QString benchBrokerSettings()
{
    return QStringLiteral("max_inflight_messages 1000\n");
}

// A tag unique to the reader and the event: reader 3, index 5 gives B000000300000005. The index
// must stay below 2^32 or it runs into the reader's bits. The leading B makes the hexadecimal form
// 16 digits long without padding, which the tag searches below rely on.
quint64 tagOf(int reader, qint64 index)
{
    return 0xB000'0000'0000'0000ULL | quint64(reader) << 32 | quint64(index);
}

// The simulated readers of one measurement, listening once the constructor is through. They must
// be declared before the clients that connect to them, so that the clients are ended first.
struct Readers
{
    std::vector<std::unique_ptr<Simulator>> all;

    explicit Readers(int count)
    {
        for (int r = 0; r < count; ++r) {
            Options options;
            options.bufferLimit = 0;
            all.push_back(dravion::support::listeningReader(options));
            if (!all.back())
                broken(QStringLiteral("a simulated reader does not listen"));
        }
    }
    // Waits until each reader has exactly one logged-in client. Called before the first event, it
    // keeps the clients' start and login out of the measured times.
    void waitUntilFollowed(const QString& what)
    {
        waitUntil(
            [&] {
                return std::all_of(all.begin(), all.end(),
                                   [](const auto& r) { return r->loggedInCount() == 1; });
            },
            120'000, what);
    }
    void dropClients()
    {
        for (const auto& r : all)
            r->closeClients();
        waitUntil(
            [&] {
                return std::all_of(all.begin(), all.end(),
                                   [](const auto& r) { return r->clientCount() == 0; });
            },
            60'000, QStringLiteral("the readers' clients to go"));
    }
};

// One bridge process with a configuration and a spool directory of its own, so nothing spooled in
// one run reaches the next. Its life is that of the object.
class BridgeRun
{
public:
    BridgeRun(const QString& program, const Broker& broker, const Readers& readers)
    {
        // The prefix has to agree with the topic filter bench/+/events that measureBridge()
        // subscribes to. The [readers] section stands last because the loop below appends its
        // entries.
        QString text = QStringLiteral("[broker]\nurl = %1\nclient-id = bench\n[bridge]\n"
                                      "prefix = bench\nspool = %2\n[readers]\n")
                           .arg(broker.url(), dir_.filePath(QStringLiteral("spool")));
        for (std::size_t r = 0; r < readers.all.size(); ++r)
            text += QStringLiteral("r%1 = 127.0.0.1:%2\n").arg(r).arg(readers.all[r]->serverPort());
        const QString config = dir_.filePath(QStringLiteral("bridge.ini"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            broken(QStringLiteral("cannot write the bridge's configuration"));
        file.write(text.toUtf8());
        // Closing writes out what is buffered; the child must find the whole configuration when it
        // opens it.
        file.close();
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, {QStringLiteral("bridge"), QStringLiteral("--config"), config});
        if (!process_.waitForStarted(10'000))
            broken(QStringLiteral("dravion bridge does not start"));
    }
    ~BridgeRun()
    {
        // Asks for an orderly end first and kills only after 20 s; the last wait then collects the
        // killed process and returns at once if it had already ended.
        process_.terminate();
        if (!process_.waitForFinished(20'000))
            process_.kill();
        process_.waitForFinished();
    }
    qint64 processId() const { return process_.processId(); }
    // Resident set of the bridge's process.
    qint64 resident() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        // The kernel gives the value in units of 1024 bytes: "VmRSS: 20480 kB" becomes 20971520.
        // The result is 0 if the line or the file is not there.
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        return 0;
    }

private:
    // Declared before the process, so it is destroyed after it and the spool directory outlasts
    // the bridge.
    QTemporaryDir dir_;
    QProcess process_;
};

// One `dravion events --format jsonl | mosquitto_pub -l` per reader.
class Baseline
{
public:
    // Starts a shell per reader without waiting for it. A pipeline that does not come up shows in
    // the caller's waitUntilFollowed(), which then runs into its time-out.
    Baseline(const QString& program, const Broker& broker, const Readers& readers)
    {
        for (std::size_t r = 0; r < readers.all.size(); ++r) {
            auto pipeline = std::make_unique<QProcess>();
            pipeline->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            // The single quotes keep a program path with spaces in one piece. mosquitto_pub sends
            // one message per input line, with QoS 1 as in the true limit, to a topic that the
            // shared filter matches.
            const QString command =
                QStringLiteral("'%1' events --format jsonl -a 127.0.0.1 --port %2 | "
                               "mosquitto_pub -h 127.0.0.1 -p %3 -q 1 -t bench/r%4/events -l")
                    .arg(program)
                    .arg(readers.all[r]->serverPort())
                    .arg(broker.port())
                    .arg(r);
            pipeline->start(QStringLiteral("bash"), {QStringLiteral("-c"), command});
            pipelines_.push_back(std::move(pipeline));
        }
    }
    ~Baseline()
    {
        for (const auto& p : pipelines_) {
            p->terminate();
            if (!p->waitForFinished(10'000))
                p->kill();
        }
    }

private:
    std::vector<std::unique_ptr<QProcess>> pipelines_;
};

// Events of the messages counted once each, by their tag.
qint64 distinctEvents(const Subscriber& subscriber)
{
    // QoS 1 allows a message to be delivered twice, so a plain count of messages could hide a lost
    // event behind a repeated one. A set of tags cannot.
    QSet<QByteArray> tags;
    for (const MqttMessage& m : subscriber.messages) {
        const qsizetype at = m.payload.indexOf("\"tag\":\"");
        // The search text is 7 characters long and the tag's 16 digits follow it; a message
        // without a tag is left out.
        if (at >= 0)
            tags.insert(m.payload.mid(at + 7, 16));
    }
    return tags.size();
}

// The readers each send `perReader` events at once; events per second until the subscriber has
// them all.
double floodRate(Readers& readers, Subscriber& subscriber, qint64 perReader)
{
    subscriber.messages.clear();
    const qint64 total = perReader * qint64(readers.all.size());
    // Taken before the first event is entered, so the time the simulators need to take the events
    // in is part of the flood.
    const auto start = Clock::now();
    // Goes round the readers event by event, so that all of them have work from the start instead
    // of one after the other.
    for (qint64 i = 0; i < perReader; ++i)
        for (std::size_t r = 0; r < readers.all.size(); ++r)
            readers.all[r]->enterTag(tagOf(int(r), i));
    // Counts messages, not distinct tags: with 50 readers and 1,000 events each it waits for
    // 50,000.
    waitUntil([&] { return subscriber.messages.size() >= total; }, 600'000,
              QStringLiteral("the subscriber to get %1 events").arg(total));
    // Ends at the arrival time of the last message, not at the moment the wait noticed it, so the
    // wait's own delay does not count.
    const double seconds =
        std::chrono::duration<double>(subscriber.messages.last().arrived - start).count();
    return double(total) / seconds;
}

// The readers' own feed: each reader sends `perReader` events at once to a client that only
// counts their bytes, all of them read by one thread of their own; events per second until every
// byte came.
double feedRate(Readers& readers, qint64 perReader)
{
    std::vector<pollfd> sockets;
    for (const auto& r : readers.all)
        sockets.push_back({connectTo(r->serverPort()), POLLIN, 0});
    readers.waitUntilFollowed(QStringLiteral("the counting clients to be taken in"));
    const qint64 total = perReader * qint64(readers.all.size());
    const qint64 bytes = total * TagEventRecord::length;
    // 0 while the counting goes on, -1 if it gave up, otherwise the time at which the last byte
    // was read.
    std::atomic<qint64> finished{0};
    // The readers are served by this process's main thread, so the counting needs a thread of its
    // own or the two would take turns. It uses the locals by reference and must be joined before
    // they go.
    std::thread counting([&] {
        std::vector<char> buffer(std::size_t(1) << 16);
        qint64 got = 0;
        // Gives up when no socket has anything for 60 s, or when poll fails; the byte count then
        // tells whether the feed was complete.
        while (got<bytes&& ::poll(sockets.data(), nfds_t(sockets.size()), 60'000)> 0)
            for (pollfd& socket : sockets)
                if (socket.revents & POLLIN)
                    if (const ssize_t n = ::read(socket.fd, buffer.data(), buffer.size()); n > 0)
                        got += n;
        // The thread takes the time itself, so the rate does not depend on how soon the main
        // thread looks.
        finished = got >= bytes ? nowNs() : -1;
    });
    const qint64 start = nowNs();
    for (qint64 i = 0; i < perReader; ++i)
        for (std::size_t r = 0; r < readers.all.size(); ++r)
            readers.all[r]->enterTag(tagOf(int(r), i));
    waitUntil([&] { return finished != 0; }, 600'000,
              QStringLiteral("the counting clients to get %1 events").arg(total));
    // The thread still uses the sockets until it has ended, so they are closed only after the
    // join.
    counting.join();
    for (const pollfd& socket : sockets)
        ::close(socket.fd);
    if (finished < 0)
        broken(QStringLiteral("the counting clients did not get every event"));
    // The times are in nanoseconds: 50,000 events in 250,000,000 ns are 200,000 per second.
    return double(total) * 1e9 / double(finished - start);
}

// The set-up's own limit: a publisher of nothing but libmosquitto, in a thread of its own, sends
// `total` ready-made events of the bridge's form (QoS 1, at most `window` in flight) through the
// same broker to the same subscriber; events per second until the subscriber has them all.
double trueLimit(const Broker& broker, Subscriber& subscriber, qint64 total, int window,
                 int readerCount)
{
    subscriber.messages.clear();
    std::vector<QByteArray> topics, payloads;
    // One topic and one payload per reader, built beforehand and sent again and again, so that no
    // time goes into making events. The tags repeat, so only the number of messages can be waited
    // for here.
    for (int r = 0; r < readerCount; ++r) {
        topics.push_back(QByteArrayLiteral("bench/r") + QByteArray::number(r) + "/events");
        const auto event = TagEventRecord::make(dravion::CMD_TAG_EVENT, 1, tagOf(r, 0), 1000, 0);
        payloads.push_back(dravion::bridge::eventJson(
            event, dravion::bridge::jsonString(QStringLiteral("r%1").arg(r)),
            QDateTime::currentMSecsSinceEpoch(), false));
    }
    // The library's callbacks are plain functions and cannot capture, so their state reaches them
    // through the user data pointer given to mosquitto_new().
    struct Progress
    {
        std::atomic<bool> connected{false};
        std::atomic<qint64> acknowledged{0};
    } progress;
    mosquitto_lib_init();
    mosquitto* mosq = mosquitto_new("bench-true-limit", true, &progress);
    if (!mosq)
        broken(QStringLiteral("no libmosquitto client"));
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // 0 lifts the library's own limit; the sending loop below keeps the window itself.
    mosquitto_max_inflight_messages_set(mosq, 0);
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* p, int code) {
        static_cast<Progress*>(p)->connected = code == 0;
    });
    // For QoS 1 the library calls this when the broker's acknowledgement has come, not when the
    // message is written, which is what the window has to count.
    mosquitto_publish_callback_set(
        mosq, [](mosquitto*, void* p, int) { ++static_cast<Progress*>(p)->acknowledged; });
    if (mosquitto_connect(mosq, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS)
        broken(QStringLiteral("the true limit's publisher does not connect"));
    // Set once the broker has accepted the connection, so that connecting is no part of the rate.
    std::atomic<qint64> started{0};
    std::thread sending([&] {
        // The broker's answer is only read inside mosquitto_loop(), so the loop has to be turned
        // until the callback reports it. If that fails the thread ends and the wait for the
        // messages times out.
        while (!progress.connected)
            if (mosquitto_loop(mosq, 1000, 1) != MOSQ_ERR_SUCCESS)
                return;
        started = nowNs();
        qint64 sent = 0;
        while (progress.acknowledged < total) {
            // Tops the window up: with a window of 100, 100 sent and 40 acknowledged, 40 more go
            // out before the next turn of the loop.
            while (sent < total && sent - progress.acknowledged < window) {
                const std::size_t r = std::size_t(sent) % topics.size();
                mosquitto_publish(mosq, nullptr, topics[r].constData(), int(payloads[r].size()),
                                  payloads[r].constData(), 1, false);
                ++sent;
            }
            if (mosquitto_loop(mosq, 1000, 1) != MOSQ_ERR_SUCCESS)
                return;
        }
    });
    waitUntil([&] { return subscriber.messages.size() >= total; }, 600'000,
              QStringLiteral("the subscriber to get the true limit's %1 events").arg(total));
    // The subscriber may have everything before the last acknowledgement is back, and the thread
    // uses the client until then, so the client is taken down only after the join.
    sending.join();
    mosquitto_disconnect(mosq);
    mosquitto_destroy(mosq);
    // Turns the nanoseconds back into a time point to compare with the arrival times; this needs
    // nowNs() to count on the steady clock.
    const auto start = Clock::time_point(std::chrono::nanoseconds(started.load()));
    const double seconds =
        std::chrono::duration<double>(subscriber.messages.last().arrived - start).count();
    return double(total) / seconds;
}

// 50 readers, `rate` events per second in all for `seconds`: the 99th percentile of the delay
// from the reader's send to the subscriber, in milliseconds.
double p99DelayMs(Readers& readers, Subscriber& subscriber, int rate, double seconds)
{
    subscriber.messages.clear();
    QHash<QByteArray, Clock::time_point> sent;
    constexpr int tickMs = 10;
    // Events per reader and tick: 10,000 per second over 50 readers is 100 per tick, so 2 each.
    // The division rounds down and the minimum is 1, so a rate that does not divide evenly is met
    // only roughly.
    const int perTick = std::max(1, rate * tickMs / 1000 / int(readers.all.size()));
    const qint64 ticks = qint64(seconds * 1000 / tickMs);
    qint64 tick = 0;
    QTimer timer;
    // The default timer type may be some per cent off, which would shift the pace.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (int k = 0; k < perTick; ++k)
            for (std::size_t r = 0; r < readers.all.size(); ++r) {
                // The offset keeps these tags apart from a flood's, which start at 0. With 2
                // events per tick, tick 3 and k 1 give index 1,000,007.
                const quint64 tag = tagOf(int(r), 1'000'000 + tick * perTick + k);
                // Noted before the event is entered, so the reader's own sending is part of the
                // delay. The key must be written exactly as in the message, in upper-case digits.
                sent.insert(QByteArray::number(tag, 16).toUpper(), Clock::now());
                readers.all[r]->enterTag(tag);
            }
        if (++tick >= ticks)
            timer.stop();
    });
    timer.start(tickMs);
    // Counted from the ticks, not from the asked rate, so the wait matches what was really sent:
    // 500 ticks of 2 events from 50 readers are 50,000.
    const qint64 total = ticks * perTick * qint64(readers.all.size());
    waitUntil([&] { return subscriber.messages.size() >= total; }, 600'000,
              QStringLiteral("the subscriber to get the paced events"));
    QList<double> delays;
    for (const MqttMessage& m : subscriber.messages) {
        const qsizetype at = m.payload.indexOf("\"tag\":\"");
        const auto found = sent.constFind(m.payload.mid(at + 7, 16));
        if (found != sent.cend())
            delays.append(std::chrono::duration<double, std::milli>(m.arrived - *found).count());
    }
    std::sort(delays.begin(), delays.end());
    // The rank is rounded down: of 50,000 sorted delays it takes index 49,499. Without a delay the
    // result is 0.
    return delays.isEmpty() ? 0 : delays[qsizetype(double(delays.size() - 1) * 0.99)];
}

// `readers` readers send `rate` events per second in all for `seconds`; the broker is stopped
// for a while in between. The events the subscriber never got.
qint64 lostAcrossRestart(Broker& broker, Readers& readers, Subscriber& subscriber, int rate,
                         double seconds)
{
    // The bridge's and the baseline's run send the same tags, so messages left from the first
    // would pass as received in the second.
    subscriber.messages.clear();
    constexpr int tickMs = 10;
    const int perTick = std::max(1, rate * tickMs / 1000 / int(readers.all.size()));
    const qint64 ticks = qint64(seconds * 1000 / tickMs);
    qint64 tick = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (int k = 0; k < perTick; ++k)
            for (std::size_t r = 0; r < readers.all.size(); ++r)
                readers.all[r]->enterTag(tagOf(int(r), 2'000'000 + tick * perTick + k));
        ++tick;
        // The broker is down for the middle third while the readers go on sending: of 900 ticks,
        // from tick 300 to tick 600. Counting ticks keeps the number of events fixed even if
        // stopping or starting holds the timer up.
        if (tick == ticks / 3)
            broker.stop();
        if (tick == 2 * ticks / 3 && !broker.start())
            broken(QStringLiteral("the broker does not start again"));
        if (tick >= ticks)
            timer.stop();
    });
    timer.start(tickMs);
    waitUntil([&] { return tick >= ticks; }, 600'000, QStringLiteral("the paced events"));
    const qint64 total = ticks * perTick * qint64(readers.all.size());
    // Until everything came, or nothing more came for 30 s (a connection attempt that met the
    // broker going down waits up to its time-out).
    qint64 seen = -1;
    // Restarted each time the number of distinct events changes, so a slow but steady catching up
    // is not cut off by the 30 s.
    auto quietSince = Clock::now();
    waitUntil(
        [&] {
            const qint64 now = distinctEvents(subscriber);
            if (now != seen) {
                seen = now;
                quietSince = Clock::now();
            }
            return now >= total || Clock::now() - quietSince > std::chrono::seconds(30);
        },
        600'000, QStringLiteral("the events after the broker's restart"));
    // The wait's last check left its count in seen, so this is 0 when everything came. Repeated
    // deliveries do not lower it.
    return total - seen;
}

} // namespace

QList<CliRow> measureBridge(const QString& program, bool quick)
{
    QList<CliRow> rows;
    const int readerCount = quick ? 5 : 50;
    const qint64 perReader = quick ? 100 : 1000;
    const QString events = QStringLiteral("bench/+/events");

    // Each flood's rate, and the broker's processor time per second of it: near a second, the
    // broker is the limit.
    struct Flood
    {
        double rate = 0;
        double brokerBusy = 0;
    };
    Flood limit, viaBridge, viaBaseline;
    double bridgeMicrosPerEvent = 0;
    double feed = 0;
    {
        // Measured before any broker is started, so the readers have the machine to themselves.
        Readers readers(readerCount);
        feed = feedRate(readers, perReader);
    }
    {
        Broker broker({}, benchBrokerSettings());
        if (!broker.start())
            broken(QStringLiteral("mosquitto does not start: %1").arg(broker.log()));
        Subscriber subscriber(broker.url(), events, true, QStringLiteral("bench-flood"));
        if (!subscriber.waitUntilSubscribed())
            broken(QStringLiteral("the subscriber does not subscribe"));
        const qint64 total = perReader * readerCount;
        // Runs one flood and takes the broker's processor time around it. The flood lasted total /
        // rate seconds, so 0.4 s of processor time for 50,000 events at 100,000 per second gives
        // 0.4 / 0.5 = 0.8.
        const auto timed = [&](const std::function<double()>& flood) {
            const double before = processorSeconds(broker.processId());
            Flood result;
            result.rate = flood();
            result.brokerBusy =
                (processorSeconds(broker.processId()) - before) * result.rate / double(total);
            return result;
        };
        // Uses the bridge's own window, so that the two rates differ by the publisher and not by
        // the number of messages in flight.
        limit = timed([&] {
            return trueLimit(broker, subscriber, total, dravion::bridge::Publisher::window,
                             readerCount);
        });
        {
            // In this block the bridge is ended before its readers go, and both are gone before
            // the baseline starts, so the two do not share the broker's time.
            Readers readers(readerCount);
            BridgeRun bridge(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("the bridge to follow every reader"));
            // Read after the logins, so the bridge's start-up is not spread over the events.
            const double before = processorSeconds(bridge.processId());
            viaBridge = timed([&] { return floodRate(readers, subscriber, perReader); });
            bridgeMicrosPerEvent =
                (processorSeconds(bridge.processId()) - before) * 1e6 / double(total);
        }
        {
            Readers readers(readerCount);
            Baseline baseline(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("every baseline pipeline to connect"));
            viaBaseline = timed([&] { return floodRate(readers, subscriber, perReader); });
        }
    }
    // The last field is the verdict on the target beside it; std::nullopt marks a row that is only
    // information. The bridge has to meet the fixed rate and also beat the baseline.
    rows.append({QStringLiteral("bridge: %1 readers, %2 events each at once, to a subscriber")
                     .arg(readerCount)
                     .arg(perReader),
                 number(viaBridge.rate) + QStringLiteral(" events/s"),
                 QStringLiteral(">= 100,000 events/s and > baseline"),
                 viaBridge.rate >= 100'000 && viaBridge.rate > viaBaseline.rate});
    rows.append({QStringLiteral("baseline: events --format jsonl | mosquitto_pub -l per reader"),
                 number(viaBaseline.rate) + QStringLiteral(" events/s"), QString(), std::nullopt});
    rows.append({QStringLiteral("true limit: ready-made events from one libmosquitto publisher, "
                                "QoS 1, %1 in flight")
                     .arg(dravion::bridge::Publisher::window),
                 number(limit.rate) + QStringLiteral(" events/s"), QString(), std::nullopt});
    rows.append({QStringLiteral("broker's processor seconds per second: true limit, bridge, "
                                "baseline"),
                 QStringLiteral("%1 / %2 / %3")
                     .arg(number(limit.brokerBusy, 2), number(viaBridge.brokerBusy, 2),
                          number(viaBaseline.brokerBusy, 2)),
                 QString(), std::nullopt});
    rows.append({QStringLiteral("bridge: processor time per event (user and system)"),
                 number(bridgeMicrosPerEvent, 1) + QStringLiteral(" us"), QString(), std::nullopt});
    rows.append({QStringLiteral("the %1 simulated readers' feed, to clients that only count")
                     .arg(readerCount),
                 number(feed) + QStringLiteral(" events/s"), QString(), std::nullopt});

    {
        Broker broker({}, benchBrokerSettings());
        if (!broker.start())
            broken(QStringLiteral("mosquitto does not start"));
        Subscriber subscriber(broker.url(), events, true, QStringLiteral("bench-paced"));
        if (!subscriber.waitUntilSubscribed())
            broken(QStringLiteral("the subscriber does not subscribe"));
        Readers readers(readerCount);
        BridgeRun bridge(program, broker, readers);
        readers.waitUntilFollowed(QStringLiteral("the bridge to follow every reader"));
        const int rate = quick ? 1000 : 10'000;
        const double p99 = p99DelayMs(readers, subscriber, rate, quick ? 1 : 5);
        rows.append({QStringLiteral("bridge: p99 delay, reader to subscriber, at %1 events/s")
                         .arg(number(rate)),
                     number(p99, 1) + QStringLiteral(" ms"), QStringLiteral("<= 50 ms"),
                     p99 <= 50});
    }

    {
        Broker broker({}, benchBrokerSettings());
        if (!broker.start())
            broken(QStringLiteral("mosquitto does not start"));
        const QList<int> counts = quick ? QList<int>{10, 50} : QList<int>{50, 500};
        QList<qint64> resident;
        for (const int count : counts) {
            // A new bridge for each count, as memory kept from the smaller run would blur the
            // difference.
            Readers readers(count);
            BridgeRun bridge(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("the bridge to follow %1 readers").arg(count));
            Subscriber subscriber(broker.url(), events, true, QStringLiteral("bench-memory"));
            if (!subscriber.waitUntilSubscribed())
                broken(QStringLiteral("the subscriber does not subscribe"));
            // A short flood first, so that the resident set includes what the bridge needs at work
            // and not just for idle connections.
            floodRate(readers, subscriber, 20);
            resident.append(bridge.resident());
        }
        // The difference takes out the process's fixed part: 20 MiB at 50 readers and 29 MiB at
        // 500 are 9 MiB over 450 readers, about 20.5 KiB each. It needs two counts, the larger one
        // second.
        const double perReaderKiB =
            double(resident[1] - resident[0]) / double(counts[1] - counts[0]) / 1024;
        for (qsizetype i = 0; i < counts.size(); ++i)
            rows.append({QStringLiteral("bridge: resident set with %1 readers").arg(counts[i]),
                         number(double(resident[i]) / 1024 / 1024, 1) + QStringLiteral(" MiB"),
                         QString(), std::nullopt});
        rows.append({QStringLiteral("bridge: memory per reader, %1 to %2 readers")
                         .arg(counts[0])
                         .arg(counts[1]),
                     number(perReaderKiB, 1) + QStringLiteral(" KiB"),
                     QStringLiteral("flat per reader"), std::nullopt});
    }

    qint64 bridgeLost = 0;
    qint64 baselineLost = 0;
    {
        const int restartReaders = quick ? 3 : 10;
        const int rate = quick ? 300 : 1000;
        const double seconds = quick ? 3 : 9;
        Broker broker({}, benchBrokerSettings());
        if (!broker.start())
            broken(QStringLiteral("mosquitto does not start"));
        Subscriber subscriber(broker.url(), events, false, QStringLiteral("bench-restart"));
        if (!subscriber.waitUntilSubscribed())
            broken(QStringLiteral("the subscriber does not subscribe"));
        {
            // The same broker and subscriber serve both runs; lostAcrossRestart() has started the
            // broker again by the time it returns.
            Readers readers(restartReaders);
            BridgeRun bridge(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("the bridge to follow every reader"));
            bridgeLost = lostAcrossRestart(broker, readers, subscriber, rate, seconds);
        }
        {
            Readers readers(restartReaders);
            Baseline baseline(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("every baseline pipeline to connect"));
            baselineLost = lostAcrossRestart(broker, readers, subscriber, rate, seconds);
        }
    }
    // One lost event fails the bridge, while the baseline's losses are only shown for comparison.
    rows.append({QStringLiteral("bridge: events lost across a broker restart"),
                 number(double(bridgeLost)), QStringLiteral("0"), bridgeLost == 0});
    rows.append({QStringLiteral("baseline: events lost across a broker restart"),
                 number(double(baselineLost)), QString(), std::nullopt});
    return rows;
}

} // namespace bench
