/*
 * Turns events into text lines and folds repeats into counts. add() looks an event up in repeats_
 * by client, kind and detail: a new one is emitted at once and stored with count 0, a known one
 * only raises its count, and one past the client's limit is counted in others_. The timer drives
 * tick(), which emits the counts every second, and flush() does the same early for one client.
 * Throughout, held_ must equal the number of keys each client has in repeats_, or the limit of
 * distinct lines goes wrong.
 */
#include "simulator/log.h"

#include "protocol/valuetexts.h"

#include <QLocale>

#include <cstring>

namespace dravion::sim {

namespace {

// Distinct lines held for one client within a second; more are only counted, all together.
constexpr int heldPerClient = 16;

// Always in English style, so that a count reads 1,204,511 whatever the locale of the system.
QString number(qint64 value)
{
    return QLocale(QLocale::English).toString(value);
}

// One decimal: 1572864 bytes give "1.5 MiB".
QString mebibytes(quint64 bytes)
{
    return QLocale(QLocale::English).toString(double(bytes) / (1024 * 1024), 'f', 1) +
           QStringLiteral(" MiB");
}

// Kinds that add() files under `reader` instead of the client. A connect happens once per client,
// so under the client's own key it would never repeat and never be folded.
bool acrossClients(Log::Kind kind)
{
    return kind == Log::Kind::Connected || kind == Log::Kind::Disconnected;
}

// What happened once, and `n` times more.
QString once(Log::Kind kind, quint64 detail)
{
    using K = Log::Kind;
    switch (kind) {
    case K::Connected:
        return QStringLiteral("connected");
    case K::Disconnected:
        return QStringLiteral("disconnected");
    case K::RecordBeforeLogin:
        return QStringLiteral("record before the login, refused");
    case K::WrongPassword:
        return QStringLiteral("wrong password, refused");
    case K::LoginWithoutEnd:
        return QStringLiteral("login without end");
    case K::LoginTimedOut:
        // The detail is in ms and shown in seconds; 'g' drops trailing zeros, so 10000 gives "10"
        // and 2500 gives "2.5".
        return QStringLiteral("no login within %1 s, closed")
            .arg(QLocale(QLocale::English).toString(double(detail) / 1000, 'g', 6));
    case K::BadStructInit:
        return QStringLiteral("Struct_init %1 in a record, closing").arg(hexText(detail, 8));
    case K::UnknownCommand:
        return QStringLiteral("record with unknown command %1, ignored").arg(hexText(detail, 4));
    case K::ShortReadFlash:
        return QStringLiteral("readflash of %1 bytes, ignored").arg(detail);
    case K::ShortWriteFlash:
        return QStringLiteral("writeflash of %1 bytes, ignored").arg(detail);
    case K::NotReading:
        return QStringLiteral("more than %1 unsent: not read from until it takes its bytes")
            .arg(mebibytes(detail));
    case K::NotAnsweredInReplay:
        return QStringLiteral("command %1 not answered: the client gets the capture only")
            .arg(hexText(detail, 4));
    case K::ReplayEnded:
        return QStringLiteral("capture played to its end (%1 bytes)").arg(number(qint64(detail)));
    case K::ReplayPlayedOnce:
        return QStringLiteral("not replayed: the capture is read from a pipe, and client %1 has "
                              "it")
            .arg(detail);
    case K::AcceptFailed:
        return QStringLiteral("cannot accept a client (%1): accepting paused, tried again with "
                              "back-off")
            .arg(QString::fromLocal8Bit(std::strerror(int(detail))));
    case K::AcceptingAgain:
        return QStringLiteral("accepting clients again");
    }
    // Only a value outside the enum gets here. The switch has no default, so that a compiler can
    // warn when a new Kind has no text.
    return {};
}

QString more(Log::Kind kind, quint64 detail, qint64 n)
{
    using K = Log::Kind;
    // "1 more client connected", "2 more clients connected".
    const auto count = [n](const char* one, const char* many) {
        return QStringLiteral("%1 more %2").arg(number(n), QLatin1String(n == 1 ? one : many));
    };
    switch (kind) {
    case K::Connected:
        return count("client connected", "clients connected");
    case K::Disconnected:
        return count("client disconnected", "clients disconnected");
    case K::UnknownCommand:
        return count("record", "records") +
               QStringLiteral(" with unknown command %1").arg(hexText(detail, 4));
    case K::ShortReadFlash:
        return count("readflash record", "readflash records") +
               QStringLiteral(" of %1 bytes").arg(detail);
    case K::ShortWriteFlash:
        return count("writeflash record", "writeflash records") +
               QStringLiteral(" of %1 bytes").arg(detail);
    case K::NotAnsweredInReplay:
        return count("command", "commands") +
               QStringLiteral(" %1 not answered").arg(hexText(detail, 4));
    case K::AcceptFailed:
        return count("failed accept", "failed accepts");
    // Kinds without a plural of their own reuse the first line's text: "3 more times: wrong
    // password, refused".
    default:
        return count("time", "times") + QStringLiteral(": ") + once(kind, detail);
    }
}

QString prefixed(int client, const QString& text)
{
    // The text is filled in last, so that a %1 inside it is left as it is.
    return client == Log::reader ? text : QStringLiteral("client %1: %2").arg(client).arg(text);
}

} // namespace

Log::Log(QObject* parent) : QObject(parent)
{
    timer_.setInterval(1000);
    connect(&timer_, &QTimer::timeout, this, &Log::tick);
}

void Log::add(int client, Kind kind, quint64 detail)
{
    // The detail is part of the key: two different unknown commands are two lines and take two of
    // the client's places. The line below still names the real client, even where the key says
    // `reader`.
    const Key key{acrossClients(kind) ? reader : client, kind, detail};
    if (auto it = repeats_.find(key); it != repeats_.end()) {
        ++*it;
        return;
    }
    int& held = held_[key.client];
    // The 17th distinct line ends here. The timer needs no start: a client at its limit has keys
    // in repeats_, and only a tick that finds none stops the timer.
    if (held >= heldPerClient) {
        ++others_[key.client];
        return;
    }
    ++held;
    // Zero, because the occurrence emitted below is not a repeat.
    repeats_.insert(key, 0);
    // A running timer is left alone; restarting it for each new line would put off the counts for
    // as long as new lines kept coming.
    if (!timer_.isActive())
        timer_.start();
    emit line(prefixed(client, once(kind, detail)));
}

void Log::say(int client, const QString& text)
{
    emit line(prefixed(client, text));
}

void Log::flush(int client)
{
    // Connects and disconnects are filed under `reader`, so flushing a client leaves their counts
    // for the next tick.
    for (auto it = repeats_.begin(); it != repeats_.end();) {
        if (it.key().client != client) {
            ++it;
            continue;
        }
        putRepeats(it.key(), it.value());
        it = repeats_.erase(it);
    }
    // take() gives 0 for a client without an entry, and putOthers() then emits nothing.
    putOthers(client, others_.take(client));
    held_.remove(client);
}

void Log::putRepeats(const Key& key, qint64 repeats)
{
    if (repeats > 0)
        emit line(prefixed(key.client, more(key.kind, key.detail, repeats) +
                                           QStringLiteral(" in the last second")));
}

void Log::putOthers(int client, qint64 others)
{
    if (others > 0)
        emit line(prefixed(client, QStringLiteral("%1 more %2 of other kinds in the last second")
                                       .arg(number(others), others == 1 ? u"line" : u"lines")));
}

// Each second: the counts go out, and a line that did not repeat is forgotten, so that its next
// occurrence goes out at once again.
void Log::tick()
{
    for (auto it = repeats_.begin(); it != repeats_.end();) {
        if (it.value() > 0) {
            putRepeats(it.key(), it.value());
            // The key stays for another second with a fresh count. An event that repeats 5 times
            // and then stops gives its first line, "5 more" at the next tick, and is dropped at
            // the tick after that.
            it.value() = 0;
            ++it;
        } else {
            // Gives the place back, so that the client can show another distinct line; the entry
            // goes with its last key, so held_ does not grow with every client ever seen.
            if (--held_[it.key().client] == 0)
                held_.remove(it.key().client);
            it = repeats_.erase(it);
        }
    }
    for (auto it = others_.cbegin(); it != others_.cend(); ++it)
        putOthers(it.key(), it.value());
    others_.clear();
    if (repeats_.isEmpty())
        timer_.stop();
}

} // namespace dravion::sim
