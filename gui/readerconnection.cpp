#include "gui/readerconnection.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

namespace dravion {

namespace {

QHostAddress parseAddress(const QString& text)
{
    if (text.isEmpty())
        throw Failure(QStringLiteral("The IP address box is empty; enter the reader's IPv4 "
                                     "address, e.g. 192.168.0.10."));
    const std::optional<QHostAddress> address = dottedIPv4(text);
    if (!address)
        throw Failure(QStringLiteral("'%1' is not an IPv4 address; enter four numbers from 0 to "
                                     "255 separated by dots, e.g. 192.168.0.10.")
                          .arg(text));
    return *address;
}

// A port box text: a number from 1 to 65535.
quint16 parsePort(const QString& text)
{
    qint32 port = 0;
    try {
        port = parseNumber(text);
    } catch (const ConversionError& e) {
        throw ConversionError(QStringLiteral("Port no.: %1").arg(e.text()));
    }
    if (port < 1 || port > 65535)
        throw Failure(QStringLiteral("Port no.: %1 is not a port; enter a number from 1 to 65535.")
                          .arg(port));
    return quint16(port);
}

// The login: the password's code page bytes and one zero byte. The reader takes the first zero
// byte as the end of the password, so a password holding one cannot be sent.
QByteArray loginMessage(const QString& password)
{
    const QByteArray bytes = encodeCodePage(password, QStringLiteral("Password"));
    const qsizetype nul = bytes.indexOf('\0');
    if (nul >= 0)
        throw Failure(QStringLiteral("Password: the character NUL (code 0) at position %1 cannot "
                                     "be sent; the reader takes it as the end of the password.")
                          .arg(nul + 1));
    return loginMessageOf(bytes);
}

} // namespace

ReaderConnection::ReaderConnection(Controls controls, QObject* parent)
    : QObject(parent), controls_(std::move(controls)), transport_(this)
{
    connect(&transport_, &ReaderTransport::connecting, this,
            [this] { controls_.setStatus(QStringLiteral("connecting ...")); });
    connect(&transport_, &ReaderTransport::connected, this, &ReaderConnection::onConnected);
    connect(&transport_, &ReaderTransport::readyRead, this, &ReaderConnection::readyRead);
    connect(&transport_, &ReaderTransport::disconnected, this, &ReaderConnection::onDisconnected);
    connect(&transport_, &ReaderTransport::failed, this,
            [this](QAbstractSocket::SocketError, const QString& reason) { onFailed(reason); });
    connect(&transport_, &ReaderTransport::passwordRefused, this,
            [this] { controls_.showMessage(QStringLiteral("Password wrong!"), QString()); });
    connect(&transport_, &ReaderTransport::readerError, this, [this](quint32 structInit) {
        // The value is all the reader says about its error.
        controls_.showMessage(
            QStringLiteral("Dravion reports error!"),
            QStringLiteral("Struct_init received: 0x%1").arg(hexText(structInit, 8)));
    });
}

ReaderConnection::~ReaderConnection()
{
    transport_.abandon();
}

void ReaderConnection::toggle()
{
    if (transport_.isActive()) {
        transport_.disconnectFromReader();
        return;
    }
    const quint16 port = parsePort(controls_.port());
    const QHostAddress address = parseAddress(controls_.address());
    // Checked now so that a password that cannot be sent stops the attempt before it starts.
    loginMessage(controls_.password());

    address_ = address.toString();
    port_ = port;
    transport_.open(address, port);
}

void ReaderConnection::onConnected()
{
    const QString password = controls_.password();
    if (!password.isEmpty()) {
        QByteArray login;
        try {
            login = loginMessage(password);
        } catch (const Failure& failure) {
            // The box changed during the attempt to a text that cannot be sent: send nothing
            // rather than a login the reader would refuse for no visible reason.
            transport_.close();
            controls_.showError(failure.text());
            return;
        }
        transport_.send(login);
    }
    controls_.setButtonCaption(QStringLiteral("Disconnect"));
    controls_.setStatus(QStringLiteral("connected!"));
}

void ReaderConnection::onDisconnected()
{
    controls_.setButtonCaption(QStringLiteral("Connect"));
    controls_.setStatus(QStringLiteral("disconnected"));
    emit disconnected();
}

void ReaderConnection::onFailed(const QString& reason)
{
    controls_.setStatus(QStringLiteral("disconnected"));
    controls_.showMessage(QStringLiteral("Connection failed!"),
                          QStringLiteral("Address %1, port %2\nReason: %3")
                              .arg(address_, QString::number(port_), reason));
}

} // namespace dravion
