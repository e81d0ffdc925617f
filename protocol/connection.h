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

// The connection behaviour both tools share: the connect toggle, the login, the status line and
// the button caption following the connection, and the screening of what the reader sends. The
// window hands over its controls as the functions below; this class knows no widget.
class ReaderConnection : public QObject
{
    Q_OBJECT

public:
    struct Controls
    {
        std::function<QString()> address;  // IP address box
        std::function<QString()> port;     // port box
        std::function<QString()> password; // password box
        std::function<void(const QString&)> setButtonCaption;
        std::function<void(const QString&)> setStatus;
        // Message box with the program's caption; the details go below its text (empty: none).
        std::function<void(const QString& text, const QString& details)> showMessage;
        std::function<void(const QString&)> showError; // the program's error box
    };

    explicit ReaderConnection(Controls controls, QObject* parent = nullptr);
    // Closes the connection without running any handler.
    ~ReaderConnection() override;

    // The connect toggle: closes an active connection, otherwise starts an attempt with the
    // current boxes (an attempt under way is dropped silently). Raises Failure for a port, an
    // address or a password that cannot be used; no attempt is made then.
    void toggle();

    // Active from "connected" until "disconnected"; an attempt under way is not active.
    bool isActive() const { return active_; }

    // Closes an active connection (runs the disconnect handling at once); does nothing otherwise.
    void close();

    // Drops the connection without running any handler (the window is closing).
    void abandon();

    // Sends the bytes while connected; does nothing otherwise.
    void send(QByteArrayView bytes);

    // Makes the socket of each attempt, as a child of `parent`; the default makes a QTcpSocket.
    // Tests put in a socket that fails on demand.
    using SocketFactory = std::function<QTcpSocket*(QObject* parent)>;
    void setSocketFactory(SocketFactory factory) { makeSocket_ = std::move(factory); }

    // Handles bytes as if the reader had sent them (the receive path without a socket, for the
    // fuzz targets).
    void takeBytes(QByteArrayView bytes);

    // How received bytes are handed over: in slices of `sliceSize` bytes (256 KiB), and for at
    // most `budget` (8 ms) in one turn of the event loop, the rest in later turns. Zero: one
    // slice per turn.
    void setReadSlices(qint64 sliceSize, std::chrono::nanoseconds budget)
    {
        readSlice_ = std::max<qint64>(1, sliceSize);
        readBudget_ = budget;
    }

    // The next complete record the reader sent, screened on Struct_init: a refused password or a
    // reader error closes the connection, shows its message box and gives nothing. The view is
    // valid until the next call. Records that arrive while a box is open are handed over at once,
    // by a nested readyRead(): a handler that shows a box must not use its view afterwards.
    std::optional<QByteArrayView> nextRecord()
    {
        // Inline for the common case, a complete record; the rest is taken out of line.
        if (const QByteArrayView record = framer_.nextRecordBytes(); !record.isEmpty())
            return record;
        return nextFrame();
    }

signals:
    // After the shared disconnect handling (caption "Connect", status "disconnected").
    void disconnected();
    // Bytes arrived; take the records with nextRecord().
    void readyRead();

private:
    std::optional<QByteArrayView> nextFrame();
    void onStateChanged(QAbstractSocket::SocketState state);
    void onConnected();
    void onReadyRead();
    void onSocketDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void handleDisconnected();
    void detachSocket(bool gentle);
    void connectSocket();
    // Deletes a closed socket once none of its signals is being delivered.
    void retire(QTcpSocket* socket);

    // Marks a socket's signal being delivered to this connection for as long as it lives.
    class SocketSignal;

    Controls controls_;
    SocketFactory makeSocket_;
    QPointer<QTcpSocket> socket_;
    // Where the last attempt went, for the details of its failure.
    QString address_;
    quint16 port_ = 0;
    Framer framer_;
    bool active_ = false;
    // Socket signals being delivered now. A box opened inside a handler keeps dispatching, so a
    // socket can be closed while the code that raised the signal still has to return through it.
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
};

} // namespace dravion
