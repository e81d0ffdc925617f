#pragma once

#include "simulator/capturesource.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <cstdio>
#include <map>

struct pcap;

namespace dravion::sim {

// What the reader sent on one TCP connection, put back together from the segments of a packet
// capture as a TCP receiver would: a retransmitted or overlapping segment gives only the bytes
// not yet given, one that comes early waits (within a bound) for the bytes before it. Then cut
// into whole records by their Struct_Length, so that a client never waits for the rest of a
// record the capture does not hold: a capture that begins after the connection did (no SYN
// seen) starts at the first place where two records in a row begin, one that ends inside a
// record (or where a segment was never captured) ends before that record.
class StreamAssembler
{
public:
    // Early bytes held at most; past that the missing bytes are given up for lost.
    static constexpr qsizetype earlyLimit = 8 * 1024 * 1024;
    // Bytes searched at most for the first record of a capture that begins mid-session.
    static constexpr qsizetype searchLimit = 1024 * 1024;

    // A segment of the reader's as it was captured: its sequence number, SYN or not, and its
    // payload (a capture that cut it short gives what it kept: a retransmission may bring the
    // rest).
    void segment(quint32 seq, bool syn, QByteArrayView payload);
    // The whole records put together since the last call.
    QByteArray take();
    // The capture holds nothing more of the connection.
    void end();
    // Bytes given up: missing from the capture, or of a record it ends inside.
    qint64 lostBytes() const { return lost_; }

private:
    void give(QByteArrayView bytes);
    void cut();

    bool started_ = false;
    bool fromStart_ = false; // the SYN was seen
    bool broken_ = false;    // bytes are missing: nothing after them is given
    qint64 next_ = 0;        // the next byte's offset in the stream
    quint32 nextSeq_ = 0;
    std::map<qint64, QByteArray> early_;
    qsizetype earlyBytes_ = 0;
    QByteArray pending_; // given, not yet cut into whole records
    bool synced_ = false;
    QByteArray whole_;
    qint64 lost_ = 0;
};

// A pcap or pcapng file as tcpdump or Wireshark wrote it (libpcap reads both): the chunks are
// what the reader sent on one of its TCP sessions, each with the time of the packet that
// completed it, counted from the session's first packet.
class PacketCaptureSource : public CaptureSource
{
public:
    // Takes the stream. `wholeFile`: go on to the end of the file after the session has ended,
    // to tell every session.
    PacketCaptureSource(std::FILE* file, QString format, const ReplayChoice& choice,
                        bool wholeFile);
    ~PacketCaptureSource() override;

    std::optional<CaptureChunk> next() override;

protected:
    void summarise(CaptureSummary& summary) const override;

private:
    struct Key
    {
        QByteArray client; // address bytes
        quint16 clientPort;
        QByteArray reader;
        bool operator==(const Key&) const = default;
    };
    friend size_t qHash(const Key& key, size_t seed) noexcept
    {
        return qHashMulti(seed, key.client, key.clientPort, key.reader);
    }
    struct Session
    {
        int number;
        QString endpoints;
        qint64 firstMicroseconds;
        qint64 lastMicroseconds;
        qint64 readerBytes = 0;
        bool closed = false; // FIN or RST seen: a SYN then opens a new session
    };
    void packet(qint64 microseconds, const uchar* bytes, qsizetype caplen, qsizetype len);

    pcap* pcap_ = nullptr;
    ReplayChoice choice_;
    bool wholeFile_;
    int linkType_ = 0;
    QString format_;
    QHash<Key, int> open_; // session index in sessions_ by its ends
    QList<Session> sessions_;
    int chosen_ = -1; // index in sessions_
    bool chosenEnded_ = false;
    bool fileEnded_ = false;
    qint64 startMicroseconds_ = 0;
    quint64 lastChunkTime_ = 0;
    StreamAssembler assembler_;
    std::optional<CaptureChunk> ready_;
    // What the file holds, for a capture without the session.
    qint64 packets_ = 0;
    qint64 tcpPackets_ = 0;
    QHash<quint16, qint64> ports_;
};

} // namespace dravion::sim
