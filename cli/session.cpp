/*
 * Drives one command's connection to the reader in the event loop, from the first attempt to a
 * single exit code. start() opens the transport, and from then on its signals and three one-shot
 * timers move the session along: onConnected() sends the login before the command's own requests,
 * and onReadyRead() hands over complete records and writes the output once per batch. A lost
 * connection goes to dropped(), which ends the run or plans another connectNow(). Endings meet in
 * finish(), which takes effect once; finished_ makes later events harmless.
 */
#include "cli/session.h"

#include "cli/output.h"
#include "cli/terminal.h"
#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/passwordfile.h"
#include "protocol/records.h"
#include "protocol/standardfiles.h"
#include "protocol/valuetexts.h"

#include <QDateTime>
#include <QRandomGenerator>

#include <cstdio>

namespace dravion::cli {

namespace {

// Read in slices of this size, and everything the socket holds in one turn: the socket takes no
// more than a megabyte from the system before the bytes are taken, so memory stays flat however
// much the reader sends, and the reader waits while the output is slow.
constexpr qint64 readSlice = 1024 * 1024;

// Once a connection has been made, the nominal pauses after it is lost run 500, 1000, 2000, 4000,
// 8000 and 16000 ms, then stay at 30000 because 32000 is capped. The jitter factor lies between
// 0.75 and 1.25, so the first wait is 375 to 625 ms and the longest about 37.5 s.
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
    // connectNow() does not stop this timer, so it has to fire once only; a repeating one would
    // open the transport again in the middle of a connection.
    reconnectTimer_.setSingleShot(true);
    connect(&reconnectTimer_, &QTimer::timeout, this, &Session::connectNow);
    // Unlike the connect timeout, which goes through dropped(), a missing answer ends the run even
    // when reconnecting is on.
    connect(&answerTimer_, &QTimer::timeout, this, [this] {
        finish(ExitConnection, QStringLiteral("no answer to the %1 within %2 ms")
                                   .arg(awaited_)
                                   .arg(settings_.timeoutMs));
    });
    transport_.setReadSlices(readSlice, std::chrono::nanoseconds::max());
    transport_.setKeepAlive(std::chrono::seconds(settings_.keepAliveSeconds));
    connect(&transport_, &ReaderTransport::connected, this, &Session::onConnected);
    connect(&transport_, &ReaderTransport::received, this, &Session::onReceived);
    connect(&transport_, &ReaderTransport::readyRead, this, &Session::onReadyRead);
    connect(&transport_, &ReaderTransport::readerClosed, this, [this] {
        if (!finished_)
            readerClosed();
    });
    connect(&transport_, &ReaderTransport::failed, this,
            [this](QAbstractSocket::SocketError, const QString& reason) { onFailed(reason); });
    connect(&transport_, &ReaderTransport::passwordRefused, this, &Session::onPasswordRefused);
    connect(&transport_, &ReaderTransport::readerError, this, [this](quint32 structInit) {
        finish(ExitReader, QStringLiteral("the reader reports an error (Struct_init %1)")
                               .arg(hexText(structInit, 8)));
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

// The timer starts before open(), so that whatever open() sets off can already stop it. The test
// of finished_ keeps a planned reconnect from reviving a session that has ended.
void Session::connectNow()
{
    if (finished_)
        return;
    connectTimer_.start(settings_.timeoutMs);
    transport_.open(settings_.address, settings_.port);
}

// After a signal or console event, run() ends the process by that same event, so a shell does not
// see this exit code.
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
    // The next loss starts again from the shortest pause, however long the retries before this
    // connection took.
    pause_ = firstPause;
    // Only a connection that follows a planned retry is announced. It says "again" only if an
    // earlier one succeeded; when the first attempts all failed, there is nothing to return to.
    if (std::exchange(retrying_, false))
        notice(again ? QStringLiteral("connected to %1 again").arg(peer())
                     : QStringLiteral("connected to %1").arg(peer()));
    if (!settings_.password.isEmpty()) {
        // The login goes straight to the transport because send() would print its bytes, and so
        // the password, in the verbose trace.
        const QByteArray login = loginMessageOf(settings_.password);
        transport_.send(login);
        if (settings_.verbose)
            note(QStringLiteral("%1 sent the login (%2 bytes, not shown)")
                     .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))
                     .arg(login.size()));
        sentLogin(login);
    }
    connected();
}

// Bytes for an inactive transport or an ended session are dropped without an error, and sent() is
// then not called, so it hears only of bytes that were handed to the transport.
void Session::send(QByteArrayView bytes)
{
    if (transport_.isActive() && !finished_) {
        transport_.send(bytes);
        if (settings_.verbose)
            trace("sent", bytes);
        sent(bytes);
    }
}

void Session::onReceived(QByteArrayView bytes)
{
    receivedMs_ = QDateTime::currentMSecsSinceEpoch();
    // The time passed on is in microseconds since the first connection: 1,500,000 ns becomes 1500.
    if (!finished_ && !Output::writesInterrupted())
        chunk(bytes, quint64(sinceConnected_.nsecsElapsed() / 1000));
}

void Session::onReadyRead()
{
    if (finished_ || Output::writesInterrupted())
        return;
    // Both conditions are tested before each record, since record() may finish the session and a
    // signal may arrive at any time; records still waiting are then left alone.
    while (!finished_ && !Output::writesInterrupted()) {
        const std::optional<QByteArrayView> bytes = transport_.nextRecord();
        if (!bytes)
            break;
        if (settings_.verbose)
            trace("received", *bytes);
        record(*bytes);
    }
    // A refused password or a reader error ended the connection inside nextRecord(), and with it
    // the command, or the next connection is on its way.
    if (finished_ || Output::writesInterrupted() || !transport_.isActive())
        return;
    batchEnd();
    if (finished_)
        return;
    if (!out.flush() && !Output::writesInterrupted()) {
        // The reader of the output went away: nothing more is worth doing.
        finish(out.closed() ? ExitDone : ExitUsage);
    }
}

// A refusal is final even when reconnecting is on, as the same password would be refused again.
// The one way on is a password typed at the terminal.
void Session::onPasswordRefused()
{
    if (finished_ || loginWithTypedPassword())
        return;
    // Set before finish(), which calls ending(), so that the refusal is already known there.
    refused_ = true;
    finish(ExitReader, settings_.password.isEmpty()
                           ? QStringLiteral("the reader refused the client: no password was given "
                                            "(use --password-file or DRAVION_PASSWORD)")
                           : QStringLiteral("the reader refused the password"));
}

void Session::readerClosed()
{
    // The count is read before dropped() runs, because that abandons the transport. Bytes left
    // over mean that a record had begun but not ended.
    dropped(transport_.bufferedBytes() > 0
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
    dropConnection();
    retrying_ = true;
    // If this ends the session, the timer started next does no harm: connectNow() returns at once
    // when finished_ is set.
    connectionLost();
    reconnectTimer_.start(jittered);
}

// The answer timer stops as well, or a request lost with the old connection would end the run
// during the pause or on the next connection.
void Session::dropConnection()
{
    connectTimer_.stop();
    answerTimer_.stop();
    transport_.abandon();
    connected_ = false;
}

// True means the refusal has been dealt with, by a new connection or by finish(), and the caller
// must do nothing more. False leaves the caller to report it.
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
        // Kept in the settings, so later reconnects log in with it too, and a second refusal fails
        // the first test above instead of asking again.
        settings_.password = encodeCodePage(checkedPassword(*typed, QStringLiteral("password")),
                                            QStringLiteral("the password"));
    } catch (const Failure& failure) {
        finish(ExitUsage, failure.text());
        return true;
    }
    dropConnection();
    connectionLost();
    connectNow();
    return true;
}

// Writes to standard error in UTC, with the bytes as spaced upper-case hex: 0x0A 0xFF shows as "0A
// FF".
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

void Session::onFailed(const QString& reason)
{
    if (finished_)
        return;
    // dropConnection() clears connected_, so a retry that fails is reported as unable to connect,
    // not as a broken connection.
    if (!connected_)
        dropped(QStringLiteral("cannot connect to %1: %2").arg(peer(), reason));
    else
        dropped(QStringLiteral("the connection to %1 broke: %2").arg(peer(), reason));
}

// A further call replaces the name and restarts the time, so the limit counts from the latest
// request.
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

// One live event and two other records give "skipped 1 live event and 2 other records that came
// while waiting for the answer"; with nothing skipped the text is empty.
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
    writeTextLine(stderr, QStringLiteral("dravion: ") + text);
}

void Session::finish(int exitCode, const QString& errorText)
{
    QString error = errorText;
    if (finished_)
        return;
    // Set before anything else happens, so a finish() reached again from ending() or from a
    // transport signal returns at once and finished is emitted only once.
    finished_ = true;
    connectTimer_.stop();
    answerTimer_.stop();
    reconnectTimer_.stop();
    // Comes before the flush, so that what the command writes at its end still goes out.
    ending(exitCode, error);
    // An output closed by its reader stays silent here; only a real write failure is noted. It
    // turns success into ExitUsage but leaves another code, such as ExitConnection, as the first
    // cause.
    if (!out.flush() && out.failed()) {
        note(QStringLiteral("cannot write the output: %1").arg(out.errorString()));
        if (exitCode == ExitDone)
            exitCode = ExitUsage;
    }
    if (!error.isEmpty())
        note(error);
    // What was written still leaves: the system sends it before the close.
    transport_.flush();
    transport_.abandon();
    emit finished(exitCode);
}

} // namespace dravion::cli
