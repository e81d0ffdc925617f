#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>

namespace dravion::sim {

// The reader's log, folded so that no client can flood it. The first line of a kind for a client
// goes out at once; repeats within the next second are only counted, and the count goes out as
// one line when the second is over ("client 3: 1,204,511 more records with unknown command 0999
// in the last second"), or when the client leaves. Lines name what happened, never the bytes a
// client sent (no password, no garbage).
class Log : public QObject
{
    Q_OBJECT

public:
    enum class Kind
    {
        // Per client. The detail is given with each kind.
        Connected,
        Disconnected,
        RecordBeforeLogin,
        WrongPassword,
        LoginWithoutEnd,
        LoginTimedOut,       // detail: the time allowed, in ms
        BadStructInit,       // detail: the Struct_init
        UnknownCommand,      // detail: Struct_Cmd
        ShortReadFlash,      // detail: the record's length
        ShortWriteFlash,     // detail: the record's length
        NotReading,          // detail: the limit of unsent bytes
        NotAnsweredInReplay, // detail: Struct_Cmd
        ReplayEnded,         // detail: the bytes played
        ReplayPlayedOnce,    // detail: the client that got the capture from a pipe

        // The reader's own; client is Log::reader.
        AcceptFailed, // detail: errno
        AcceptingAgain,
    };

    static constexpr int reader = -1;

    explicit Log(QObject* parent = nullptr);

    void add(int client, Kind kind, quint64 detail = 0);
    // A line of its own, not folded: for what happens at most once to a client.
    void say(int client, const QString& text);
    // Puts out the counts held for the client now, and forgets it.
    void flush(int client);

signals:
    void line(const QString& text);

private:
    struct Key
    {
        int client; // reader for connects and disconnects: they are folded over all clients
        Kind kind;
        quint64 detail;
        bool operator==(const Key&) const = default;
    };
    friend size_t qHash(const Key& key, size_t seed) noexcept
    {
        return qHashMulti(seed, key.client, int(key.kind), key.detail);
    }

    void putRepeats(const Key& key, qint64 repeats);
    void putOthers(int client, qint64 others);
    void tick();

    // Repeats counted in this second, per line seen in the last one.
    QHash<Key, qint64> repeats_;
    // Per client: how many lines it holds in repeats_, and lines past that limit, counted.
    QHash<int, int> held_;
    QHash<int, qint64> others_;
    QTimer timer_;
};

} // namespace dravion::sim
