#pragma once

// The part of libpcap's interface that the tools use, writing and reading capture files only,
// for the Windows build, which has no libpcap of Debian's (its capture needs a driver that is
// no part of it). The file format is libpcap's: microsecond timestamps, in this machine's byte
// order, as pcap_dump() writes it; read also in the other byte order and with nanosecond
// timestamps (given in microseconds, as libpcap gives them). Not pcapng.
#include <winsock2.h>

#include <cstdint>
#include <cstdio>

using bpf_u_int32 = std::uint32_t;
using u_char = unsigned char;
using suseconds_t = long;

inline constexpr int DLT_NULL = 0;
inline constexpr int DLT_EN10MB = 1;
inline constexpr int DLT_RAW = 12;
inline constexpr int DLT_LOOP = 108;
inline constexpr int DLT_LINUX_SLL = 113;
inline constexpr int DLT_LINUX_SLL2 = 276;
inline constexpr int PCAP_ERRBUF_SIZE = 256;
inline constexpr int PCAP_ERROR = -1;
inline constexpr int PCAP_ERROR_BREAK = -2;

struct pcap_pkthdr
{
    timeval ts;
    bpf_u_int32 caplen;
    bpf_u_int32 len;
};

struct pcap;
using pcap_t = pcap;
struct pcap_dumper;
using pcap_dumper_t = pcap_dumper;

pcap_t* pcap_open_dead(int linktype, int snaplen);
pcap_t* pcap_open_offline(const char* fname, char* errbuf);
// Takes the stream: pcap_close() closes it.
pcap_t* pcap_fopen_offline(FILE* stream, char* errbuf);
int pcap_datalink(pcap_t* p);
int pcap_next_ex(pcap_t* p, pcap_pkthdr** header, const u_char** data);
char* pcap_geterr(pcap_t* p);
void pcap_close(pcap_t* p);

pcap_dumper_t* pcap_dump_open(pcap_t* p, const char* fname);
pcap_dumper_t* pcap_dump_fopen(pcap_t* p, FILE* stream);
void pcap_dump(u_char* user, const pcap_pkthdr* header, const u_char* data);
int pcap_dump_flush(pcap_dumper_t* p);
FILE* pcap_dump_file(pcap_dumper_t* p);
void pcap_dump_close(pcap_dumper_t* p);
