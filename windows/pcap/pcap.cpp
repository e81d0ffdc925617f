/*
 * Reads and writes classic pcap capture files through stdio, behind libpcap's function names.
 * Opening a capture checks its file header and records byte order and timestamp unit in the
 * handle, which pcap_next_ex() then uses to convert each record. Writing starts from a handle that
 * supplies link type and snap length; the dumper made from it holds only the stream. Errors after
 * opening are kept as text in the handle.
 */
#include "pcap/pcap.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

struct pcap
{
    int linktype = DLT_EN10MB;
    int snaplen = 65535;
    FILE* file = nullptr;
    // Set when the file's header fields are in the other byte order; pcap_next_ex() then swaps
    // every record header.
    bool swapped = false;
    bool nanoseconds = false;
    pcap_pkthdr header{};
    // Holds the latest packet only; each read reuses it.
    std::vector<u_char> data;
    std::string error;
};

struct pcap_dumper
{
    FILE* file = nullptr;
};

namespace {

constexpr std::uint32_t magic = 0xA1B2C3D4; // microseconds
constexpr std::uint32_t nanoMagic = 0xA1B23C4D;

// Read and written as raw memory, so field order and sizes must match the 24 bytes on disk, with
// no padding.
struct FileHeader
{
    std::uint32_t magic;
    std::uint16_t versionMajor;
    std::uint16_t versionMinor;
    std::int32_t thisZone;
    std::uint32_t sigFigs;
    std::uint32_t snapLen;
    std::uint32_t linkType;
};

// Also raw file layout, 16 bytes, followed by caplen bytes of packet. In nanosecond files the
// second field counts nanoseconds.
struct RecordHeader
{
    std::uint32_t seconds;
    std::uint32_t microseconds;
    std::uint32_t caplen;
    std::uint32_t len;
};

// Reverses the four bytes: 0xA1B2C3D4 becomes 0xD4C3B2A1.
std::uint32_t swap32(std::uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

void setError(pcap_t* p, const char* what, const char* name)
{
    p->error = std::string(name) + ": " + what;
}

// On failure the stream stays open and remains the caller's to close; on success the dumper takes
// it over.
pcap_dumper_t* startDump(pcap_t* p, FILE* file)
{
    // Format version 2.4, in this machine's byte order; the unswapped magic tells readers so.
    const FileHeader header{
        magic, 2, 4, 0, 0, std::uint32_t(p->snaplen), std::uint32_t(p->linktype)};
    if (std::fwrite(&header, sizeof header, 1, file) != 1) {
        p->error = std::strerror(errno);
        return nullptr;
    }
    return new pcap_dumper{file};
}

} // namespace

// No stream is attached, so this handle serves for its link type, snap length and error text, not
// for pcap_next_ex().
pcap_t* pcap_open_dead(int linktype, int snaplen)
{
    auto* p = new pcap;
    p->linktype = linktype;
    p->snaplen = snaplen;
    return p;
}

// Owns the stream from the call on: it is closed here on failure, and by pcap_close() after
// success.
pcap_t* pcap_fopen_offline(FILE* file, char* errbuf)
{
    FileHeader header{};
    // Four magics are accepted: microsecond or nanosecond timestamps, each in either byte order. A
    // file shorter than the header is refused as well.
    const bool known = std::fread(&header, sizeof header, 1, file) == 1 &&
                       (header.magic == magic || header.magic == swap32(magic) ||
                        header.magic == nanoMagic || header.magic == swap32(nanoMagic));
    if (!known) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "not a pcap capture file");
        std::fclose(file);
        return nullptr;
    }
    auto* p = new pcap;
    p->file = file;
    p->swapped = header.magic == swap32(magic) || header.magic == swap32(nanoMagic);
    p->nanoseconds = header.magic == nanoMagic || header.magic == swap32(nanoMagic);
    p->snaplen = int(p->swapped ? swap32(header.snapLen) : header.snapLen);
    p->linktype = int(p->swapped ? swap32(header.linkType) : header.linkType);
    return p;
}

pcap_t* pcap_open_offline(const char* fname, char* errbuf)
{
    FILE* file = std::fopen(fname, "rb");
    if (!file) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", fname, std::strerror(errno));
        return nullptr;
    }
    // No fclose() is needed here on failure, because the callee has already closed the file.
    return pcap_fopen_offline(file, errbuf);
}

int pcap_datalink(pcap_t* p)
{
    return p->linktype;
}

// Returns 1 for a packet, PCAP_ERROR_BREAK at the end and PCAP_ERROR for a cut-off record. The
// header and data pointers refer to storage inside p, so they hold only until the next call or
// pcap_close().
int pcap_next_ex(pcap_t* p, pcap_pkthdr** header, const u_char** data)
{
    RecordHeader record{};
    const std::size_t got = std::fread(&record, 1, sizeof record, p->file);
    // Only an end exactly between records is a normal one; 1 to 15 bytes of a record header count
    // as truncation.
    if (got == 0 && std::feof(p->file))
        return PCAP_ERROR_BREAK;
    if (got != sizeof record) {
        setError(p, "truncated record header", "capture file");
        return PCAP_ERROR;
    }
    // Just the header fields are swapped; packet bytes are passed on as captured.
    if (p->swapped) {
        record.seconds = swap32(record.seconds);
        record.microseconds = swap32(record.microseconds);
        record.caplen = swap32(record.caplen);
        record.len = swap32(record.len);
    }
    p->data.resize(record.caplen);
    // An empty packet skips the read, since fread() with size 0 returns 0 and would look like
    // truncation.
    if (record.caplen > 0 && std::fread(p->data.data(), record.caplen, 1, p->file) != 1) {
        setError(p, "truncated record", "capture file");
        return PCAP_ERROR;
    }
    p->header.ts.tv_sec = long(record.seconds);
    // Division truncates: 1999 nanoseconds become 1 microsecond.
    p->header.ts.tv_usec = long(p->nanoseconds ? record.microseconds / 1000 : record.microseconds);
    p->header.caplen = record.caplen;
    p->header.len = record.len;
    *header = &p->header;
    *data = p->data.data();
    return 1;
}

// The text belongs to p: empty before the first error, replaced by the next one, gone after
// pcap_close().
char* pcap_geterr(pcap_t* p)
{
    return p->error.data();
}

void pcap_close(pcap_t* p)
{
    // Handles from pcap_open_dead() have no stream to close.
    if (p->file)
        std::fclose(p->file);
    delete p;
}

pcap_dumper_t* pcap_dump_open(pcap_t* p, const char* fname)
{
    FILE* file = std::fopen(fname, "wb");
    if (!file) {
        setError(p, std::strerror(errno), fname);
        return nullptr;
    }
    pcap_dumper_t* dumper = startDump(p, file);
    // startDump() leaves the stream open when it fails, and this function opened it.
    if (!dumper)
        std::fclose(file);
    return dumper;
}

pcap_dumper_t* pcap_dump_fopen(pcap_t* p, FILE* stream)
{
    return startDump(p, stream);
}

// user is the dumper itself, cast to the pointer type of libpcap's packet callbacks. data must
// hold at least header->caplen bytes.
void pcap_dump(u_char* user, const pcap_pkthdr* header, const u_char* data)
{
    auto* dumper = reinterpret_cast<pcap_dumper_t*>(user);
    const RecordHeader record{std::uint32_t(header->ts.tv_sec), std::uint32_t(header->ts.tv_usec),
                              header->caplen, header->len};
    std::fwrite(&record, sizeof record, 1, dumper->file);
    std::fwrite(data, 1, header->caplen, dumper->file);
}

int pcap_dump_flush(pcap_dumper_t* p)
{
    return std::fflush(p->file) == 0 ? 0 : -1;
}

FILE* pcap_dump_file(pcap_dumper_t* p)
{
    return p->file;
}

// Closes the stream even if it came in through pcap_dump_fopen(). The pcap_t is independent and
// may be closed before or after.
void pcap_dump_close(pcap_dumper_t* p)
{
    std::fclose(p->file);
    delete p;
}
