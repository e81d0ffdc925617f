#include "protocol/pcapwriter.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <pcap/pcap.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace dravion {

namespace {

constexpr int ethernetHead = 14;
constexpr int ipHead = 20;
constexpr int tcpHead = 20;
// MSS (4 bytes), a no-operation, the window scale (3 bytes).
constexpr int synOptionBytes = 8;
constexpr int snapshotLength = 262144;
// Windows are 65,535 << 7 bytes, about 8 MiB; the receiver acknowledges every MiB, well inside.
constexpr quint8 windowScale = 7;
constexpr qint64 acknowledgeEvery = 1 << 20;
// The file's buffer: a read of the connection (1 MiB at most) and its segments' heads.
constexpr std::size_t streamBuffer = (1 << 20) + (1 << 16);

// Locally administered addresses of the two ends: the capture has no real Ethernet under it.
constexpr std::array<uchar, 6> clientMac{0x02, 0, 0, 0, 0, 0x01};
constexpr std::array<uchar, 6> readerMac{0x02, 0, 0, 0, 0, 0x02};

// The Internet checksum's running sum of 16-bit big-endian words, folded to 16 bits. One's
// complement addition does not care for byte order (RFC 1071): the words are added as they lie in
// memory, eight bytes at a time, and the folded sum is turned to big-endian at the end.
quint32 sumWords(const uchar* bytes, qsizetype size, quint32 sum = 0)
{
    quint64 wide = 0;
    qsizetype i = 0;
    for (; i + 8 <= size; i += 8) {
        quint64 eight;
        std::memcpy(&eight, bytes + i, 8);
        // Two 32-bit halves: their sum cannot overflow 64 bits before 2^32 steps.
        wide += (eight & 0xFFFF'FFFF) + (eight >> 32);
    }
    for (; i + 2 <= size; i += 2) {
        quint16 two;
        std::memcpy(&two, bytes + i, 2);
        wide += two;
    }
    if (i < size) {
        const uchar last[2] = {bytes[i], 0};
        quint16 two;
        std::memcpy(&two, last, 2);
        wide += two;
    }
    while (wide >> 16)
        wide = (wide & 0xFFFF) + (wide >> 16);
    const quint16 folded = quint16(wide);
    return sum + qFromBigEndian<quint16>(&folded);
}

quint16 foldSum(quint32 sum)
{
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return quint16(~sum);
}

} // namespace

PcapWriter::PcapWriter(PcapEndpoint client, PcapEndpoint reader)
{
    client_.endpoint = client;
    reader_.endpoint = reader;
    QRandomGenerator* random = QRandomGenerator::global();
    client_.nextSeq = random->generate();
    reader_.nextSeq = random->generate();
    client_.ipId = quint16(random->generate());
    reader_.ipId = quint16(random->generate());
}

PcapWriter::~PcapWriter()
{
    closeFile();
}

bool PcapWriter::open(const QString& path)
{
    closeFile();
    if (path == QLatin1StringView("-"))
        return openStream(nullptr);
    std::FILE* stream = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!stream)
        return fail(
            QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    return open(stream);
}

bool PcapWriter::open(std::FILE* stream)
{
    closeFile();
    // A buffer large enough for a read's segments: a piece goes out in one write, where the
    // stream's own buffer of a few KiB would make two writes of each segment.
    buffer_ = std::make_unique<char[]>(streamBuffer);
    std::setvbuf(stream, buffer_.get(), _IOFBF, streamBuffer);
    if (openStream(stream))
        return true;
    const QString why = error_;
    if (dumper_)
        closeFile();
    else
        std::fclose(stream);
    buffer_.reset();
    return fail(why);
}

bool PcapWriter::openStream(std::FILE* stream)
{
    dead_ = pcap_open_dead(DLT_EN10MB, snapshotLength);
    if (!dead_)
        return fail(QStringLiteral("libpcap cannot make a capture"));
    dumper_ = stream ? pcap_dump_fopen(dead_, stream) : pcap_dump_open(dead_, "-");
    if (!dumper_) {
        const QString why = QString::fromLocal8Bit(pcap_geterr(dead_));
        pcap_close(dead_);
        dead_ = nullptr;
        return fail(why);
    }
    return checkStream();
}

bool PcapWriter::closeFile()
{
    bool ok = true;
    if (dumper_) {
        // pcap_dump_close() says nothing of a failure: what is buffered goes out first.
        ok = checkStream();
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
    }
    if (dead_) {
        pcap_close(dead_);
        dead_ = nullptr;
    }
    buffer_.reset();
    return ok;
}

qint64 PcapWriter::now()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool PcapWriter::fail(const QString& what)
{
    error_ = what;
    return false;
}

bool PcapWriter::checkStream()
{
    if (!dumper_)
        return fail(QStringLiteral("the capture is not open"));
    if (pcap_dump_flush(dumper_) != 0 || std::ferror(pcap_dump_file(dumper_)))
        return fail(QString::fromLocal8Bit(std::strerror(errno)));
    return true;
}

void PcapWriter::setEndpoints(PcapEndpoint client, PcapEndpoint reader)
{
    client_.endpoint = client;
    reader_.endpoint = reader;
}

bool PcapWriter::connect(qint64 microseconds)
{
    started_ = true;
    return packet(client_, reader_, Syn, microseconds, {}, true) &&
           packet(reader_, client_, Syn | Ack, microseconds, {}, true) &&
           packet(client_, reader_, Ack, microseconds, {}) && checkStream();
}

bool PcapWriter::send(Side from, qint64 microseconds, QByteArrayView bytes)
{
    Peer& sender = peer(from);
    Peer& receiver = peer(from == Side::Client ? Side::Reader : Side::Client);
    while (!bytes.isEmpty()) {
        const QByteArrayView segment = bytes.first(std::min(bytes.size(), maxSegment));
        bytes = bytes.sliced(segment.size());
        if (!packet(sender, receiver, Push | Ack, microseconds, segment))
            return false;
        receiver.unacknowledged += segment.size();
        if (receiver.unacknowledged >= acknowledgeEvery &&
            !packet(receiver, sender, Ack, microseconds, {}))
            return false;
    }
    return checkStream();
}

bool PcapWriter::close(Side first, qint64 microseconds)
{
    Peer& closer = peer(first);
    Peer& other = peer(first == Side::Client ? Side::Reader : Side::Client);
    const bool ok = packet(closer, other, Fin | Ack, microseconds, {}) &&
                    packet(other, closer, Fin | Ack, microseconds, {}) &&
                    packet(closer, other, Ack, microseconds, {}) && checkStream();
    return closeFile() && ok;
}

bool PcapWriter::packet(Peer& from, Peer& to, quint8 flags, qint64 microseconds,
                        QByteArrayView payload, bool synOptions)
{
    if (!dumper_)
        return fail(QStringLiteral("the capture is not open"));
    Q_ASSERT(payload.size() <= maxSegment);
    const int options = synOptions ? synOptionBytes : 0;
    const int tcpSize = tcpHead + options;
    const qsizetype ipSize = ipHead + tcpSize + payload.size();
    std::array<uchar, ethernetHead + ipHead + tcpHead + synOptionBytes> head{};

    uchar* ethernet = head.data();
    const bool fromClient = &from == &client_;
    std::memcpy(ethernet, (fromClient ? readerMac : clientMac).data(), 6);
    std::memcpy(ethernet + 6, (fromClient ? clientMac : readerMac).data(), 6);
    qToBigEndian<quint16>(0x0800, ethernet + 12);

    uchar* ip = ethernet + ethernetHead;
    ip[0] = 0x45; // version 4, 5 words of head
    qToBigEndian<quint16>(quint16(ipSize), ip + 2);
    qToBigEndian<quint16>(from.ipId++, ip + 4);
    qToBigEndian<quint16>(0x4000, ip + 6); // don't fragment
    ip[8] = 64;                            // time to live
    ip[9] = 6;                             // TCP
    qToBigEndian<quint32>(from.endpoint.address, ip + 12);
    qToBigEndian<quint32>(to.endpoint.address, ip + 16);
    qToBigEndian<quint16>(foldSum(sumWords(ip, ipHead)), ip + 10);

    uchar* tcp = ip + ipHead;
    qToBigEndian<quint16>(from.endpoint.port, tcp);
    qToBigEndian<quint16>(to.endpoint.port, tcp + 2);
    qToBigEndian<quint32>(from.nextSeq, tcp + 4);
    const bool acknowledges = flags & Ack;
    qToBigEndian<quint32>(acknowledges ? to.nextSeq : 0, tcp + 8);
    tcp[12] = uchar((tcpSize / 4) << 4);
    tcp[13] = flags;
    qToBigEndian<quint16>(0xFFFF, tcp + 14); // window
    if (synOptions) {
        uchar* option = tcp + tcpHead;
        option[0] = 2; // maximum segment size
        option[1] = 4;
        qToBigEndian<quint16>(quint16(maxSegment), option + 2);
        option[4] = 1; // no operation
        option[5] = 3; // window scale
        option[6] = 3;
        option[7] = windowScale;
    }
    // The pseudo head: both addresses, the protocol and the TCP length.
    std::array<uchar, 12> pseudo{};
    std::memcpy(pseudo.data(), ip + 12, 8);
    pseudo[9] = 6;
    qToBigEndian<quint16>(quint16(tcpSize + payload.size()), pseudo.data() + 10);
    quint32 sum = sumWords(pseudo.data(), qsizetype(pseudo.size()));
    sum = sumWords(tcp, tcpSize, sum);
    // The head is an even number of bytes, so the payload's words line up with the sum's.
    sum = sumWords(reinterpret_cast<const uchar*>(payload.data()), payload.size(), sum);
    qToBigEndian<quint16>(foldSum(sum), tcp + 16);

    if (acknowledges)
        from.unacknowledged = 0;
    from.nextSeq += quint32(payload.size()) + ((flags & (Syn | Fin)) ? 1 : 0);

    pcap_pkthdr header{};
    header.ts.tv_sec = time_t(microseconds / 1'000'000);
    header.ts.tv_usec = suseconds_t(microseconds % 1'000'000);
    const qsizetype frameSize = ethernetHead + ipSize;
    header.caplen = bpf_u_int32(frameSize);
    header.len = bpf_u_int32(frameSize);
    const qsizetype headSize = ethernetHead + ipHead + tcpSize;
    if (payload.isEmpty()) {
        pcap_dump(reinterpret_cast<uchar*>(dumper_), &header, head.data());
    } else {
        frame_.resize(frameSize);
        std::memcpy(frame_.data(), head.data(), std::size_t(headSize));
        std::memcpy(frame_.data() + headSize, payload.data(), std::size_t(payload.size()));
        pcap_dump(reinterpret_cast<uchar*>(dumper_), &header,
                  reinterpret_cast<const uchar*>(frame_.constData()));
    }
    return true;
}

} // namespace dravion
