#include "cli/session.h"

#include "cli/output.h"
#include "cli/terminal.h"
#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/passwordfile.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>

#include <mstcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <cstdio>

namespace dravion::cli {

namespace {

// Qt reads no more than this from the connection before the bytes are taken: memory stays flat
// however much the reader sends, and the reader waits while the output is slow.
constexpr qint64 readBufferSize = 1024 * 1024;

constexpr std::chrono::milliseconds firstPause{500};
constexpr std::chrono::milliseconds lastPause{30'000};

QString plural(qint64 count, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1StringView(count == 1 ? one : many));
}

} // namespace

Session::Session(const ConnectionSettings& settings, Output& output, QObject* parent)
    : QObject(parent), out(output), settings_(settings)
{
    connectTimer_.setSingleShot(true);
    answerTimer_.setSingleShot(true);
    connect(&connectTimer_, &QTimer::timeout, this, [this] {
        dropped(QStringLiteral("no connection to %1 within %2 ms")
                    .arg(peer())
                    .arg(settings_.timeoutMs));
    });
    reconnectTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, &Session::connectNow);
    connect(&answerTimer_, &QTimer::timeout, this, [this] {
        finish(ExitConnection, QStringLiteral("no answer to the %1 within %2 ms")
                                   .arg(awaited_)
                                   .arg(settings_.timeoutMs));
    });
}

Session::~Session() = default;

QString Session::peer() const
{
    return QStringLiteral("%1:%2").arg(settings_.address.toString()).arg(settings_.port);
}

void Session::start()
{
    connectNow();
}

void Session::connectNow()
{
    if (finished_)
        return;
    socket_ = new QTcpSocket(this);
    socket_->setReadBufferSize(readBufferSize);
    connect(socket_, &QTcpSocket::connected, this, &Session::onConnected);
    connect(socket_, &QTcpSocket::readyRead, this, &Session::onReadyRead);
    connect(socket_, &QTcpSocket::disconnected, this, &Session::onDisconnected);
    connect(socket_, &QTcpSocket::errorOccurred, this, &Session::onError);
    connectTimer_.start(settings_.timeoutMs);
    socket_->connectToHost(settings_.address, settings_.port);
}

void Session::interrupt()
{
    // The one-shot commands are not asked: the program ends as any interrupted program does.
    finish(ExitDone);
}

void Session::onConnected()
{
    connectTimer_.stop();
    const bool again = std::exchange(everConnected_, true);
    connected_ = true;
    if (!again)
        sinceConnected_.start(); // a capture's times run on across reconnects
    pause_ = firstPause;
    setKeepAlive();
    if (std::exchange(retrying_, false))
        notice(again ? QStringLiteral("connected to %1 again").arg(peer())
                     : QStringLiteral("connected to %1").arg(peer()));
    if (!settings_.password.isEmpty()) {
        const QByteArray login = loginMessageOf(settings_.password);
        socket_->write(login);
        if (settings_.verbose)
            note(QStringLiteral("%1 sent the login (%2 bytes, not shown)")
                     .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))
                     .arg(login.size()));
        sentLogin(login);
    }
    connected();
}

void Session::send(QByteArrayView bytes)
{
    if (socket_ && !finished_) {
        socket_->write(bytes.data(), bytes.size());
        if (settings_.verbose)
            trace("sent", bytes);
        sent(bytes);
    }
}

void Session::onReadyRead()
{
    while (!finished_ && socket_->bytesAvailable() > 0 && !Output::writesInterrupted()) {
        // Straight into the framer's buffer, behind a record the last read began.
        char* room = framer_.space(readBufferSize);
        const qint64 got = socket_->read(room, readBufferSize);
        receivedMs_ = QDateTime::currentMSecsSinceEpoch();
        if (got > 0)
            chunk(QByteArrayView(room, got), quint64(sinceConnected_.nsecsElapsed() / 1000));
        framer_.fill(got);
        if (got <= 0 || finished_)
            return;
        while (!finished_ && !Output::writesInterrupted()) {
            if (const QByteArrayView bytes = framer_.nextRecordBytes(); !bytes.isEmpty()) {
                if (settings_.verbose)
                    trace("received", bytes);
                record(bytes);
                continue;
            }
            const std::optional<Framer::Frame> frame = framer_.next();
            if (!frame)
                break;
            switch (frame->kind) {
            case Framer::Kind::Record:
                if (settings_.verbose)
                    trace("received", frame->record);
                record(frame->record);
                break;
            case Framer::Kind::PasswordRefused:
                if (loginWithTypedPassword())
                    return;
                refused_ = true;
                finish(ExitReader,
                       settings_.password.isEmpty()
                           ? QStringLiteral("the reader refused the client: no password was given "
                                            "(use --password-file or DRAVION_PASSWORD)")
                           : QStringLiteral("the reader refused the password"));
                return;
            case Framer::Kind::ReaderError:
                finish(ExitReader, QStringLiteral("the reader reports an error (Struct_init %1)")
                                       .arg(hexText(frame->structInit, 8)));
                return;
            }
        }
        if (finished_ || Output::writesInterrupted())
            return;
        batchEnd();
        if (finished_)
            return;
        if (!out.flush() && !Output::writesInterrupted()) {
            // The reader of the output went away: nothing more is worth doing.
            finish(out.closed() ? ExitDone : ExitUsage);
            return;
        }
    }
}

void Session::onDisconnected()
{
    if (finished_)
        return;
    // What the reader sent before it closed is handled first.
    if (socket_->bytesAvailable() > 0)
        onReadyRead();
    if (!finished_)
        readerClosed();
}

void Session::readerClosed()
{
    dropped(framer_.bufferedBytes() > 0
                ? QStringLiteral("the reader closed the connection inside a record")
                : QStringLiteral("the reader closed the connection"));
}

void Session::dropped(const QString& why)
{
    if (finished_)
        return;
    if (!settings_.reconnect) {
        finish(ExitConnection, why);
        return;
    }
    // A growing pause with jitter: a reader that reboots is not hammered, and many clients of one
    // reader do not come back in step.
    const auto jittered = std::chrono::milliseconds(qint64(
        double(pause_.count()) * (0.75 + 0.5 * QRandomGenerator::global()->generateDouble())));
    notice(QStringLiteral("%1; connecting again in %2 s")
               .arg(why)
               .arg(double(jittered.count()) / 1000, 0, 'f', 1));
    pause_ = std::min(pause_ * 2, lastPause);
    dropSocket();
    retrying_ = true;
    connectionLost();
    reconnectTimer_.start(jittered);
}

void Session::dropSocket()
{
    connectTimer_.stop();
    answerTimer_.stop();
    socket_->disconnect(this);
    socket_->abort();
    socket_->deleteLater();
    socket_ = nullptr;
    connected_ = false;
    framer_ = Framer();
}

bool Session::loginWithTypedPassword()
{
    // Asked once, and only of a person at a terminal: a script run from a terminal against a
    // reader without a password is never held up, and a typing error ends with the refusal.
    if (!settings_.password.isEmpty() || std::exchange(askedPassword_, true) || !mayAskPassword() ||
        !standardInputIsTerminal())
        return false;
    const std::optional<QByteArray> typed =
        askPassword(QStringLiteral("Password for the reader at %1: ").arg(peer()));
    if (!typed || typed->isEmpty())
        return false;
    try {
        settings_.password = encodeCodePage(checkedPassword(*typed, QStringLiteral("password")),
                                            QStringLiteral("the password"));
    } catch (const Failure& failure) {
        finish(ExitUsage, failure.text());
        return true;
    }
    dropSocket();
    connectionLost();
    connectNow();
    return true;
}

void Session::setKeepAlive()
{
    const int seconds = settings_.keepAliveSeconds;
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, seconds > 0 ? 1 : 0);
    if (seconds <= 0)
        return;
#ifdef Q_OS_LINUX
    // Half the time idle, then three probes in the other half: a reader gone without a word is
    // noticed within the time.
    const int fd = int(socket_->socketDescriptor());
    const int idle = std::max(1, seconds / 2);
    const int interval = std::max(1, (seconds - idle) / 3);
    const int probes = 3;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
#elif defined(Q_OS_WIN)
    // The same times; Windows sends its own number of probes.
    const int idle = std::max(1, seconds / 2);
    const int interval = std::max(1, (seconds - idle) / 3);
    tcp_keepalive times{1, ULONG(idle) * 1000, ULONG(interval) * 1000};
    DWORD returned = 0;
    ::WSAIoctl(SOCKET(socket_->socketDescriptor()), SIO_KEEPALIVE_VALS, &times, sizeof times,
               nullptr, 0, &returned, nullptr, nullptr);
#endif
}

void Session::trace(const char* what, QByteArrayView bytes)
{
    std::fprintf(stderr, "dravion: %s %s %s\n",
                 QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs).toLatin1().constData(),
                 what, bytes.toByteArray().toHex(' ').toUpper().constData());
}

void Session::notice(const QString& text) const
{
    if (!settings_.quiet)
        note(text);
}

void Session::onError()
{
    if (finished_)
        return;
    // A close by the reader is reported as disconnected() too; that one ends the command.
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    if (!connected_)
        dropped(QStringLiteral("cannot connect to %1: %2").arg(peer(), socket_->errorString()));
    else
        dropped(
            QStringLiteral("the connection to %1 broke: %2").arg(peer(), socket_->errorString()));
}

bool Session::readerHasSent() const
{
    if (!socket_)
        return false;
    if (socket_->bytesAvailable() > 0)
        return true;
#ifdef Q_OS_WIN
    u_long waiting = 0;
    return ::ioctlsocket(SOCKET(socket_->socketDescriptor()), FIONREAD, &waiting) == 0 &&
           waiting > 0;
#else
    int waiting = 0;
    return ::ioctl(int(socket_->socketDescriptor()), FIONREAD, &waiting) == 0 && waiting > 0;
#endif
}

void Session::expectAnswer(const QString& what)
{
    awaited_ = what;
    answerTimer_.start(settings_.timeoutMs);
}

void Session::skip(QByteArrayView record)
{
    if (structCmdOf(record) == CMD_TAG_EVENT)
        ++skippedLiveEvents;
    else
        ++skippedOther;
}

QString Session::skippedNote() const
{
    QStringList parts;
    if (skippedLiveEvents > 0)
        parts << plural(skippedLiveEvents, "live event", "live events");
    if (skippedOther > 0)
        parts << plural(skippedOther, "other record", "other records");
    if (parts.isEmpty())
        return {};
    return QStringLiteral("skipped %1 that came while waiting for the answer")
        .arg(parts.join(QStringLiteral(" and ")));
}

void Session::note(const QString& text)
{
    std::fprintf(stderr, "dravion: %s\n", text.toUtf8().constData());
}

void Session::finish(int exitCode, const QString& errorText)
{
    QString error = errorText;
    if (finished_)
        return;
    finished_ = true;
    connectTimer_.stop();
    answerTimer_.stop();
    reconnectTimer_.stop();
    ending(exitCode, error);
    if (!out.flush() && out.failed()) {
        note(QStringLiteral("cannot write the output: %1").arg(out.errorString()));
        if (exitCode == ExitDone)
            exitCode = ExitUsage;
    }
    if (!error.isEmpty())
        note(error);
    if (socket_) {
        socket_->disconnect(this);
        // What was written still leaves: the kernel sends it before the close.
        socket_->flush();
        socket_->abort();
    }
    emit finished(exitCode);
}

} // namespace dravion::cli
