#pragma once

#include "bridge/reconnectpause.h"
#include "bridge/spool.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <vector>

namespace dravion::bridge {

// The connection to the broker, through libmosquitto on this object's thread (its socket watched
// by the event loop, no thread of the library's own). Events go into the spool, our own, and from
// there to the broker with many in flight; each stays on disk until the broker has acknowledged
// it, survives a kill of the bridge, and goes out again, in order, on the next connection.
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
        // Bytes the spool's events take at most; when full, the oldest are dropped for new ones.
        qint64 spoolLimit = qint64(1) << 30;
        QByteArray willTopic;
        QByteArray willPayload;
        ReconnectPause::Limits pause;
    };

    // Events in flight at most. libmosquitto goes through everything in flight at each publish,
    // so that a larger window costs the bridge more than the round trips it saves on loopback
    // (measured by the benchmark: 8,192 carried half of what 256 does).
    static constexpr int window = 256;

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
    qint64 spoolDepth() const { return spool_ ? spool_->depth() : 0; }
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
    // The spool has all events handed over so far in the kernel's hands.
    void spoolWritten();
    void note(const QString& text);

private:
    struct Client;

    void connectNow();
    void onConnectResult(int code);
    void onDisconnected(int code);
    void onPublished(int mid);
    void onConnectFailed(const QString& why);
    void dropClient();
    void watchWrite();
    // Once per turn of the event loop: the spool to disk, then what may go to the broker.
    void turn();
    void scheduleTurn();
    // Writes the spool; a failure is said in the log once, and once when it is over.
    void flushSpool();
    void finishStop();

    Settings settings_;
    QByteArray host_, clientId_, user_, caFile_;
    int port_ = 1883;
    bool tls_ = false;
    std::unique_ptr<Spool> spool_;
    std::unique_ptr<Client> client_;
    std::vector<std::unique_ptr<Client>> dying_; // dropped within the library's call
    ReconnectPause pause_;
    QTimer retryTimer_, turnTimer_, syncTimer_, connectTimeout_, stopTimeout_;
    // Message id: the event's sequence number in the spool, 0 for a state.
    QHash<int, quint64> inFlight_;
    quint64 nextToSend_ = 0;
    quint64 firstOfRun_ = 0;
    qint64 dropped_ = 0;
    qint64 longestDelay_ = -1;
    int reconnects_ = 0;
    int connections_ = 0;
    int connack_ = -1; // the broker's answer to the connection under way
    bool connected_ = false;
    bool connecting_ = false;
    bool stopping_ = false;
    bool unreachableSaid_ = false;
    bool fullSaid_ = false;
    bool spoolErrorSaid_ = false;
    bool stopped_ = false;
};

} // namespace dravion::bridge
