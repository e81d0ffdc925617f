#include "bench/bridge.h"

#include "bench/support.h"
#include "simulator/simulator.h"
#include "tests/brokerfixture.h"
#include "tests/support/listeningreader.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;
using dravion::sim::Options;
using dravion::sim::Simulator;

QString number(double value, int decimals = 0)
{
    return QLocale(QLocale::English).toString(value, 'f', decimals);
}

quint64 tagOf(int reader, qint64 index)
{
    return 0xB000'0000'0000'0000ULL | quint64(reader) << 32 | quint64(index);
}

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

class BridgeRun
{
public:
    BridgeRun(const QString& program, const Broker& broker, const Readers& readers)
    {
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
        file.close();
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(program, {QStringLiteral("bridge"), QStringLiteral("--config"), config});
        if (!process_.waitForStarted(10'000))
            broken(QStringLiteral("dravion bridge does not start"));
    }
    ~BridgeRun()
    {
        process_.terminate();
        if (!process_.waitForFinished(20'000))
            process_.kill();
        process_.waitForFinished();
    }
    // Resident set of the bridge's process.
    qint64 resident() const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(process_.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray& line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:"))
                return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        return 0;
    }

private:
    QTemporaryDir dir_;
    QProcess process_;
};

// One `dravion events --format jsonl | mosquitto_pub -l` per reader.
class Baseline
{
public:
    Baseline(const QString& program, const Broker& broker, const Readers& readers)
    {
        for (std::size_t r = 0; r < readers.all.size(); ++r) {
            auto pipeline = std::make_unique<QProcess>();
            pipeline->setProcessChannelMode(QProcess::ForwardedErrorChannel);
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
    QSet<QByteArray> tags;
    for (const MqttMessage& m : subscriber.messages) {
        const qsizetype at = m.payload.indexOf("\"tag\":\"");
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
    const auto start = Clock::now();
    for (qint64 i = 0; i < perReader; ++i)
        for (std::size_t r = 0; r < readers.all.size(); ++r)
            readers.all[r]->enterTag(tagOf(int(r), i));
    waitUntil([&] { return subscriber.messages.size() >= total; }, 600'000,
              QStringLiteral("the subscriber to get %1 events").arg(total));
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
    const int perTick = std::max(1, rate * tickMs / 1000 / int(readers.all.size()));
    const qint64 ticks = qint64(seconds * 1000 / tickMs);
    qint64 tick = 0;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        for (int k = 0; k < perTick; ++k)
            for (std::size_t r = 0; r < readers.all.size(); ++r) {
                const quint64 tag = tagOf(int(r), 1'000'000 + tick * perTick + k);
                sent.insert(QByteArray::number(tag, 16).toUpper(), Clock::now());
                readers.all[r]->enterTag(tag);
            }
        if (++tick >= ticks)
            timer.stop();
    });
    timer.start(tickMs);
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
    return delays.isEmpty() ? 0 : delays[qsizetype(double(delays.size() - 1) * 0.99)];
}

// `readers` readers send `rate` events per second in all for `seconds`; the broker is stopped
// for a while in between. The events the subscriber never got.
qint64 lostAcrossRestart(Broker& broker, Readers& readers, Subscriber& subscriber, int rate,
                         double seconds)
{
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
    return total - seen;
}

} // namespace

QList<CliRow> measureBridge(const QString& program, bool quick)
{
    QList<CliRow> rows;
    const int readerCount = quick ? 5 : 50;
    const qint64 perReader = quick ? 100 : 1000;
    const QString events = QStringLiteral("bench/+/events");

    double bridgeRate = 0;
    double baselineRate = 0;
    {
        Broker broker;
        if (!broker.start())
            broken(QStringLiteral("mosquitto does not start: %1").arg(broker.log()));
        Subscriber subscriber(broker.url(), events, true, QStringLiteral("bench-flood"));
        if (!subscriber.waitUntilSubscribed())
            broken(QStringLiteral("the subscriber does not subscribe"));
        {
            Readers readers(readerCount);
            BridgeRun bridge(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("the bridge to follow every reader"));
            bridgeRate = floodRate(readers, subscriber, perReader);
        }
        {
            Readers readers(readerCount);
            Baseline baseline(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("every baseline pipeline to connect"));
            baselineRate = floodRate(readers, subscriber, perReader);
        }
    }
    rows.append({QStringLiteral("bridge: %1 readers, %2 events each at once, to a subscriber")
                     .arg(readerCount)
                     .arg(perReader),
                 number(bridgeRate) + QStringLiteral(" events/s"),
                 QStringLiteral(">= 100,000 events/s and > baseline"),
                 bridgeRate >= 100'000 && bridgeRate > baselineRate});
    rows.append({QStringLiteral("baseline: events --format jsonl | mosquitto_pub -l per reader"),
                 number(baselineRate) + QStringLiteral(" events/s"), QString(), std::nullopt});

    {
        Broker broker;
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
        Broker broker;
        if (!broker.start())
            broken(QStringLiteral("mosquitto does not start"));
        const QList<int> counts = quick ? QList<int>{10, 50} : QList<int>{50, 500};
        QList<qint64> resident;
        for (const int count : counts) {
            Readers readers(count);
            BridgeRun bridge(program, broker, readers);
            readers.waitUntilFollowed(QStringLiteral("the bridge to follow %1 readers").arg(count));
            Subscriber subscriber(broker.url(), events, true, QStringLiteral("bench-memory"));
            if (!subscriber.waitUntilSubscribed())
                broken(QStringLiteral("the subscriber does not subscribe"));
            floodRate(readers, subscriber, 20);
            resident.append(bridge.resident());
        }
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
        Broker broker;
        if (!broker.start())
            broken(QStringLiteral("mosquitto does not start"));
        Subscriber subscriber(broker.url(), events, false, QStringLiteral("bench-restart"));
        if (!subscriber.waitUntilSubscribed())
            broken(QStringLiteral("the subscriber does not subscribe"));
        {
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
    rows.append({QStringLiteral("bridge: events lost across a broker restart"),
                 number(double(bridgeLost)), QStringLiteral("0"), bridgeLost == 0});
    rows.append({QStringLiteral("baseline: events lost across a broker restart"),
                 number(double(baselineLost)), QString(), std::nullopt});
    return rows;
}

} // namespace bench
