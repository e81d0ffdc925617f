#pragma once

#include "protocol/framer.h"

#include <QAbstractSocket>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;

namespace dravion {

// The address as the plain dotted form of an IPv4 address (four decimal numbers 0 to 255), or
// nothing: shorter, octal or hex forms would silently name another host, and no host name is
// looked up.
std::optional<QHostAddress> dottedIPv4(const QString& text);

// One connection to the reader: the socket's life, the read loop that hands what arrives to the
// framer in slices, and the screening of Struct_init. It reports what happens by its signals and
// return values and shows nothing; what a user sees is made from them above it (gui/ for the
// windows, cli/ for the command line, bridge/ for the bridge).
//
// Its signals may come from inside a call of its own (close() raises disconnected(), a screened
// record closes the connection from inside nextRecord()), and a receiver may call it back from
// inside any of them, also from a nested event loop (a modal box): a socket is deleted only once
// none of its signals is being delivered any more.
class ReaderTransport : public QObject
{
    Q_OBJECT

public:
    explicit ReaderTransport(QObject* parent = nullptr);
    // Closes the connection without raising any signal.
    ~ReaderTransport() override;

    // Starts an attempt; an attempt under way, or a connection that stands, is dropped first
    // without a signal. connecting(), then connected() or failed() follow.
    void open(const QHostAddress& address, quint16 port);

    // Active from connected() until disconnected(); an attempt under way is not active.
    bool isActive() const { return active_; }

    // Closes an active connection at once and raises disconnected(); does nothing otherwise.
    void close();
    // The same, but the socket goes only once what was sent has left.
    void disconnectFromReader();
    // Drops the connection or the attempt without raising any signal.
    void abandon();

    // Sends the bytes while active; does nothing otherwise.
    void send(QByteArrayView bytes);
    // Hands what was sent to the system without waiting; false when nothing could be written.
    bool flush();

    // Makes the socket of each attempt, as a child of `parent`; the default makes a QTcpSocket.
    // Tests put in a socket that fails on demand.
    using SocketFactory = std::function<QTcpSocket*(QObject* parent)>;
    void setSocketFactory(SocketFactory factory) { makeSocket_ = std::move(factory); }

    // How received bytes are handed over: in slices of `sliceSize` bytes (256 KiB), and for at
    // most `budget` (8 ms) in one turn of the event loop, the rest in later turns. Zero: one
    // slice per turn; nanoseconds::max(): everything the socket holds in one turn.
    void setReadSlices(qint64 sliceSize, std::chrono::nanoseconds budget)
    {
        readSlice_ = std::max<qint64>(1, sliceSize);
        readBudget_ = budget;
    }

    // TCP keep-alive on every connection from the next one on: a connection idle for half of
    // `time` is probed three times in the other half, so that a reader gone without a word
    // (power, cable) is noticed within it. Zero switches keep-alive off. Without a call the
    // system's setting stands.
    void setKeepAlive(std::chrono::seconds time) { keepAlive_ = time; }

    // The two ends of the connection while it stands (a packet capture names them); null
    // addresses otherwise.
    struct Endpoint
    {
        QHostAddress address;
        quint16 port = 0;
    };
    Endpoint localEnd() const;
    Endpoint peerEnd() const;

    // Whether the reader sent bytes that the read loop has not taken yet, in the socket's buffer
    // or still in the system's.
    bool readerHasSent() const;

    // Takes bytes as if the reader had sent them (the receive path without a socket, for the
    // fuzz targets).
    void takeBytes(QByteArrayView bytes);

    // The next complete record the reader sent, screened on Struct_init: a refused password or a
    // reader error closes the connection (disconnected()), then raises passwordRefused() or
    // readerError(), and gives nothing. The view is valid until the next call. Records that
    // arrive while a receiver runs a nested event loop are handed over at once, by a nested
    // readyRead(): a receiver that runs one must not use its view afterwards.
    std::optional<QByteArrayView> nextRecord()
    {
        // Inline for the common case, a complete record; the rest is taken out of line.
        if (const QByteArrayView record = framer_.nextRecordBytes(); !record.isEmpty())
            return record;
        return nextFrame();
    }

    // Bytes of an incomplete record held (a record the reader was still sending).
    qsizetype bufferedBytes() const { return framer_.bufferedBytes(); }

signals:
    // The attempt started.
    void connecting();
    // The connection stands; it is active from now on.
    void connected();
    // A slice of bytes arrived, as it came (before it is cut into records); the view is valid
    // during the signal only. readyRead() follows.
    void received(QByteArrayView bytes);
    // Records may be there: take them with nextRecord().
    void readyRead();
    // The connection is no longer active: closed here (close(), disconnectFromReader(), or a
    // screened record), by the reader (readerClosed() follows), or broken (failed() follows).
    void disconnected();
    // The reader closed the connection, and everything it sent before has been handed over;
    // bufferedBytes() tells whether it closed inside a record.
    void readerClosed();
    // The attempt failed or the connection broke, with the system's reason; the socket is gone.
    void failed(QAbstractSocket::SocketError error, const QString& reason);
    // What screening found in place of a record; the connection is closed already.
    void passwordRefused();
    void readerError(quint32 structInit);

private:
    std::optional<QByteArrayView> nextFrame();
    void onStateChanged(QAbstractSocket::SocketState state);
    void onConnected();
    void onReadyRead();
    void onSocketDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void endActive();
    void detachSocket(bool gentle);
    void connectSocket();
    void applyKeepAlive(std::chrono::seconds time);
    // Deletes a closed socket once none of its signals is being delivered.
    void retire(QTcpSocket* socket);

    // Marks a socket's signal being delivered to this transport for as long as it lives.
    class SocketSignal;

    SocketFactory makeSocket_;
    QPointer<QTcpSocket> socket_;
    Framer framer_;
    bool active_ = false;
    // Socket signals being delivered now. A nested event loop inside a receiver keeps
    // dispatching, so a socket can be closed while the code that raised the signal still has to
    // return through it.
    int socketSignals_ = 0;
    QList<QPointer<QTcpSocket>> retired_;
    // The read loop (onReadyRead): a turn of it is queued for bytes left in the socket, and the
    // reader closed the connection with bytes still to be handled. A queued turn is for the
    // socket of its socketTurn_; every socket that goes gets a new one.
    quint64 socketTurn_ = 0;
    bool readQueued_ = false;
    bool closedByReader_ = false;
    qint64 readSlice_ = 256 * 1024;
    std::chrono::nanoseconds readBudget_ = std::chrono::milliseconds(8);
    std::optional<std::chrono::seconds> keepAlive_;
};

} // namespace dravion
