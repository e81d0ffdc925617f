#include "cli/session.h"

#include "cli/output.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#endif

#include <cstdio>

namespace dravion::cli {

namespace {

// Qt reads no more than this from the connection before the bytes are taken: memory stays flat
// however much the reader sends, and the reader waits while the output is slow.
constexpr qint64 readBufferSize = 1024 * 1024;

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
        finish(ExitConnection, QStringLiteral("no connection to %1 within %2 ms")
                                   .arg(peer())
                                   .arg(settings_.timeoutMs));
    });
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
    connected_ = true;
    sinceConnected_.start();
    if (!settings_.password.isEmpty()) {
        const QByteArray login = loginMessageOf(settings_.password);
        socket_->write(login);
        sentLogin(login);
    }
    connected();
}

void Session::send(QByteArrayView bytes)
{
    if (socket_ && !finished_) {
        socket_->write(bytes.data(), bytes.size());
        sent(bytes);
    }
}

void Session::onReadyRead()
{
    while (!finished_ && socket_->bytesAvailable() > 0 && !Output::writesInterrupted()) {
        // Straight into the framer's buffer, behind a record the last read began.
        char* room = framer_.space(readBufferSize);
        const qint64 got = socket_->read(room, readBufferSize);
        if (got > 0)
            chunk(QByteArrayView(room, got), quint64(sinceConnected_.nsecsElapsed() / 1000));
        framer_.fill(got);
        if (got <= 0 || finished_)
            return;
        while (!finished_ && !Output::writesInterrupted()) {
            if (const QByteArrayView bytes = framer_.nextRecordBytes(); !bytes.isEmpty()) {
                record(bytes);
                continue;
            }
            const std::optional<Framer::Frame> frame = framer_.next();
            if (!frame)
                break;
            switch (frame->kind) {
            case Framer::Kind::Record:
                record(frame->record);
                break;
            case Framer::Kind::PasswordRefused:
                refused_ = true;
                finish(ExitReader, QStringLiteral("the reader refused the password"));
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
    finish(ExitConnection, framer_.bufferedBytes() > 0
                               ? QStringLiteral("the reader closed the connection inside a record")
                               : QStringLiteral("the reader closed the connection"));
}

void Session::onError()
{
    if (finished_)
        return;
    // A close by the reader is reported as disconnected() too; that one ends the command.
    if (socket_->error() == QAbstractSocket::RemoteHostClosedError)
        return;
    if (!connected_)
        finish(ExitConnection,
               QStringLiteral("cannot connect to %1: %2").arg(peer(), socket_->errorString()));
    else
        finish(
            ExitConnection,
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
