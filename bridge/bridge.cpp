/*
 * Ties one publisher to a link per configured reader: the links' signals become publishes on
 * topics made once in the constructor, and the run ends in finished() with an exit code.
 * Construction only wires the objects; open() then takes up the spool and what each link
 * remembers, and start() sets publisher, links and stats timer going. States go out when they
 * change and again at each broker connection, while stats follow the timer. A refusal by the
 * broker and stop() share stopping_, so after either one a further stop() does nothing.
 */
#include "bridge/bridge.h"

#include "bridge/eventjson.h"
#include "bridge/publisher.h"
#include "bridge/readerlink.h"

#include <QDateTime>
#include <QDir>

#include <cstdio>

namespace dravion::bridge {

// What the bridge keeps for one link. The topics and the quoted name are made once, since each
// event needs them again.
struct Bridge::Reader
{
    std::unique_ptr<ReaderLink> link;
    QByteArray nameJson;
    QByteArray eventsTopic, statusTopic, tagsTopic;
    qint64 eventsAtStats = 0;
    bool seenErrorSaid = false;
};

namespace {

// Connecting and Stopped both read as offline. publishStatus() holds Connecting back, so that case
// shows only in the stats, where a reader still connecting is listed as offline.
QByteArray statusText(const ReaderLink& link)
{
    switch (link.state()) {
    case ReaderLink::State::Online:
        return "online";
    case ReaderLink::State::PasswordRefused:
        return "password refused";
    case ReaderLink::State::Unreachable:
        return "unreachable since " + isoTime(link.unreachableSince());
    case ReaderLink::State::Connecting:
    case ReaderLink::State::Stopped:
        break;
    }
    return "offline";
}

} // namespace

Bridge::Bridge(BridgeConfig config, QObject* parent) : QObject(parent), config_(std::move(config))
{
    bridgeTopic_ = (config_.prefix + QStringLiteral("/bridge/") + config_.clientId).toUtf8();
    Publisher::Settings settings;
    settings.serverUri = config_.serverUri;
    settings.url = config_.url;
    settings.clientId = config_.clientId;
    settings.user = config_.user;
    settings.password = config_.brokerPassword;
    settings.caFile = config_.caFile;
    settings.spool = config_.spool;
    settings.spoolLimit = config_.spoolLimit;
    // The broker itself sends this will when the connection breaks without a proper disconnect.
    // Topic and text match what stop() publishes, so subscribers see the same state either way.
    settings.willTopic = bridgeTopic_ + "/status";
    settings.willPayload = "offline";
    publisher_ = std::make_unique<Publisher>(settings);
    connect(publisher_.get(), &Publisher::note, this, &Bridge::log);
    connect(publisher_.get(), &Publisher::connected, this, &Bridge::onBrokerConnected);
    connect(publisher_.get(), &Publisher::refused, this, [this](const QString& why) {
        log(why);
        stopping_ = true;
        for (const auto& reader : readers_)
            reader->link->stop();
        emit finished(ExitBroker);
    });
    connect(publisher_.get(), &Publisher::stopped, this, [this] { emit finished(ExitDone); });
    // The events passed on are remembered on disk only after they are in the spool: a kill
    // between the two publishes a buffered event again rather than never.
    connect(publisher_.get(), &Publisher::spoolWritten, this, [this] {
        for (const auto& reader : readers_) {
            const QString error = reader->link->writeSeen();
            // exchange() runs only on an error, so the first of a row of failures is logged and
            // the rest are not; a success clears the flag and a later failure is said again.
            if (!error.isEmpty() && !std::exchange(reader->seenErrorSaid, true))
                log(QStringLiteral("the events passed on cannot be remembered: %1").arg(error));
            else if (error.isEmpty())
                reader->seenErrorSaid = false;
        }
    });

    for (const ReaderEntry& entry : config_.readers) {
        auto reader = std::make_unique<Reader>();
        ReaderLink::Settings link;
        link.name = entry.name;
        link.address = entry.address;
        link.port = entry.port;
        link.password = entry.password;
        link.seenFile = QDir(config_.spool).filePath(QStringLiteral("seen-") + entry.name);
        reader->link = std::make_unique<ReaderLink>(link);
        reader->nameJson = jsonString(entry.name);
        const QByteArray base = (config_.prefix + u'/' + entry.name).toUtf8();
        reader->eventsTopic = base + "/events";
        reader->statusTopic = base + "/status";
        reader->tagsTopic = base + "/tags";
        // The lambdas keep this raw pointer. The Reader lives on the heap, so neither moving its
        // unique_ptr into readers_ nor the vector growing changes its address.
        Reader* r = reader.get();
        ReaderLink* l = r->link.get();
        connect(l, &ReaderLink::note, this, &Bridge::log);
        connect(l, &ReaderLink::eventReceived, this,
                [this, r](const TagEventRecord& event, bool buffered, qint64 received) {
                    publisher_->publishEvent(r->eventsTopic,
                                             eventJson(event, r->nameJson, received, buffered),
                                             received);
                });
        connect(l, &ReaderLink::stateChanged, this, [this, r] { publishStatus(*r); });
        connect(l, &ReaderLink::tagsChanged, this, [this, r] { publishTags(*r); });
        readers_.push_back(std::move(reader));
    }

    statsTimer_.setInterval(statsIntervalMs);
    connect(&statsTimer_, &QTimer::timeout, this, &Bridge::publishStats);
}

// Defined here because the header only declares Publisher, ReaderLink and Reader, and unique_ptr
// needs the whole type to delete one.
Bridge::~Bridge() = default;

QString Bridge::open()
{
    if (QString error = publisher_->open(); !error.isEmpty())
        return error;
    for (const auto& reader : readers_)
        if (const QString error = reader->link->open(); !error.isEmpty())
            return QStringLiteral("the events passed on cannot be taken up: %1").arg(error);
    return {};
}

void Bridge::start()
{
    publisher_->start();
    for (const auto& reader : readers_)
        reader->link->start();
    // restart() in publishStats() needs a clock that already runs, so this comes before the timer.
    sinceStats_.start();
    statsTimer_.start();
}

void Bridge::stop()
{
    if (stopping_)
        return;
    stopping_ = true;
    statsTimer_.stop();
    sayDropped();
    for (const auto& reader : readers_)
        reader->link->stop(); // each one's status goes out as offline
    publisher_->publishState(bridgeTopic_ + "/status", "offline");
    // The publisher stops last because the offline states of the readers and the bridge still go
    // through it.
    publisher_->stop(5000);
}

// Runs at each connected signal, so after a reconnect too. The "online" replaces an "offline" that
// the will may have left on the same topic.
void Bridge::onBrokerConnected()
{
    // The retained states as they stand now: while the broker was away none went out.
    publisher_->publishState(bridgeTopic_ + "/status", "online");
    for (const auto& reader : readers_) {
        publishStatus(*reader);
        publishTags(*reader);
    }
}

void Bridge::publishStatus(const Reader& reader)
{
    if (reader.link->state() == ReaderLink::State::Connecting)
        return; // nothing known yet
    publisher_->publishState(reader.statusTopic, statusText(*reader.link));
}

void Bridge::publishTags(const Reader& reader)
{
    publisher_->publishState(reader.tagsTopic, tagsJson(reader.link->tags()));
}

void Bridge::publishStats()
{
    // The floor of one millisecond keeps the rate's division from meeting a zero when hardly any
    // time has passed.
    const double seconds = std::max<double>(1e-3, double(sinceStats_.restart()) / 1000.0);
    QByteArray json = "{\"time\":\"" + isoTime(QDateTime::currentMSecsSinceEpoch()) + "\"";
    json += ",\"spool_depth\":" + QByteArray::number(publisher_->spoolDepth());
    json += ",\"spool_dropped\":" + QByteArray::number(publisher_->dropped());
    json += ",\"broker_reconnects\":" + QByteArray::number(publisher_->reconnects());
    const qint64 delay = publisher_->takeLongestDelay();
    json += ",\"longest_delay_ms\":" + (delay < 0 ? QByteArray("null") : QByteArray::number(delay));
    json += ",\"readers\":{";
    bool first = true;
    for (const auto& reader : readers_) {
        const qint64 events = reader->link->events();
        // With 1500 events at the last stats, 1750 now and 10 seconds between them, this gives
        // 25.0.
        const double rate = double(events - reader->eventsAtStats) / seconds;
        reader->eventsAtStats = events;
        json += (first ? "" : ",") + reader->nameJson +
                ":{\"events_per_second\":" + QByteArray::number(rate, 'f', 1) +
                ",\"reconnects\":" + QByteArray::number(reader->link->reconnects()) +
                ",\"status\":" + jsonString(QString::fromLatin1(statusText(*reader->link))) + "}";
        first = false;
    }
    json += "}}";
    publisher_->publishState(bridgeTopic_ + "/stats", json, false, 0);
    sayDropped();
}

// The publisher's count is a running total: at 5 this logs 5, stays silent while it remains 5, and
// at 9 logs 9. stop() calls it too, so that drops since the last stats are still told.
void Bridge::sayDropped()
{
    if (const qint64 dropped = publisher_->dropped(); dropped > droppedSaid_) {
        log(QStringLiteral("the spool was full: %1 oldest events dropped in all").arg(dropped));
        droppedSaid_ = dropped;
    }
}

void Bridge::log(const QString& text)
{
    std::fprintf(stderr, "dravion bridge: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace dravion::bridge
