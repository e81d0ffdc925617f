#include "bridge/publisher.h"

#include <MQTTAsync.h>

#include <QDateTime>
#include <QMetaObject>
#include <QSet>

#include <functional>

namespace dravion::bridge {

// What Paho's threads reach: a way back to the publisher's thread, cut when the publisher goes.
// The calls wait in a queue under a lock of our own, and the publisher is woken by name, so that
// what one thread made and the other reads is ordered by that lock (Qt's own is not seen by the
// thread sanitizer).
struct Publisher::Callbacks
{
    std::mutex mutex;
    Publisher* owner = nullptr;
    std::vector<std::function<void()>> calls;

    void post(std::function<void()> call)
    {
        std::lock_guard lock(mutex);
        if (!owner)
            return;
        calls.push_back(std::move(call));
        // One wake-up takes every call queued before it runs.
        if (calls.size() == 1)
            QMetaObject::invokeMethod(owner, "takeCallbacks", Qt::QueuedConnection);
    }

    static Callbacks& of(void* context) { return *static_cast<Callbacks*>(context); }
};

void Publisher::takeCallbacks()
{
    std::vector<std::function<void()>> calls;
    {
        std::lock_guard lock(callbacks_->mutex);
        calls.swap(callbacks_->calls);
    }
    for (const std::function<void()>& call : calls)
        call();
}

namespace {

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

} // namespace

Publisher::Publisher(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)), callbacks_(std::make_unique<Callbacks>()),
      pause_(settings_.pause)
{
    callbacks_->owner = this;
    serverUri_ = settings_.serverUri.toUtf8();
    clientId_ = settings_.clientId.toUtf8();
    spool_ = settings_.spool.toUtf8();
    user_ = settings_.user.toUtf8();
    caFile_ = settings_.caFile.toUtf8();
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &Publisher::connectNow);
    clock_.start();
}

Publisher::~Publisher()
{
    {
        std::lock_guard lock(callbacks_->mutex);
        callbacks_->owner = nullptr;
    }
    if (client_) {
        MQTTAsync handle = client_;
        MQTTAsync_destroy(&handle);
    }
}

QString Publisher::open()
{
    MQTTAsync_createOptions options = MQTTAsync_createOptions_initializer;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    options.sendWhileDisconnected = 1;
    options.allowDisconnectedSendAtAnyTime = 1;
    options.maxBufferedMessages = settings_.spoolCapacity;
    options.deleteOldestMessages = 1;
    options.restoreMessages = 1;
    options.persistQoS0 = 0;
    MQTTAsync handle = nullptr;
    const int rc =
        MQTTAsync_createWithOptions(&handle, serverUri_.constData(), clientId_.constData(),
                                    MQTTCLIENT_PERSISTENCE_DEFAULT, spool_.data(), &options);
    if (rc != MQTTASYNC_SUCCESS)
        return QStringLiteral("the spool in %1 cannot be opened (%2)")
            .arg(settings_.spool, QString::fromUtf8(MQTTAsync_strerror(rc)));
    client_ = handle;
    void* context = callbacks_.get();
    MQTTAsync_setConnectionLostCallback(handle, context, [](void* c, char* cause) {
        const QString text = cause ? QString::fromUtf8(cause) : QString();
        Callbacks::of(c).post(
            [text, &callbacks = Callbacks::of(c)] { callbacks.owner->onLost(text); });
    });
    MQTTAsync_setDeliveryCompleteCallback(handle, context, [](void* c, MQTTAsync_token token) {
        Callbacks::of(c).post(
            [token, &callbacks = Callbacks::of(c)] { callbacks.owner->onDelivered({token}); });
    });
    // What an earlier run left in the spool.
    depth_ = qint64(pendingTokens().size());
    if (depth_ > 0)
        emit note(QStringLiteral("the spool holds %1 events from an earlier run").arg(depth_));
    return {};
}

void Publisher::start()
{
    connectNow();
}

void Publisher::connectNow()
{
    if (!client_ || stopping_ || connecting_ || connected_)
        return;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    options.keepAliveInterval = 30;
    // The session is kept, so that events in flight when the connection broke are sent again.
    options.cleansession = 0;
    options.maxInflight = 1000;
    options.connectTimeout = 5;
    options.automaticReconnect = 0;
    options.username = user_.isEmpty() ? nullptr : user_.constData();
    options.password = settings_.password.isEmpty() ? nullptr : settings_.password.constData();
    MQTTAsync_willOptions will = MQTTAsync_willOptions_initializer;
    will.topicName = settings_.willTopic.constData();
    will.message = settings_.willPayload.constData();
    will.retained = 1;
    will.qos = 1;
    if (!settings_.willTopic.isEmpty())
        options.will = &will;
    MQTTAsync_SSLOptions ssl = MQTTAsync_SSLOptions_initializer;
    if (serverUri_.startsWith("ssl://")) {
        ssl.trustStore = caFile_.isEmpty() ? nullptr : caFile_.constData();
        ssl.enableServerCertAuth = 1;
        ssl.verify = 1;
        options.ssl = &ssl;
    }
    options.context = callbacks_.get();
    options.onSuccess = [](void* c, MQTTAsync_successData*) {
        Callbacks::of(c).post(
            [&callbacks = Callbacks::of(c)] { callbacks.owner->onConnectSucceeded(); });
    };
    options.onFailure = [](void* c, MQTTAsync_failureData* data) {
        const int code = data ? data->code : MQTTASYNC_FAILURE;
        const QString message =
            data && data->message ? QString::fromUtf8(data->message) : QString();
        Callbacks::of(c).post([code, message, &callbacks = Callbacks::of(c)] {
            callbacks.owner->onConnectFailed(code, message);
        });
    };
    connecting_ = true;
    const int rc = MQTTAsync_connect(client_, &options);
    if (rc != MQTTASYNC_SUCCESS) {
        connecting_ = false;
        onConnectFailed(rc, QString::fromUtf8(MQTTAsync_strerror(rc)));
    }
}

void Publisher::onConnectSucceeded()
{
    connecting_ = false;
    connected_ = true;
    pause_.reset();
    if (connections_++ > 0)
        ++reconnects_;
    if (std::exchange(unreachableSaid_, false))
        emit note(QStringLiteral("the broker at %1 is back").arg(settings_.url));
    emit connected();
}

void Publisher::onConnectFailed(int code, const QString& message)
{
    connecting_ = false;
    if (stopping_)
        return;
    // A CONNACK refusal: the broker answered, and will answer the same again.
    if (code == 2 || code == 4 || code == 5) {
        emit refused(QStringLiteral("the broker at %1 refused the bridge: %2")
                         .arg(settings_.url, connackText(code)));
        return;
    }
    const auto pause = pause_.next();
    if (!std::exchange(unreachableSaid_, true))
        emit note(QStringLiteral("the broker at %1 cannot be reached (%2); events wait in the "
                                 "spool, trying again in %3 s")
                      .arg(settings_.url, message.isEmpty()
                                              ? QString::fromUtf8(MQTTAsync_strerror(code))
                                              : message)
                      .arg(double(pause.count()) / 1000.0, 0, 'f', 1));
    retryTimer_.start(pause);
}

void Publisher::onLost(const QString& cause)
{
    if (!connected_)
        return;
    connected_ = false;
    emit connectionLost();
    if (stopping_)
        return;
    unreachableSaid_ = true;
    const auto pause = pause_.next();
    emit note(QStringLiteral("the connection to the broker at %1 broke%2; events wait in the "
                             "spool, trying again in %3 s")
                  .arg(settings_.url, cause.isEmpty() ? QString() : QStringLiteral(": ") + cause)
                  .arg(double(pause.count()) / 1000.0, 0, 'f', 1));
    retryTimer_.start(pause);
}

void Publisher::publishEvent(const QByteArray& topic, const QByteArray& payload,
                             qint64 receivedMsecs)
{
    if (!client_ || stopping_)
        return;
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(payload.constData());
    message.payloadlen = int(payload.size());
    message.qos = 1;
    message.retained = 0;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    // The count kept here includes what is in flight, so it reaches the spool's capacity no
    // later than Paho's own count of what waits; from there on Paho is asked.
    const bool nearFull = depth_ >= settings_.spoolCapacity;
    std::vector<int> before;
    if (nearFull)
        before = pendingTokens();
    const int rc = MQTTAsync_sendMessage(client_, topic.constData(), &message, &response);
    if (rc != MQTTASYNC_SUCCESS) {
        ++dropped_;
        emit note(QStringLiteral("an event could not be spooled (%1)")
                      .arg(QString::fromUtf8(MQTTAsync_strerror(rc))));
        return;
    }
    receivedOf_.insert(response.token, receivedMsecs);
    if (!nearFull) {
        ++depth_;
        return;
    }
    const std::vector<int> after = pendingTokens();
    depth_ = qint64(after.size());
    if (after.size() > before.size())
        return;
    // The full spool dropped its oldest event for this one.
    if (dropped_++ == 0)
        emit note(QStringLiteral("the spool is full (%1 events): the oldest are dropped for new "
                                 "ones; the stats count them")
                      .arg(settings_.spoolCapacity));
    // The dropped events' tokens are never acknowledged: forget them now and then.
    if (dropped_ % 1024 == 1) {
        const QSet<int> pending(after.begin(), after.end());
        receivedOf_.removeIf([&](const auto& entry) { return !pending.contains(entry.key()); });
    }
}

std::vector<int> Publisher::pendingTokens() const
{
    std::vector<int> result;
    MQTTAsync_token* tokens = nullptr;
    if (MQTTAsync_getPendingTokens(client_, &tokens) == MQTTASYNC_SUCCESS && tokens) {
        for (MQTTAsync_token* t = tokens; *t != -1; ++t)
            result.push_back(*t);
        MQTTAsync_free(tokens);
    }
    return result;
}

void Publisher::publishState(const QByteArray& topic, const QByteArray& payload, bool retained,
                             int qos)
{
    if (!client_ || !connected_ || stopping_)
        return;
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char*>(payload.constData());
    message.payloadlen = int(payload.size());
    message.qos = qos;
    message.retained = retained ? 1 : 0;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    if (MQTTAsync_sendMessage(client_, topic.constData(), &message, &response) ==
            MQTTASYNC_SUCCESS &&
        qos > 0)
        receivedOf_.insert(response.token, -1);
}

void Publisher::onDelivered(const std::vector<int>& tokens)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const int token : tokens) {
        const auto found = receivedOf_.constFind(token);
        if (found == receivedOf_.cend()) {
            // Restored from the spool of an earlier run.
            if (depth_ > 0)
                --depth_;
            continue;
        }
        const qint64 received = *found;
        receivedOf_.erase(found);
        if (received < 0)
            continue; // a state, not an event
        if (depth_ > 0)
            --depth_;
        longestDelay_ = std::max(longestDelay_, now - received);
    }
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
    if (!client_ || !connected_) {
        QMetaObject::invokeMethod(this, &Publisher::stopped, Qt::QueuedConnection);
        return;
    }
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = timeoutMs;
    options.context = callbacks_.get();
    options.onSuccess = [](void* c, MQTTAsync_successData*) {
        Callbacks::of(c).post([&callbacks = Callbacks::of(c)] { emit callbacks.owner->stopped(); });
    };
    options.onFailure = [](void* c, MQTTAsync_failureData*) {
        Callbacks::of(c).post([&callbacks = Callbacks::of(c)] { emit callbacks.owner->stopped(); });
    };
    if (MQTTAsync_disconnect(client_, &options) != MQTTASYNC_SUCCESS)
        QMetaObject::invokeMethod(this, &Publisher::stopped, Qt::QueuedConnection);
}

} // namespace dravion::bridge
