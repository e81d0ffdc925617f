#pragma once

#include "bridge/reconnectpause.h"
#include "bridge/seenevents.h"
#include "protocol/transport.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QObject>
#include <QTimer>

namespace dravion::bridge {

// One reader followed for the whole run, on the reader transport: connects, logs in, asks for
// the buffer, and hands on
// every event as it comes; a drop, a failed attempt or a refused password is followed by a new
// attempt after the growing pause. Of the buffer's events, those already handed on (live or from
// an earlier answer) are not handed on again.
class ReaderLink : public QObject
{
    Q_OBJECT

public:
    struct Settings
    {
        QString name;
        QHostAddress address;
        quint16 port = 0;
        QByteArray password; // the login's code page bytes; empty: none is sent
        // Where the events already passed on are remembered across runs; empty: nowhere.
        QString seenFile;
        int connectTimeoutMs = 10'000;
        ReconnectPause::Limits pause;
    };

    enum class State
    {
        Stopped,
        Connecting,
        Online,
        PasswordRefused,
        Unreachable,
    };

    // With a password: online when no refusal came within this time.
    static constexpr int loginGraceMs = 2000;

    explicit ReaderLink(Settings settings, QObject* parent = nullptr);
    ~ReaderLink() override;

    // Takes up the events an earlier run passed on; an error text, or empty.
    QString open();
    // Writes the events passed on since the last call (once they are in the spool); an error
    // text, or empty.
    QString writeSeen() { return seen_.flush(); }
    void start();
    // Ends the connection (what was read is handed on first) and tries no more.
    void stop();

    const Settings& settings() const { return settings_; }
    State state() const { return state_; }
    // Since when the reader could not be reached (UTC milliseconds); for Unreachable.
    qint64 unreachableSince() const { return unreachableSince_; }
    // Connections after the first.
    int reconnects() const { return reconnects_; }
    // Events handed on since the start.
    qint64 events() const { return events_; }
    // The tags in the field, from the live events since this connection began, as the flash tool
    // keeps its list: an entry appended for each enter, every entry of the tag deleted on a leave.
    const std::vector<quint64>& tags() const { return tags_; }

signals:
    void stateChanged();
    // One event, its bytes as the reader sent them; `buffered`: from the answer to get buffer.
    void eventReceived(const dravion::TagEventRecord& event, bool buffered, qint64 receivedMsecs);
    // The list of tags changed during the last read.
    void tagsChanged();
    // A line for the log.
    void note(const QString& text);

private:
    void connectNow();
    void loggedIn();
    void onConnected();
    void onReadyRead();
    void take(QByteArrayView record, qint64 receivedMsecs);
    // The connection ended (or never stood): `state` and a line for the log; then the pause.
    void dropped(State state, const QString& why);
    void setState(State state);
    QString peer() const;

    Settings settings_;
    ReaderTransport transport_;
    ReconnectPause pause_;
    QTimer retryTimer_;
    QTimer connectTimer_;
    QTimer loginTimer_;
    QElapsedTimer sinceConnected_;
    SeenEvents seen_;
    std::vector<quint64> tags_;
    State state_ = State::Stopped;
    qint64 unreachableSince_ = 0;
    int connections_ = 0;
    int reconnects_ = 0;
    qint64 events_ = 0;
    bool tookRecord_ = false;
    bool tagsChanged_ = false;
    bool notedOther_ = false;
};

} // namespace dravion::bridge
