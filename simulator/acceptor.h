#pragma once

#include "simulator/log.h"

#include <QHostAddress>
#include <QObject>
#include <QTcpServer>
#include <QTimer>

#include <chrono>

class QSocketNotifier;
class QTcpSocket;

namespace dravion::sim {

// Takes the clients that connect to the listening port. When the process has no descriptor left
// (or the system no memory for one more socket), accepting pauses instead of failing again at
// once: it is tried again after 10 ms, then after twice as long each time up to half a second,
// and goes on as before once a client is accepted. The clients already connected are served
// meanwhile; the ones that wait in the port's backlog are accepted once descriptors are free.
//
// Two descriptors are held back while accepting and let go while it pauses, so that what the
// process does meanwhile still has descriptors to do it with (a check of a sanitized build opens
// a pipe); accepting starts again only once they are held again.
//
// QTcpServer's own accepting cannot do this: after it has once met "no connection waiting" it
// takes every later failure for that, and tries again at every turn of the event loop. So the
// server only listens, and this takes the connections from its socket.
class Acceptor : public QObject
{
    Q_OBJECT

public:
    explicit Acceptor(Log& log, QObject* parent = nullptr);
    ~Acceptor() override;

    bool listen(const QHostAddress& address, quint16 port);
    QAbstractSocket::SocketError error() const { return server_.serverError(); }
    QString errorString() const { return server_.errorString(); }
    QHostAddress address() const { return server_.serverAddress(); }
    quint16 port() const { return server_.serverPort(); }
    void close();

    bool isPaused() const { return retry_.isActive(); }
    // Accepts that failed for want of a descriptor or of memory.
    int failedAccepts() const { return failed_; }

signals:
    // A new client's connected socket, without a parent.
    void accepted(QTcpSocket* socket);

private:
    void acceptSome();
    void pause(int error);
    // Opens the held-back descriptors; false when there are not two to be had.
    bool holdReserve();
    void releaseReserve();

    Log& log_;
    QTcpServer server_;
    QSocketNotifier* notifier_ = nullptr;
    QTimer retry_;
    std::chrono::milliseconds backoff_;
    bool failing_ = false;
    int failed_ = 0;
    int reserve_[2] = {-1, -1};
};

} // namespace dravion::sim
