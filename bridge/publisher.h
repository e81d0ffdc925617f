#pragma once

#include "bridge/reconnectpause.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <mutex>
#include <vector>

namespace dravion::bridge {

// The connection to the broker, through Paho's asynchronous client. Events go through Paho's
// offline buffer and its file persistence in the spool folder: an event handed over is on disk
// until the broker has acknowledged it, survives a kill of the bridge, and goes out, in order,
// once the broker is back. Paho's callbacks come on its own threads; each is handed to this
// object's thread, where every signal is emitted.
class Publisher : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString serverUri; // tcp://HOST:PORT or ssl://HOST:PORT
        QString url;       // as the configuration names it, for messages
        QString clientId;
        QString user;
        QByteArray password;
        QString caFile;
        QString spool;
        // Events the spool holds at most; when full, the oldest is dropped for a new one.
        int spoolCapacity = 1000;
        QByteArray willTopic;
        QByteArray willPayload;
        ReconnectPause::Limits pause;
    };

    explicit Publisher(Settings settings, QObject* parent = nullptr);
    ~Publisher() override;

    // Makes the client and takes up what the spool holds from an earlier run; an error text, or
    // empty.
    QString open();
    // Connects, and connects again after each drop with the growing pause.
    void start();
    // An event, QoS 1: into the spool while the broker cannot be reached.
    void publishEvent(const QByteArray& topic, const QByteArray& payload, qint64 receivedMsecs);
    // A retained state (or a passing note, `retained` false): sent only while connected, since
    // its owner sends the current one again on each connection.
    void publishState(const QByteArray& topic, const QByteArray& payload, bool retained = true,
                      int qos = 1);
    // Waits up to `timeoutMs` for what is in flight, then disconnects; stopped() follows. What
    // is not acknowledged by then stays in the spool for the next run.
    void stop(int timeoutMs);

    bool isConnected() const { return connected_; }
    // Events handed over and not yet acknowledged by the broker (in flight or in the spool).
    qint64 spoolDepth() const { return depth_; }
    // Events dropped from a full spool since the start.
    qint64 dropped() const { return dropped_; }
    int reconnects() const { return reconnects_; }
    // The longest time from receipt to the broker's acknowledgement since the last call, in
    // milliseconds; -1 when nothing was acknowledged.
    qint64 takeLongestDelay();

signals:
    void connected();
    void connectionLost();
    // The broker refused the bridge (its credentials, or its client id): no use trying again.
    void refused(const QString& why);
    void stopped();
    void note(const QString& text);

private:
    struct Callbacks;

    // Runs what Paho's threads handed over.
    Q_INVOKABLE void takeCallbacks();

    void connectNow();
    void onConnectSucceeded();
    void onConnectFailed(int code, const QString& message);
    void onLost(const QString& cause);
    void onDelivered(const std::vector<int>& tokens);
    std::vector<int> pendingTokens() const;

    Settings settings_;
    QByteArray serverUri_, clientId_, spool_, user_, caFile_;
    void* client_ = nullptr; // MQTTAsync
    std::unique_ptr<Callbacks> callbacks_;
    ReconnectPause pause_;
    QTimer retryTimer_;
    QElapsedTimer clock_;
    QHash<int, qint64> receivedOf_; // token: the event's receipt, milliseconds since the epoch
    qint64 depth_ = 0;
    qint64 dropped_ = 0;
    qint64 longestDelay_ = -1;
    int reconnects_ = 0;
    int connections_ = 0;
    bool connected_ = false;
    bool connecting_ = false;
    bool stopping_ = false;
    bool unreachableSaid_ = false;
};

} // namespace dravion::bridge
