#include "simulator/packetsource.h"

#include "protocol/records.h"

#include <QDateTime>
#include <QHostAddress>
#include <QLocale>
#include <QTimeZone>

#include <pcap/pcap.h>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#endif

#include <QtEndian>

#include <algorithm>

namespace dravion::sim {

namespace {

constexpr quint16 etherIPv4 = 0x0800;
constexpr quint16 etherIPv6 = 0x86DD;
constexpr quint8 protocolTcp = 6;

constexpr quint8 tcpFin = 0x01;
constexpr quint8 tcpSyn = 0x02;
constexpr quint8 tcpRst = 0x04;
constexpr quint8 tcpAck = 0x10;

quint16 be16(const uchar* at)
{
    return qFromBigEndian<quint16>(at);
}

quint32 be32(const uchar* at)
{
    return qFromBigEndian<quint32>(at);
}

// How many bytes the record that starts here takes: a Struct_Length shorter than the head still
// takes the head, as the tools' framer has it.
qsizetype recordBytes(QByteArrayView head)
{
    return std::max<qsizetype>(HEAD_SIZE, structLengthOf(head));
}

// Whether a record of the reader's could start here: a command the reader sends with a length
// it gives it, or a password refusal.
bool looksLikeRecord(QByteArrayView head)
{
    const quint16 cmd = structCmdOf(head);
    const quint16 length = structLengthOf(head);
    if (structInitOf(head) == PASS_MARK)
        return length == HEAD_SIZE;
    switch (cmd) {
    case CMD_TAG_EVENT:
    case CMD_GET_BUFFER:
        return length == TagEventRecord::length || length == HEAD_SIZE;
    case CMD_CLEAR_BUFFER:
        return length == HEAD_SIZE;
    case CMD_READFLASH:
        return length >= HEAD_SIZE && length <= ReadFlashAnswer::dataOffset + FLASH_DATA_SIZE;
    case CMD_WRITEFLASH:
        return length >= HEAD_SIZE && length <= WriteFlashAnswer::size;
    default:
        return false;
    }
}

QString number(qint64 value)
{
    return QLocale(QLocale::English).toString(value);
}

QString addressText(const QByteArray& address)
{
    QHostAddress host;
    if (address.size() == 4)
        host.setAddress(qFromBigEndian<quint32>(address.constData()));
    else if (address.size() == 16)
        host.setAddress(reinterpret_cast<const quint8*>(address.constData()));
    return address.size() == 16 ? QStringLiteral("[%1]").arg(host.toString()) : host.toString();
}

} // namespace

void StreamAssembler::segment(quint32 seq, bool syn, QByteArrayView payload)
{
    if (broken_)
        return;
    if (!started_) {
        started_ = true;
        fromStart_ = syn;
        nextSeq_ = syn ? seq + 1 : seq;
    }
    const quint32 first = syn ? seq + 1 : seq;
    qint64 start = next_ + qint64(qint32(first - nextSeq_));
    if (payload.isEmpty() || start + payload.size() <= next_)
        return; // nothing, or only bytes already given
    if (start < next_) {
        payload = payload.sliced(next_ - start);
        start = next_;
    }
    if (start > next_) {
        // Early: it waits for the bytes before it.
        auto it = early_.find(start);
        if (it != early_.end() && it->second.size() >= payload.size())
            return;
        if (earlyBytes_ + payload.size() > earlyLimit) {
            // Too long a gap: the bytes in it were not captured.
            broken_ = true;
            lost_ += earlyBytes_ + payload.size();
            early_.clear();
            earlyBytes_ = 0;
            return;
        }
        if (it != early_.end()) {
            earlyBytes_ -= it->second.size();
            it->second = payload.toByteArray();
        } else {
            early_.emplace(start, payload.toByteArray());
        }
        earlyBytes_ += payload.size();
        return;
    }
    give(payload);
    while (!early_.empty() && early_.begin()->first <= next_) {
        const qint64 at = early_.begin()->first;
        const QByteArray bytes = std::move(early_.begin()->second);
        early_.erase(early_.begin());
        earlyBytes_ -= bytes.size();
        if (at + bytes.size() > next_)
            give(QByteArrayView(bytes).sliced(next_ - at));
    }
}

void StreamAssembler::give(QByteArrayView bytes)
{
    next_ += bytes.size();
    nextSeq_ += quint32(bytes.size());
    pending_.append(bytes);
    cut();
}

void StreamAssembler::cut()
{
    qsizetype at = 0;
    if (!synced_) {
        if (fromStart_) {
            synced_ = true;
        } else {
            // Two records in a row begin at the first place to start.
            qsizetype found = -1;
            for (qsizetype i = 0; i + HEAD_SIZE <= pending_.size(); ++i) {
                const QByteArrayView head = QByteArrayView(pending_).sliced(i);
                if (!looksLikeRecord(head))
                    continue;
                const qsizetype following = i + recordBytes(head);
                if (following + HEAD_SIZE > pending_.size())
                    break; // not known yet
                if (looksLikeRecord(QByteArrayView(pending_).sliced(following))) {
                    found = i;
                    break;
                }
            }
            if (found < 0) {
                if (pending_.size() > searchLimit) {
                    lost_ += pending_.size() - HEAD_SIZE;
                    pending_.remove(0, pending_.size() - HEAD_SIZE);
                }
                return;
            }
            lost_ += found;
            at = found;
            synced_ = true;
        }
    }
    const qsizetype from = at;
    while (at + HEAD_SIZE <= pending_.size()) {
        const qsizetype size = recordBytes(QByteArrayView(pending_).sliced(at));
        if (at + size > pending_.size())
            break;
        at += size;
    }
    if (at > from) {
        if (from == 0 && at == pending_.size() && whole_.isEmpty())
            whole_ = std::exchange(pending_, {});
        else
            whole_.append(QByteArrayView(pending_).sliced(from, at - from));
    }
    if (!pending_.isEmpty())
        pending_.remove(0, at);
}

QByteArray StreamAssembler::take()
{
    return std::exchange(whole_, {});
}

void StreamAssembler::end()
{
    if (!synced_ && !fromStart_ && started_) {
        // At the end a single record that reaches exactly to it is enough.
        for (qsizetype i = 0; i + HEAD_SIZE <= pending_.size(); ++i) {
            const QByteArrayView head = QByteArrayView(pending_).sliced(i);
            if (looksLikeRecord(head) && i + recordBytes(head) == pending_.size()) {
                lost_ += i;
                pending_.remove(0, i);
                synced_ = true;
                cut();
                break;
            }
        }
    }
    lost_ += pending_.size() + earlyBytes_;
    pending_.clear();
    early_.clear();
    earlyBytes_ = 0;
    broken_ = true;
}

PacketCaptureSource::PacketCaptureSource(std::FILE* file, QString format,
                                         const ReplayChoice& choice, bool wholeFile)
    : choice_(choice), wholeFile_(wholeFile), format_(std::move(format))
{
    packetCapture_ = true;
    char error[PCAP_ERRBUF_SIZE] = {};
#ifdef Q_OS_WIN
    // libpcap for Windows makes a stream of its own over the stream's handle and closes that
    // with pcap_close(): it is given a handle of its own to the same open file (reading on from
    // where the stream is), and the stream goes now.
    HANDLE own = nullptr;
    DuplicateHandle(GetCurrentProcess(), HANDLE(_get_osfhandle(_fileno(file))), GetCurrentProcess(),
                    &own, 0, FALSE, DUPLICATE_SAME_ACCESS);
    std::fclose(file);
    pcap_ = own ? ::pcap_hopen_offline(intptr_t(own), error) : nullptr;
    if (!pcap_) {
#else
    pcap_ = ::pcap_fopen_offline(file, error);
    if (!pcap_) {
        std::fclose(file);
#endif
        error_ = QStringLiteral("not a packet capture libpcap can read (%1)")
                     .arg(QString::fromLocal8Bit(error));
        return;
    }
    linkType_ = ::pcap_datalink(pcap_);
}

PacketCaptureSource::~PacketCaptureSource()
{
    if (pcap_)
        ::pcap_close(pcap_);
}

std::optional<CaptureChunk> PacketCaptureSource::next()
{
    if (!pcap_)
        return std::nullopt;
    for (;;) {
        if (ready_)
            return std::exchange(ready_, std::nullopt);
        if (fileEnded_ || (chosenEnded_ && !wholeFile_))
            return std::nullopt;
        pcap_pkthdr* header = nullptr;
        const u_char* data = nullptr;
        const int result = ::pcap_next_ex(pcap_, &header, &data);
        if (result == 1) {
            packet(qint64(header->ts.tv_sec) * 1'000'000 + header->ts.tv_usec, data,
                   qsizetype(header->caplen), qsizetype(header->len));
            continue;
        }
        const QString why =
            result == PCAP_ERROR ? QString::fromLocal8Bit(::pcap_geterr(pcap_)) : QString();
        fileEnded_ = true;
        // A capture cut short in its last packet (tcpdump stopped hard) ends there.
        if (!why.isEmpty() && !why.contains(u"truncated")) {
            error_ = QStringLiteral("damaged packet capture after %1 packets: %2")
                         .arg(number(packets_), why);
            return std::nullopt;
        }
        if (chosen_ >= 0 && !chosenEnded_) {
            chosenEnded_ = true;
            assembler_.end();
            const QByteArray rest = assembler_.take();
            if (!rest.isEmpty())
                ready_ = CaptureChunk{lastChunkTime_, rest};
        }
    }
}

void PacketCaptureSource::packet(qint64 microseconds, const uchar* bytes, qsizetype caplen,
                                 qsizetype len)
{
    Q_UNUSED(len);
    ++packets_;
    const uchar* const end = bytes + caplen;
    const uchar* at = bytes;
    int version = 0;
    switch (linkType_) {
    case DLT_EN10MB: {
        if (caplen < 14)
            return;
        quint16 type = be16(bytes + 12);
        at = bytes + 14;
        while ((type == 0x8100 || type == 0x88A8) && end - at >= 4) {
            type = be16(at + 2);
            at += 4;
        }
        version = type == etherIPv4 ? 4 : type == etherIPv6 ? 6 : 0;
        break;
    }
    case DLT_LINUX_SLL:
        if (caplen < 16)
            return;
        at = bytes + 16;
        version = be16(bytes + 14) == etherIPv4 ? 4 : be16(bytes + 14) == etherIPv6 ? 6 : 0;
        break;
    case DLT_LINUX_SLL2:
        if (caplen < 20)
            return;
        at = bytes + 20;
        version = be16(bytes) == etherIPv4 ? 4 : be16(bytes) == etherIPv6 ? 6 : 0;
        break;
    case DLT_NULL:
    case DLT_LOOP:
        at = bytes + 4;
        break;
    case DLT_RAW:
#ifdef DLT_IPV4
    case DLT_IPV4:
    case DLT_IPV6:
#endif
        break;
    default:
        return;
    }
    if (at >= end)
        return;
    if (version == 0)
        version = *at >> 4;
    QByteArray source;
    QByteArray destination;
    const uchar* tcp = nullptr;
    const uchar* ipEnd = end;
    if (version == 4) {
        if (end - at < 20)
            return;
        const qsizetype headLength = (at[0] & 0x0F) * 4;
        const quint16 total = be16(at + 2);
        const quint16 fragment = be16(at + 6);
        // Fragments are not put together: TCP over loopback and Ethernet avoids them.
        if (at[9] != protocolTcp || (fragment & 0x3FFF) != 0 || headLength < 20)
            return;
        source = QByteArray(reinterpret_cast<const char*>(at + 12), 4);
        destination = QByteArray(reinterpret_cast<const char*>(at + 16), 4);
        ipEnd = std::min(end, at + total);
        tcp = at + headLength;
    } else if (version == 6) {
        if (end - at < 40)
            return;
        quint8 nextHeader = at[6];
        source = QByteArray(reinterpret_cast<const char*>(at + 8), 16);
        destination = QByteArray(reinterpret_cast<const char*>(at + 24), 16);
        ipEnd = std::min(end, at + 40 + be16(at + 4));
        const uchar* header = at + 40;
        // Hop-by-hop, routing and destination options come before TCP.
        while ((nextHeader == 0 || nextHeader == 43 || nextHeader == 60) && ipEnd - header >= 8) {
            nextHeader = header[0];
            header += (header[1] + 1) * 8;
        }
        if (nextHeader != protocolTcp)
            return;
        tcp = header;
    } else {
        return;
    }
    if (ipEnd - tcp < 20)
        return;
    ++tcpPackets_;
    const quint16 sourcePort = be16(tcp);
    const quint16 destinationPort = be16(tcp + 2);
    ++ports_[std::min(sourcePort, destinationPort)];
    if (sourcePort != choice_.port && destinationPort != choice_.port)
        return;
    const quint32 seq = be32(tcp + 4);
    const qsizetype tcpHead = (tcp[12] >> 4) * 4;
    const quint8 flags = tcp[13];
    if (tcpHead < 20 || tcp + tcpHead > ipEnd)
        return;
    const QByteArrayView payload(tcp + tcpHead, ipEnd - (tcp + tcpHead));

    const bool fromReader = sourcePort == choice_.port;
    const Key key{fromReader ? destination : source, fromReader ? destinationPort : sourcePort,
                  fromReader ? source : destination};
    auto it = open_.find(key);
    const bool opening = (flags & tcpSyn) && !(flags & tcpAck);
    if (it == open_.end() || (sessions_[*it].closed && opening)) {
        Session session;
        session.number = int(sessions_.size()) + 1;
        session.endpoints = QStringLiteral("client %1:%2, reader %3:%4")
                                .arg(addressText(key.client))
                                .arg(key.clientPort)
                                .arg(addressText(key.reader))
                                .arg(choice_.port);
        session.firstMicroseconds = microseconds;
        sessions_.append(session);
        it = open_.insert(key, int(sessions_.size()) - 1);
    }
    const int index = *it;
    Session& session = sessions_[index];
    session.lastMicroseconds = microseconds;
    if (fromReader)
        session.readerBytes += payload.size();
    if (flags & (tcpFin | tcpRst))
        session.closed = true;

    const int wanted = choice_.stream > 0 ? choice_.stream - 1 : 0;
    if (chosen_ < 0 && index == wanted) {
        chosen_ = index;
        startMicroseconds_ = microseconds;
    }
    if (index != chosen_ || chosenEnded_)
        return;
    lastChunkTime_ =
        std::max(lastChunkTime_, quint64(std::max<qint64>(0, microseconds - startMicroseconds_)));
    if (fromReader)
        assembler_.segment(seq, flags & tcpSyn, payload);
    if ((fromReader && (flags & tcpFin)) || (flags & tcpRst)) {
        assembler_.end();
        chosenEnded_ = true;
    }
    const QByteArray whole = assembler_.take();
    if (!whole.isEmpty())
        ready_ = CaptureChunk{lastChunkTime_, whole};
}

void PacketCaptureSource::summarise(CaptureSummary& summary) const
{
    summary.format = format_.isEmpty() ? QStringLiteral("packet capture") : format_;
    for (const Session& s : sessions_) {
        summary.sessions
            << QStringLiteral("  %1  %2, from %3 for %4 s, %5 bytes from the reader")
                   .arg(s.number)
                   .arg(s.endpoints)
                   .arg(QDateTime::fromMSecsSinceEpoch(s.firstMicroseconds / 1000, Qt::UTC)
                            .toString(QStringLiteral("yyyy-MM-dd hh:mm:ss 'UTC'")))
                   .arg(QLocale(QLocale::English)
                            .toString(double(s.lastMicroseconds - s.firstMicroseconds) / 1e6, 'f',
                                      1))
                   .arg(number(s.readerBytes));
    }
    QList<std::pair<qint64, quint16>> ports;
    for (auto it = ports_.cbegin(); it != ports_.cend(); ++it)
        ports.append({-it.value(), it.key()});
    std::sort(ports.begin(), ports.end());
    QStringList portTexts;
    for (qsizetype i = 0; i < std::min<qsizetype>(5, ports.size()); ++i)
        portTexts << QString::number(ports[i].second);
    summary.contents = tcpPackets_ == 0
                           ? QStringLiteral("%1 packets, none of them TCP").arg(number(packets_))
                           : QStringLiteral("%1 packets, %2 of them TCP (%3 %4)")
                                 .arg(number(packets_), number(tcpPackets_),
                                      QLatin1String(portTexts.size() == 1 ? "port" : "ports"),
                                      portTexts.join(QStringLiteral(", ")));
    if (sessions_.isEmpty()) {
        summary.problem = QStringLiteral("no TCP session with port %1 in it: %2; give the "
                                         "reader's port with --replay-port")
                              .arg(choice_.port)
                              .arg(summary.contents);
    } else if (choice_.stream > sessions_.size() || (choice_.stream == 0 && sessions_.size() > 1)) {
        const QString head =
            choice_.stream == 0
                ? QStringLiteral("%1 sessions with port %2 in it; pick one with --replay-stream N:")
                      .arg(sessions_.size())
                      .arg(choice_.port)
                : QStringLiteral("no session %1 with port %2 in it; it holds %3:")
                      .arg(choice_.stream)
                      .arg(choice_.port)
                      .arg(sessions_.size());
        summary.problem = head + u'\n' + summary.sessions.join(u'\n');
    }
}

} // namespace dravion::sim
