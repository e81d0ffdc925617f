#pragma once

#include "cli/formats.h"
#include "cli/invocation.h"
#include "protocol/transport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

namespace dravion::cli {

class Output;

// One connection to the reader for one command, on the reader transport: connects (within the
// timeout), sends the login, hands on the records the transport cuts and screens, and ends the
// program with an exit code and at most one line on standard error. The commands build on it.
class Session : public QObject
{
    Q_OBJECT

public:
    Session(const ConnectionSettings& settings, Output& out, QObject* parent = nullptr);
    ~Session() override;

    // Starts connecting; the end comes as finished().
    void start();
    // SIGINT or SIGTERM: the commands that run until interrupted end there with exit code 0.
    virtual void interrupt();

signals:
    void finished(int exitCode);

protected:
    // The connection stands and the login has gone out.
    virtual void connected() {}
    // The bytes of one read from the connection, before they are cut into records;
    // `microseconds` since the connection stood.
    virtual void chunk(QByteArrayView bytes, quint64 microseconds)
    {
        Q_UNUSED(bytes);
        Q_UNUSED(microseconds);
    }
    // The login went out (its bytes, the password and its 0 byte), or other bytes the command
    // sent.
    virtual void sentLogin(QByteArrayView login) { Q_UNUSED(login); }
    virtual void sent(QByteArrayView bytes) { Q_UNUSED(bytes); }
    // One complete record that passed the screening, head included.
    virtual void record(QByteArrayView record) = 0;
    // Every record of one read has been handled.
    virtual void batchEnd() {}
    // The reader closed the connection (after everything it sent was handled).
    virtual void readerClosed();
    // The connection is gone and another one follows (--reconnect).
    virtual void connectionLost() {}
    // Whether the reader's refusal of a client that gave no password may be answered by asking
    // for one on the terminal and connecting once more.
    virtual bool mayAskPassword() const { return true; }
    // The command ends with this exit code and error line: the last moment to write to the
    // output, or to change either.
    virtual void ending(int& exitCode, QString& error)
    {
        Q_UNUSED(exitCode);
        Q_UNUSED(error);
    }

    void send(QByteArrayView bytes);
    // Ends the program: flushes the output, prints the message (if any) on standard error.
    void finish(int exitCode, const QString& error = {});
    bool isFinished() const { return finished_; }

    // The answer to a request must come within the timeout; or the program ends with exit code 3.
    void expectAnswer(const QString& what);
    void answerArrived() { answerTimer_.stop(); }

    // The connection stood; the reader has not refused the password (it says nothing when it
    // takes it).
    bool loggedIn() const { return connected_ && !refused_; }
    // The moment the records being handled were received: UTC, ISO 8601, milliseconds.
    QByteArrayView receivedText() { return receivedTime_.text(receivedMs_); }

    const ConnectionSettings& settings() const { return settings_; }
    // The connection: its ends, what it holds of a record begun, what the reader sent and the
    // read loop has not taken yet.
    const ReaderTransport& transport() const { return transport_; }
    Output& out;

    // Records that were not the answer a command waits for.
    qint64 skippedLiveEvents = 0;
    qint64 skippedOther = 0;
    void skip(QByteArrayView record);
    // The line on standard error that counts the skipped records; empty when there were none.
    QString skippedNote() const;
    static void note(const QString& text);
    // With --verbose: a record sent or received, in hex, with the time.
    static void trace(const char* what, QByteArrayView bytes);
    // A note that --quiet silences.
    void notice(const QString& text) const;
    // The connection ended: with --reconnect the next one follows after a pause, else the
    // program ends with exit code 3 and the text.
    void dropped(const QString& why);

private:
    void connectNow();
    // The reader refused a client that gave no password: true when one was typed on the
    // terminal and the next connection is on its way.
    bool loginWithTypedPassword();
    void dropConnection();
    void onConnected();
    void onReceived(QByteArrayView bytes);
    void onReadyRead();
    void onFailed(const QString& reason);
    void onPasswordRefused();
    QString peer() const;

    ConnectionSettings settings_;
    ReaderTransport transport_;
    QTimer connectTimer_;
    QTimer answerTimer_;
    QTimer reconnectTimer_;
    std::chrono::milliseconds pause_{500};
    bool everConnected_ = false;
    ReceivedTime receivedTime_;
    qint64 receivedMs_ = 0;
    bool retrying_ = false;
    bool askedPassword_ = false;
    QString awaited_;
    QElapsedTimer sinceConnected_;
    bool connected_ = false;
    bool refused_ = false;
    bool finished_ = false;
};

} // namespace dravion::cli
