#pragma once

#include "protocol/framer.h"
#include "simulator/log.h"
#include "simulator/simulator.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <functional>

class QTcpSocket;

namespace dravion::sim {

// Refusals of a login slow down for an address that keeps failing, so that passwords cannot be
// tried at the speed of the network: the first refusal to an address goes out at once, each
// further one waits twice as long as the one before (from `first` up to `most`). A login that
// passes from the address, or `forget` without a refusal, starts it afresh. Only the refusal
// waits: no other client is held up, nor a good login from the same address.
class RefusalThrottle
{
public:
    // Addresses remembered at most; past that the longest quiet ones are forgotten.
    static constexpr qsizetype addressLimit = 4096;

    // The delay before the refusal that the address has just earned.
    std::chrono::milliseconds refuse(const QHostAddress& address);
    void passed(const QHostAddress& address) { failures_.remove(address); }

    std::chrono::milliseconds first{250};
    std::chrono::milliseconds most{8000};
    std::chrono::milliseconds forget{60'000};

private:
    struct Failures
    {
        int count = 0;
        qint64 lastMs = 0;
    };
    void forgetQuiet(qint64 nowMs);

    QHash<QHostAddress, Failures> failures_;
    QElapsedTimer clock_;
};

// What every session of one reader shares. The reader owns it and outlives its sessions.
struct SessionRules
{
    QByteArray password; // in the code page; empty: every client is logged in at once
    Faults faults;       // as they are now; read at each send
    qsizetype unsentLimit = 0;
    bool keepReceived = false;
    // A client that has not logged in by then is closed (only with a password).
    std::chrono::milliseconds loginTimeout{0};
    RefusalThrottle throttle;
    Log* log = nullptr;
};

// One client's connection to the reader, from its first byte to its end. Input: the login if the
// reader has a password (a login sent to a reader without one is skipped), then records, cut by
// Struct_Length and screened on Struct_init; each complete record of a logged-in client goes to
// the reader's answer function. Output: what the reader sends, cut into writes as the faults'
// Delivery asks.
//
// Memory stays bounded whatever the client does: its input is read a piece at a time, and while
// its unsent output is past the limit it is not read from at all, as a device's full TCP window
// would hold it back. What it sent is kept only when the rules ask, and then bounded.
class ClientSession : public QObject
{
    Q_OBJECT

public:
    // Called for each complete record the logged-in client sent; it answers with send().
    using Answer = std::function<void(ClientSession& session, QByteArrayView record)>;

    // Of what the client sent, receivedBytes() and receivedRecords() keep at most this much.
    static constexpr qsizetype keptLimit = 4 * 1024 * 1024;

    // The session owns the socket.
    ClientSession(int id, QTcpSocket* socket, SessionRules& rules, Answer answer, QObject* parent);

    // Starts taking the client's bytes; without a password the client is logged in at once.
    void start();

    int id() const { return id_; }
    bool isLoggedIn() const { return loggedIn_; }

    // A session that replays a capture gets nothing else: no answers, no live events.
    bool isReplaying() const { return replaying_; }
    void setReplaying() { replaying_ = true; }

    // What the client sent, login included, and its records after the login, as far as kept.
    QByteArray receivedBytes() const { return received_; }
    QList<QByteArray> receivedRecords() const { return records_; }

    // Bytes sent to the client that it has not taken yet.
    qsizetype unsentBytes() const;
    bool hasRoom() const { return unsentBytes() <= rules_.unsentLimit; }
    // Bytes this session holds: unsent, kept, and of input not yet taken.
    qsizetype heldBytes() const;

    // Queues the bytes for the client as the faults ask (cut, paced, merged, or not at all);
    // `piece` > 0 writes them in pieces of that many bytes.
    void send(QByteArray bytes, qsizetype piece = 0);
    // Accepts no more output and closes the connection once what is queued has been written.
    void closeWhenSent();
    // Drops what is queued and resets the connection (RST instead of a close).
    void reset();
    // Drops the connection at once.
    void abort();

signals:
    void loggedIn();
    void refused();
    // Each write to the socket, as the Delivery cut what was sent.
    void wrote(const QByteArray& bytes);
    // The client took bytes; hasRoom() may hold again.
    void taken();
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
        qsizetype at = 0;                 // what has been written of them
        qsizetype piece = 0;              // each write this many bytes; 0: all at once
        bool paced = false;               // each write waits until the one before has left
        std::chrono::milliseconds gap{0}; // and then this long
    };

    // Input.
    void takeInput();
    void takeBytes(QByteArrayView bytes);
    void takeFrames();
    void takeLogin();
    void refuse();
    void sendRefusal();
    void logIn();
    void loginTimedOut();
    void closeForGood();
    void note(Log::Kind kind, quint64 detail = 0);
    void keep(QByteArrayView bytes, QByteArray& into);

    // Output.
    void moveMergedToQueue();
    void pump();
    void onBytesWritten();
    void resumeWhenWritten();
    void closeIfDrained();

    const int id_;
    QTcpSocket* const socket_;
    SessionRules& rules_;
    const Answer answer_;

    Stage stage_ = Stage::Greeting;
    bool loggedIn_ = false;
    bool replaying_ = false;
    QByteArray login_;
    QTimer loginTimer_;
    Framer framer_;
    // Not read from until the client takes its bytes.
    bool held_ = false;
    bool resumeQueued_ = false;
    QByteArray received_;
    QList<QByteArray> records_;
    qsizetype keptRecordBytes_ = 0;

    QList<Chunk> queue_;
    qsizetype queuedBytes_ = 0; // in queue_ and merged_
    QByteArray merged_;
    bool mergeScheduled_ = false;
    bool waiting_ = false;
    std::chrono::milliseconds gap_{0};
    bool resumeScheduled_ = false;
    bool outputClosed_ = false;
};

} // namespace dravion::sim
