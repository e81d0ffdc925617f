#pragma once

#include "protocol/transport.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <optional>

namespace dravion {

// The connection behaviour both windows share, on the transport: the connect toggle with the
// checks of the address, port and password boxes, the login, the button caption and the status
// line following the connection, and the boxes for a refused password, a reader error and a
// failed connection. The window hands over its controls as the functions below (see
// gui::connectWindow); this class knows no widget.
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
    bool isActive() const { return transport_.isActive(); }

    // Closes an active connection (runs the disconnect handling at once); does nothing otherwise.
    void close() { transport_.close(); }

    // Drops the connection without running any handler (the window is closing).
    void abandon() { transport_.abandon(); }

    // Sends the bytes while connected; does nothing otherwise.
    void send(QByteArrayView bytes) { transport_.send(bytes); }

    using SocketFactory = ReaderTransport::SocketFactory;
    void setSocketFactory(SocketFactory factory)
    {
        transport_.setSocketFactory(std::move(factory));
    }

    // Handles bytes as if the reader had sent them (the receive path without a socket, for the
    // fuzz targets).
    void takeBytes(QByteArrayView bytes) { transport_.takeBytes(bytes); }

    // See ReaderTransport::setReadSlices.
    void setReadSlices(qint64 sliceSize, std::chrono::nanoseconds budget)
    {
        transport_.setReadSlices(sliceSize, budget);
    }

    // The next complete record the reader sent, screened on Struct_init: a refused password or a
    // reader error closes the connection, shows its message box and gives nothing. The view is
    // valid until the next call. Records that arrive while a box is open are handed over at once,
    // by a nested readyRead(): a handler that shows a box must not use its view afterwards.
    std::optional<QByteArrayView> nextRecord() { return transport_.nextRecord(); }

signals:
    // After the shared disconnect handling (caption "Connect", status "disconnected").
    void disconnected();
    // Bytes arrived; take the records with nextRecord().
    void readyRead();

private:
    void onConnected();
    void onDisconnected();
    void onFailed(const QString& reason);

    Controls controls_;
    ReaderTransport transport_;
    // Where the last attempt went, for the details of its failure.
    QString address_;
    quint16 port_ = 0;
};

} // namespace dravion
