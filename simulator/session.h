#pragma once

#include "protocol/framer.h"
#include "simulator/simulator.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <chrono>
#include <functional>

class QTcpSocket;

namespace dravion::sim {

// One client's connection to the reader, from its first byte to its end. Input: the login if the
// reader has a password (a login sent to a reader without one is skipped), then records, cut by
// Struct_Length and screened on Struct_init; each complete record of a logged-in client goes to
// the reader's answer function. Output: what the reader sends, cut into writes as the faults'
// Delivery asks.
class Session : public QObject
{
    Q_OBJECT

public:
    // Called for each complete record the logged-in client sent; it answers with send().
    using Answer = std::function<void(Session& session, QByteArrayView record)>;

    // The session owns the socket. `password` is in the code page, empty for none; `faults` are
    // the reader's, read at each send.
    Session(int id, QTcpSocket* socket, QByteArray password, const Faults& faults, Answer answer,
            QObject* parent);

    // Starts taking the client's bytes; without a password the client is logged in at once.
    void start();

    int id() const { return id_; }
    bool isLoggedIn() const { return loggedIn_; }

    // Every byte the client sent, login included; every record it sent after the login.
    QByteArray receivedBytes() const { return received_; }
    QList<QByteArray> receivedRecords() const { return records_; }

    // Queues the bytes for the client as the faults ask (cut, paced, merged, or not at all).
    void send(QByteArray bytes);
    // Accepts no more output and closes the connection once what is queued has been written.
    void closeWhenSent();
    // Drops what is queued and resets the connection (RST instead of a close).
    void reset();
    // Drops the connection at once.
    void abort();

signals:
    void refused();
    // Something worth a line in the reader's log.
    void note(const QString& text);
    // Each write to the socket, as the Delivery cut what was sent.
    void wrote(const QByteArray& bytes);
    // The connection has ended.
    void ended();

private:
    enum class Stage
    {
        Greeting, // nothing yet: a login, or (without a password) a record
        Login,
        Records,
        Closing
    };

    struct Chunk
    {
        QByteArray bytes;
        bool paced;                       // the next chunk waits until this one is written
        std::chrono::milliseconds gap{0}; // and then this long
    };

    // Input.
    void takeBytes(QByteArrayView bytes);
    void takeLogin();
    void refuse();
    void logIn();
    void closeForGood();

    // Output.
    void moveMergedToQueue();
    void pump();
    void resumeWhenWritten();
    void closeIfDrained();

    const int id_;
    QTcpSocket* const socket_;
    const QByteArray password_;
    const Faults& faults_;
    const Answer answer_;

    Stage stage_ = Stage::Greeting;
    bool loggedIn_ = false;
    QByteArray login_;
    Framer framer_;
    QByteArray received_;
    QList<QByteArray> records_;

    QList<Chunk> queue_;
    QByteArray merged_;
    bool mergeScheduled_ = false;
    bool waiting_ = false;
    std::chrono::milliseconds gap_{0};
    bool resumeScheduled_ = false;
    bool outputClosed_ = false;
};

} // namespace dravion::sim
