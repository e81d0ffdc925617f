/*
 * Moves events from the spool to an MQTT broker and releases each one once its acknowledgement
 * arrives. publishEvent appends to the spool and schedules a turn; the turn flushes the spool and
 * publishes from nextToSend_ on, noting message ids in inFlight_, which onPublished looks up to
 * release entries and schedule the next turn. Socket notifiers and a one-second timer drive the
 * library, so its callbacks run inside calls made from this thread. The flags connecting_,
 * connected_ and stopping_ decide what a late callback or timer may still do. open() has to
 * succeed before start(), since connecting without a spool does nothing.
 */
#include "bridge/publisher.h"

#include <mosquitto.h>

#include <QDateTime>
#include <QSocketNotifier>
#include <QUrl>

#include <mutex>

namespace dravion::bridge {

namespace {

// The codes are the CONNACK return codes of MQTT 3.1.1; zero, which means accepted, is not
// expected here.
QString connackText(int code)
{
    switch (code) {
    case 1:
        return QStringLiteral("it does not speak this MQTT version");
    case 2:
        return QStringLiteral("it rejects the client id");
    case 3:
        return QStringLiteral("the server is unavailable");
    case 4:
        return QStringLiteral("bad user name or password");
    case 5:
        return QStringLiteral("not authorized");
    default:
        return QStringLiteral("code %1").arg(code);
    }
}

// MOSQ_ERR_ERRNO says that the reason is in errno, so this has to be called before another call
// can overwrite it.
QString errorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

// One connection: a fresh client each time, so that nothing of an earlier connection is sent
// again by the library; the spool sends again what was not acknowledged.
struct Publisher::Client
{
    mosquitto* mosq = nullptr;
    std::unique_ptr<QSocketNotifier> reading, writing;
    QTimer misc;
    // Set by dropClient. A library call may drop its own client through a callback, so the
    // handlers test this after the call, before they touch the client again.
    bool gone = false;

    ~Client()
    {
        // The notifiers go first: destroying the library's client closes the socket they watch.
        reading.reset();
        writing.reset();
        if (mosq)
            mosquitto_destroy(mosq);
    }
};

Publisher::Publisher(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), pause_(settings_.pause)
{
    static std::once_flag initialized;
    // The library's initialization is global to the process, so several publishers share one call.
    std::call_once(initialized, [] { mosquitto_lib_init(); });
    const QUrl url(settings_.serverUri);
    tls_ = url.scheme() == u"ssl";
    host_ = url.host().toUtf8();
    port_ = url.port(tls_ ? 8883 : 1883);
    clientId_ = settings_.clientId.toUtf8();
    user_ = settings_.user.toUtf8();
    caFile_ = settings_.caFile.toUtf8();
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &Publisher::connectNow);
    turnTimer_.setSingleShot(true);
    // With an interval of zero the turn runs when the event loop comes round, so a burst of events
    // shares one flush of the spool.
    turnTimer_.setInterval(0);
    connect(&turnTimer_, &QTimer::timeout, this, &Publisher::turn);
    // The spool on the device once a second: a power loss costs at most about that much.
    syncTimer_.setInterval(1000);
    // A write that failed is tried again then too, also when no event comes.
    connect(&syncTimer_, &QTimer::timeout, this, [this] {
        if (!spool_)
            return;
        flushSpool();
        spool_->sync();
    });
    connectTimeout_.setSingleShot(true);
    connect(&connectTimeout_, &QTimer::timeout, this, [this] {
        if (connecting_)
            onConnectFailed(QStringLiteral("no answer in 5 s"));
    });
    stopTimeout_.setSingleShot(true);
    connect(&stopTimeout_, &QTimer::timeout, this, &Publisher::finishStop);
}

Publisher::~Publisher()
{
    client_.reset();
    dying_.clear();
}

QString Publisher::open()
{
    spool_ = std::make_unique<Spool>(settings_.spool, settings_.spoolLimit);
    if (const QString error = spool_->open(); !error.isEmpty())
        return QStringLiteral("the spool in %1 cannot be opened: %2").arg(settings_.spool, error);
    // If the spool holds events 5 to 7, sending begins at 5 and this run's own events begin at 8.
    // firstOfRun_ later keeps the old ones out of the delay measurement, as their waiting time
    // includes the time between runs.
    nextToSend_ = spool_->firstKept();
    firstOfRun_ = spool_->nextSeq();
    if (const qint64 depth = spool_->depth(); depth > 0)
        emit note(QStringLiteral("the spool holds %1 events from an earlier run").arg(depth));
    syncTimer_.start();
    return {};
}

void Publisher::start()
{
    connectNow();
}

void Publisher::connectNow()
{
    // The retry timer may fire when a connection is no longer wanted or already exists; a second
    // client must not replace a working one.
    if (!spool_ || stopping_ || connecting_ || connected_)
        return;
    client_.reset();
    auto client = std::make_unique<Client>();
    // The true asks for a clean session, so the broker keeps nothing of an earlier one either. The
    // last argument comes back as `self` in each callback.
    client->mosq = mosquitto_new(clientId_.constData(), true, this);
    if (!client->mosq) {
        onConnectFailed(QStringLiteral("no client (%1)").arg(errorText(MOSQ_ERR_ERRNO)));
        return;
    }
    mosquitto* mosq = client->mosq;
    mosquitto_int_option(mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The window is kept here; the library sends at once what it is given.
    mosquitto_max_inflight_messages_set(mosq, 0);
    if (!user_.isEmpty())
        mosquitto_username_pw_set(mosq, user_.constData(),
                                  settings_.password.isEmpty() ? nullptr
                                                               : settings_.password.constData());
    // The will has to be set before connecting, since it travels in the connection request. It is
    // sent with QoS 1 and retained.
    if (!settings_.willTopic.isEmpty())
        mosquitto_will_set(mosq, settings_.willTopic.constData(), int(settings_.willPayload.size()),
                           settings_.willPayload.constData(), 1, true);
    if (tls_) {
        // The library takes a CA file or a directory of certificates; the system's directory
        // serves when no file is configured. The last three nulls mean that no client certificate
        // is presented.
        const int rc = mosquitto_tls_set(mosq, caFile_.isEmpty() ? nullptr : caFile_.constData(),
                                         caFile_.isEmpty() ? "/etc/ssl/certs" : nullptr, nullptr,
                                         nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) {
            // client_ is still empty here, so the failure handler has nothing to drop, and the
            // local client is destroyed on return.
            onConnectFailed(errorText(rc));
            return;
        }
    }
    // Those told of the connection publish at once: not from within the library's call, which
    // holds a lock of its own that publishing takes in the other order.
    mosquitto_connect_callback_set(mosq, [](mosquitto*, void* self, int code) {
        auto* publisher = static_cast<Publisher*>(self);
        // Stored at once, while the handling is queued: a disconnection that comes in between can
        // still see what the broker answered.
        publisher->connack_ = code;
        QMetaObject::invokeMethod(
            publisher, [publisher, code] { publisher->onConnectResult(code); },
            Qt::QueuedConnection);
    });
    mosquitto_disconnect_callback_set(mosq, [](mosquitto*, void* self, int code) {
        static_cast<Publisher*>(self)->onDisconnected(code);
    });
    mosquitto_publish_callback_set(mosq, [](mosquitto*, void* self, int mid) {
        static_cast<Publisher*>(self)->onPublished(mid);
    });
    connecting_ = true;
    connack_ = -1;
    // The 30 is the keep-alive in seconds; the misc timer below gives the library its chance to
    // send the pings.
    const int rc = mosquitto_connect_async(mosq, host_.constData(), port_, 30);
    if (rc != MOSQ_ERR_SUCCESS) {
        // The text is taken before the client is destroyed, which could change errno. The exchange
        // leaves a null pointer, so that ~Client does not destroy it a second time.
        const QString why = errorText(rc);
        mosquitto_destroy(std::exchange(client->mosq, nullptr));
        onConnectFailed(why);
        return;
    }
    client_ = std::move(client);
    // The handlers may hold this plain pointer because the client owns the notifiers and the timer
    // that call them, and dropClient delays its destruction.
    Client* c = client_.get();
    const int socket = mosquitto_socket(mosq);
    c->reading = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Read);
    c->writing = std::make_unique<QSocketNotifier>(socket, QSocketNotifier::Write);
    // Reading and writing end alike: a failure is a lost connection, else the next write is
    // watched for.
    const auto onSocket = [this, c](int (*step)(mosquitto*, int)) {
        return [this, c, step] {
            const int result = step(c->mosq, 1);
            // A callback within the step has already dealt with the loss; `c` itself still lives
            // in dying_.
            if (c->gone)
                return;
            if (result != MOSQ_ERR_SUCCESS)
                onDisconnected(result);
            else
                watchWrite();
        };
    };
    // What the acknowledgements let go is sent from here, without a turn of the event loop of
    // its own.
    connect(c->reading.get(), &QSocketNotifier::activated, this,
            [this, c, read = onSocket(mosquitto_loop_read)] {
                read();
                // An active timer means that an acknowledgement has just made room in the window;
                // turn() stops the timer, so the work is not done twice.
                if (!c->gone && turnTimer_.isActive())
                    turn();
            });
    connect(c->writing.get(), &QSocketNotifier::activated, this,
            [this, c, write = onSocket(mosquitto_loop_write)] {
                write();
                if (!c->gone && !mosquitto_want_write(c->mosq))
                    scheduleTurn(); // drained: more may go
            });
    c->misc.setInterval(1000);
    connect(&c->misc, &QTimer::timeout, this, [this, c] {
        if (mosquitto_loop_misc(c->mosq) != MOSQ_ERR_SUCCESS && !c->gone)
            onDisconnected(MOSQ_ERR_NO_CONN);
    });
    c->misc.start();
    watchWrite();
    // One limit for the whole way from the TCP connection to the broker's answer; the message in
    // the constructor names the same 5 s.
    connectTimeout_.start(5000);
}

void Publisher::watchWrite()
{
    // A socket is writable nearly all the time, so a notifier left enabled with nothing to send
    // would keep the event loop spinning.
    if (client_ && !client_->gone)
        client_->writing->setEnabled(mosquitto_want_write(client_->mosq));
}

// Leaves client_ empty at once, so a further report of the same loss finds nothing to do, while
// the object stays valid until the event loop runs the queued clearing.
void Publisher::dropClient()
{
    if (!client_)
        return;
    client_->gone = true;
    client_->reading->setEnabled(false);
    client_->writing->setEnabled(false);
    client_->misc.stop();
    // Possibly called from within the library: the client goes once it has returned.
    dying_.push_back(std::move(client_));
    QMetaObject::invokeMethod(
        this, [this] { dying_.clear(); }, Qt::QueuedConnection);
}

void Publisher::onConnectResult(int code)
{
    // This call was queued: the timeout or a disconnection may have settled the attempt meanwhile.
    if (!connecting_)
        return;
    connectTimeout_.stop();
    if (code != 0) {
        connecting_ = false;
        dropClient();
        // The broker answered, and will answer the same again.
        if (code == 2 || code == 4 || code == 5) {
            if (!stopping_)
                emit refused(QStringLiteral("the broker at %1 refused the bridge: %2")
                                 .arg(settings_.url, connackText(code)));
            return;
        }
        onConnectFailed(connackText(code));
        return;
    }
    connecting_ = false;
    connected_ = true;
    pause_.reset();
    // The first connection finds 0 and does not count; after the third, reconnects_ is 2.
    if (connections_++ > 0)
        ++reconnects_;
    if (std::exchange(unreachableSaid_, false))
        emit note(QStringLiteral("the broker at %1 is back").arg(settings_.url));
    // Whatever was not acknowledged goes again, in order.
    inFlight_.clear();
    // The old message ids mean nothing to the new client. An event whose acknowledgement was lost
    // is sent twice, as QoS 1 allows.
    nextToSend_ = spool_->firstKept();
    // connected_ is already true, so receivers can publish their states right in their slots,
    // ahead of the spooled events, which wait for the turn.
    emit connected();
    scheduleTurn();
}

void Publisher::onConnectFailed(const QString& why)
{
    connecting_ = false;
    connectTimeout_.stop();
    dropClient();
    // No retry while stopping: stop() has already queued finishStop when there was no connection.
    if (stopping_)
        return;
    const auto pause = pause_.next();
    if (!std::exchange(unreachableSaid_, true))
        emit note(QStringLiteral("the broker at %1 cannot be reached (%2); events wait in the "
                                 "spool, trying again in %3 s")
                      .arg(settings_.url, why)
                      .arg(double(pause.count()) / 1000.0, 0, 'f', 1));
    retryTimer_.start(pause);
}

void Publisher::onDisconnected(int code)
{
    if (!client_ || client_->gone)
        return;
    // With connack_ at 5, for example, the refusal is handled now and its queued call later finds
    // connecting_ false. At -1 no answer came, and the loss counts as a failed attempt.
    if (connecting_ && connack_ > 0) {
        // The broker refused and closed before the refusal was taken up.
        onConnectResult(connack_);
        return;
    }
    if (connecting_) {
        onConnectFailed(code == MOSQ_ERR_SUCCESS ? QStringLiteral("the connection was closed")
                                                 : errorText(code));
        return;
    }
    dropClient();
    inFlight_.clear();
    if (!connected_)
        return;
    connected_ = false;
    emit connectionLost();
    if (stopping_) {
        QMetaObject::invokeMethod(this, &Publisher::finishStop, Qt::QueuedConnection);
        return;
    }
    // The note below announces the outage, so failed attempts that follow stay silent and the next
    // success reports the return.
    unreachableSaid_ = true;
    const auto pause = pause_.next();
    emit note(QStringLiteral("the connection to the broker at %1 broke: %2; events wait in the "
                             "spool, trying again in %3 s")
                  .arg(settings_.url, errorText(code))
                  .arg(double(pause.count()) / 1000.0, 0, 'f', 1));
    retryTimer_.start(pause);
}

void Publisher::publishEvent(const QByteArray& topic, const QByteArray& payload,
                             qint64 receivedMsecs)
{
    if (!spool_ || stopping_)
        return;
    // append() only stores the event and tells how many old ones had to go; sending is left to the
    // turn. The note appears once per run, as fullSaid_ is not reset.
    if (const qint64 dropped = spool_->append(topic, payload, receivedMsecs); dropped > 0) {
        dropped_ += dropped;
        if (!std::exchange(fullSaid_, true))
            emit note(QStringLiteral("the spool is full (%1 bytes): the oldest events are "
                                     "dropped for new ones; the stats count them")
                          .arg(settings_.spoolLimit));
    }
    scheduleTurn();
}

void Publisher::publishState(const QByteArray& topic, const QByteArray& payload, bool retained,
                             int qos)
{
    if (!client_ || !connected_ || stopping_)
        return;
    int mid = 0;
    if (mosquitto_publish(client_->mosq, &mid, topic.constData(), int(payload.size()),
                          payload.constData(), qos, retained) == MOSQ_ERR_SUCCESS &&
        qos > 0)
        inFlight_.insert(mid, 0);
    watchWrite();
}

void Publisher::scheduleTurn()
{
    if (!turnTimer_.isActive())
        turnTimer_.start();
}

void Publisher::turn()
{
    turnTimer_.stop();
    // Flushed before sending, and also without a connection, so that events reach the disk while
    // the broker is away.
    flushSpool();
    if (!connected_ || !client_)
        return;
    // A full spool may have dropped events that were not sent yet: with nextToSend_ at 10 and the
    // first kept at 14, sending goes on at 14.
    nextToSend_ = std::max(nextToSend_, spool_->firstKept());
    // With 250 messages in flight, states included, at most 6 more go out in this turn.
    while (inFlight_.size() < window && nextToSend_ < spool_->nextSeq()) {
        const Spool::Entry* entry = spool_->find(nextToSend_);
        int mid = 0;
        const int rc =
            mosquitto_publish(client_->mosq, &mid, entry->topic.constData(),
                              int(entry->payload.size()), entry->payload.constData(), 1, false);
        if (rc != MOSQ_ERR_SUCCESS)
            break; // the connection broke: the disconnection says so
        inFlight_.insert(mid, nextToSend_);
        ++nextToSend_;
        // The socket took no more: the rest waits until it drained, rather than each one tried
        // in vain.
        if (mosquitto_want_write(client_->mosq))
            break;
    }
    watchWrite();
}

void Publisher::onPublished(int mid)
{
    const auto found = inFlight_.constFind(mid);
    // The library also reports QoS 0 messages here, and those were never entered.
    if (found == inFlight_.cend())
        return;
    const quint64 seq = *found;
    inFlight_.erase(found);
    if (seq != 0) {
        // Looked up before release() lets the entry go. There may be none, if a full spool dropped
        // the event while it was in flight. An event received at 1,000 ms and acknowledged at
        // 1,250 ms gives 250, kept if it is the longest so far.
        if (const Spool::Entry* entry = spool_->find(seq); entry && seq >= firstOfRun_)
            longestDelay_ =
                std::max(longestDelay_, QDateTime::currentMSecsSinceEpoch() - entry->received);
        spool_->release(seq);
    }
    // Within the library's call: it is left before the disconnection.
    if (stopping_ && inFlight_.isEmpty()) {
        QMetaObject::invokeMethod(this, &Publisher::finishStop, Qt::QueuedConnection);
        return;
    }
    scheduleTurn();
}

void Publisher::flushSpool()
{
    // Said once when it starts and once when it ends, however many turns it lasts.
    if (const QString error = spool_->flush(); !error.isEmpty()) {
        if (!std::exchange(spoolErrorSaid_, true))
            emit note(QStringLiteral("the spool cannot be written: %1; its events are kept in "
                                     "memory and written once it can be")
                          .arg(error));
        return;
    }
    if (std::exchange(spoolErrorSaid_, false))
        emit note(QStringLiteral("the spool can be written again"));
    // Emitted after each successful flush, even if there was nothing new to write; after a failure
    // it is held back, so that listeners do not count on events that are still in memory.
    emit spoolWritten();
}

qint64 Publisher::takeLongestDelay()
{
    return std::exchange(longestDelay_, -1);
}

void Publisher::stop(int timeoutMs)
{
    retryTimer_.stop();
    if (stopping_)
        return;
    stopping_ = true;
    if (!client_ || !connected_ || inFlight_.isEmpty()) {
        // Queued, so that stopped() is not emitted from within the caller's own call to stop().
        QMetaObject::invokeMethod(this, &Publisher::finishStop, Qt::QueuedConnection);
        return;
    }
    stopTimeout_.start(timeoutMs);
}

void Publisher::finishStop()
{
    // The timeout, the last acknowledgement and a lost connection can each lead here; the first to
    // arrive does the work.
    if (!stopping_ || stopped_)
        return;
    stopped_ = true;
    stopTimeout_.stop();
    connectTimeout_.stop();
    if (client_ && !client_->gone) {
        mosquitto* mosq = client_->mosq;
        const bool wasConnected = std::exchange(connected_, false);
        // The library reports its own disconnection at once: this one is not a loss.
        dropClient();
        if (wasConnected) {
            // The pointer is still valid, as dropClient put off the destruction. A proper
            // DISCONNECT makes the broker discard the will, and the explicit write is needed
            // because the write notifier is already off.
            mosquitto_disconnect(mosq);
            mosquitto_loop_write(mosq, 1);
        }
    }
    if (spool_) {
        // Last before stopped(): what was not acknowledged is written out for the next run to take
        // up.
        flushSpool();
        spool_->sync();
    }
    emit stopped();
}

} // namespace dravion::bridge
