#pragma once

// Reads a packet capture of Ethernet frames (what `dravion capture` and tcpdump on lo write) with
// libpcap: the TCP payload each side of a connection sent, in the order of the file.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <pcap/pcap.h>

namespace dravion::test {

struct PcapContents
{
    QString error; // empty: the file was read to its end
    QByteArray fromReader;
    QByteArray fromClient;
    int packets = 0;
    int fins = 0;
};

inline PcapContents readPcap(const QString& path, quint16 readerPort)
{
    PcapContents contents;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* capture = pcap_open_offline(QFile::encodeName(path).constData(), error);
    if (!capture) {
        contents.error = QString::fromLocal8Bit(error);
        return contents;
    }
    pcap_pkthdr* header = nullptr;
    const uchar* frame = nullptr;
    int got = 0;
    while ((got = pcap_next_ex(capture, &header, &frame)) == 1) {
        ++contents.packets;
        constexpr bpf_u_int32 ethernet = 14;
        if (header->caplen < ethernet + 40 || frame[12] != 0x08 || frame[13] != 0)
            continue;
        const uchar* ip = frame + ethernet;
        const bpf_u_int32 ipHead = (ip[0] & 0x0Fu) * 4;
        const bpf_u_int32 ipLength = bpf_u_int32(ip[2] << 8 | ip[3]);
        if (ip[9] != 6 || header->caplen < ethernet + ipLength)
            continue;
        const uchar* tcp = ip + ipHead;
        const bpf_u_int32 tcpHead = (tcp[12] >> 4) * 4u;
        if (tcp[13] & 0x01)
            ++contents.fins;
        const QByteArray payload(reinterpret_cast<const char*>(tcp + tcpHead),
                                 qsizetype(ipLength - ipHead - tcpHead));
        if (quint16(tcp[0] << 8 | tcp[1]) == readerPort)
            contents.fromReader += payload;
        else
            contents.fromClient += payload;
    }
    if (got == PCAP_ERROR)
        contents.error = QString::fromLocal8Bit(pcap_geterr(capture));
    pcap_close(capture);
    return contents;
}

} // namespace dravion::test
