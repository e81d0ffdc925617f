#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdio>
#include <memory>

struct pcap;
struct pcap_dumper;

namespace dravion {

// An IPv4 address (as a number, most significant byte first: 127.0.0.1 is 0x7F000001) and a TCP
// port.
struct PcapEndpoint
{
    quint32 address = 0;
    quint16 port = 0;
};

// Writes one TCP connection between a client and the reader as a packet capture (pcap, Ethernet
// frames) that Wireshark, tshark, tcpdump and capinfos open as they would a capture of the
// network: both directions, each piece with its absolute time, as IPv4 TCP segments between the
// two endpoints, opened by a handshake and ended by FINs, with sequence and acknowledgement
// numbers that follow the bytes and correct IPv4 and TCP checksums. A piece larger than a
// segment may hold goes out as several segments of the same time. The receiving side
// acknowledges what it got before the sender could have filled its window.
class PcapWriter
{
public:
    enum class Side
    {
        Client,
        Reader
    };

    // The largest payload of one segment: what an IPv4 packet of 65,535 bytes holds after the
    // IPv4 and TCP heads.
    static constexpr qsizetype maxSegment = 65495;

    PcapWriter(PcapEndpoint client = {}, PcapEndpoint reader = {});
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    // Creates (or replaces) the file; "-" writes to standard output.
    bool open(const QString& path);
    // Writes to a stream open for writing and not written to yet, through a buffer of its own;
    // the stream is closed with the writer, or at once where it cannot be opened.
    bool open(std::FILE* stream);

    // The two ends, where they are known only once the file is open; before connect().
    void setEndpoints(PcapEndpoint client, PcapEndpoint reader);
    // The handshake (SYN, SYN-ACK, ACK), at this time: microseconds since the epoch.
    bool connect(qint64 microseconds);
    bool isStarted() const { return started_; }
    // Bytes one side sent, as they went: one segment, or several of the same time.
    bool send(Side from, qint64 microseconds, QByteArrayView bytes);
    // The end of the connection, `first` closing it: FIN, the other's FIN, the last ACK. Closes
    // the file.
    bool close(Side first, qint64 microseconds);
    // Closes the file without ending the connection in it (the capture ends mid-session).
    bool closeFile();

    bool isOpen() const { return dumper_ != nullptr; }
    QString errorString() const { return error_; }

    // Now, in microseconds since the epoch.
    static qint64 now();

private:
    struct Peer
    {
        PcapEndpoint endpoint;
        quint32 nextSeq = 0;
        quint16 ipId = 0;
        // Bytes received from the other side since this side last acknowledged.
        qint64 unacknowledged = 0;
    };

    enum Flags : quint8
    {
        Fin = 0x01,
        Syn = 0x02,
        Push = 0x08,
        Ack = 0x10
    };

    // The stream, or standard output where it is null.
    bool openStream(std::FILE* stream);
    bool packet(Peer& from, Peer& to, quint8 flags, qint64 microseconds, QByteArrayView payload,
                bool synOptions = false);
    bool fail(const QString& what);
    bool checkStream();
    Peer& peer(Side side) { return side == Side::Client ? client_ : reader_; }

    Peer client_;
    Peer reader_;
    pcap* dead_ = nullptr;
    pcap_dumper* dumper_ = nullptr;
    bool started_ = false;
    std::unique_ptr<char[]> buffer_; // the file's stream buffer, freed after the stream
    QByteArray frame_;
    QString error_;
};

} // namespace dravion
