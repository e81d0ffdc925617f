#pragma once

#include "protocol/framer.h"

#include <QAbstractSocket>
#include <QObject>
#include <QPointer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>

class QTcpSocket;

namespace dravion {

inline constexpr quint16 DEFAULT_PORT = 2683;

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
        std::function<void(const QString&)> showMessage; // message box with the program's caption
        std::function<void(const QString&)> showError;   // the program's error box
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
    // valid until the next call.
    std::optional<QByteArrayView> nextRecord();

signals:
    // After the shared disconnect handling (caption "Connect", status "disconnected").
    void disconnected();
    // Bytes arrived; take the records with nextRecord().
    void readyRead();

private:
    void onStateChanged(QAbstractSocket::SocketState state);
    void onConnected();
    void onReadyRead();
    void onSocketDisconnected();
    void onError(QAbstractSocket::SocketError error);
    void handleDisconnected();
    void detachSocket(bool gentle);

    Controls controls_;
    QPointer<QTcpSocket> socket_;
    Framer framer_;
    bool active_ = false;
    // The read loop (onReadyRead): a turn of it is queued for bytes left in the socket, and the
    // reader closed the connection with bytes still to be handled. A queued turn is for the
    // socket of its socketTurn_; every socket that goes gets a new one.
    quint64 socketTurn_ = 0;
    bool readQueued_ = false;
    bool closedByReader_ = false;
    qint64 readSlice_ = 256 * 1024;
    QByteArray readBuffer_; // one slice, kept from read to read
    std::chrono::nanoseconds readBudget_ = std::chrono::milliseconds(8);
};

} // namespace dravion
