/*
 * Turns a capture, from a file or pipe, into chunks read one after the other, and maps captures
 * into memory for replay. CaptureSource::open reads the first four bytes to pick a source, then
 * puts them back by seeking or through a stream that repeats them. CaptureSource::check drains
 * such a source, counting chunks and bytes, and rewrites a packet capture into the spool it is
 * given. CaptureSpool::open must come before that writing and CaptureSpool::map after it, since
 * mapping takes the temporary file away from the spool. Mapping, spooling and releasing have
 * separate Windows and POSIX versions.
 */
#include "simulator/capturesource.h"

#include "simulator/packetsource.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QtEndian>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace dravion::sim {

namespace {

#ifndef Q_OS_WIN
// A stream over the descriptor that first gives back the bytes already read from it to tell the
// file's format: a pipe cannot be read twice.
struct PrefixedInput
{
    int fd;
    // Bytes before `at` have been handed out; once `at` reaches the prefix's size, reads go to the
    // descriptor.
    QByteArray prefix;
    qsizetype at = 0;
};

ssize_t readPrefixed(void* cookie, char* into, size_t size)
{
    auto* input = static_cast<PrefixedInput*>(cookie);
    // The prefix is returned as a short read rather than topped up from the descriptor, which
    // could block on a pipe. With 4 bytes kept and 4096 asked for, the first call gives 4 and the
    // second reads the pipe.
    if (input->at < input->prefix.size()) {
        const auto count = std::min<qsizetype>(qsizetype(size), input->prefix.size() - input->at);
        std::memcpy(into, input->prefix.constData() + input->at, std::size_t(count));
        input->at += count;
        return count;
    }
    for (;;) {
        // A signal may interrupt the wait for the pipe's writer, so EINTR tries again. Other
        // failures pass on as -1, and 0 means the end.
        const ssize_t count = ::read(input->fd, into, size);
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

// Runs from fclose on the stream, and ends the life of both the descriptor and the PrefixedInput.
int closePrefixed(void* cookie)
{
    auto* input = static_cast<PrefixedInput*>(cookie);
    ::close(input->fd);
    delete input;
    return 0;
}

// Takes over the descriptor whatever happens: on success fclose closes it, on failure it is closed
// here, so the caller must not close it again.
FILE* openPrefixed(int fd, QByteArray prefix)
{
    // The seek and write members stay null, so the stream can only be read forwards.
    cookie_io_functions_t functions{};
    functions.read = readPrefixed;
    functions.close = closePrefixed;
    auto* input = new PrefixedInput{fd, std::move(prefix)};
    FILE* file = ::fopencookie(input, "r", functions);
    if (!file) {
        ::close(fd);
        delete input;
    }
    return file;
}
#endif

// "pcap" or "pcapng" when the file starts as one (either byte order, micro- or nanosecond
// times); empty otherwise.
QString packetCaptureFormat(QByteArrayView start)
{
    // The read below takes four bytes, so a shorter start must be turned away first.
    if (start.size() < 4)
        return {};
    // Reading with a fixed byte order gives the same result on every host. File bytes D4 C3 B2 A1
    // give 0xA1B2C3D4, and the same field written in the other order gives 0xD4C3B2A1, so both
    // forms are listed.
    const quint32 magic = qFromLittleEndian<quint32>(start.data());
    switch (magic) {
    case 0xA1B2C3D4:
    case 0xD4C3B2A1:
    case 0xA1B23C4D:
    case 0x4D3CB2A1:
        return QStringLiteral("pcap");
    // This value reads the same from either end, so one case covers both byte orders.
    case 0x0A0D0D0A:
        return QStringLiteral("pcapng");
    default:
        return {};
    }
}

// The project's own capture format (protocol/capture.h).
class ChunkFileSource : public CaptureSource
{
public:
    // Either a stream (a pipe's) or a descriptor at the start of a regular file.
    ChunkFileSource(FILE* file, int fd) : file_(file), reader_(&device_)
    {
        // Unbuffered: a buffered QFile would wait for a whole buffer from a pipe, and reads a
        // regular file's chunks into its own buffer first.
        if (file_)
            device_.open(file_, QIODevice::ReadOnly | QIODevice::Unbuffered);
        else
            device_.open(fd, QIODevice::ReadOnly | QIODevice::Unbuffered,
                         QFileDevice::AutoCloseHandle);
        // A constructor has no result to return, so a bad header is left in error_, where
        // CaptureSource::open looks before handing the source out.
        if (!reader_.readHeader())
            error_ = reader_.errorString();
    }
    ~ChunkFileSource() override
    {
        // QFile does not own a FILE* it was opened on, so the stream is closed separately, after
        // the QFile has let go of it. With a descriptor instead, this close ends it through
        // AutoCloseHandle.
        device_.close();
        if (file_)
            std::fclose(file_);
    }

    std::optional<CaptureChunk> next() override
    {
        // An error is final: once set, the reader is not asked again.
        if (!error_.isEmpty())
            return std::nullopt;
        // No chunk can mean the end, damage or a failed read. The reader reports damage; the
        // device's own error tells a failed read from a plain end.
        std::optional<CaptureChunk> chunk = reader_.next();
        if (reader_.failed())
            error_ = reader_.errorString();
        else if (!chunk && device_.error() != QFileDevice::NoError)
            error_ = device_.errorString();
        return chunk;
    }

protected:
    void summarise(CaptureSummary& summary) const override
    {
        summary.format = QStringLiteral("capture file");
    }

private:
    // Null when the source was opened on a descriptor.
    FILE* file_;
    // Must stay declared before reader_, which is constructed with its address and has to be
    // destroyed first.
    QFile device_;
    CaptureReader reader_;
};

} // namespace

std::unique_ptr<CaptureSource> CaptureSource::open(const QString& path, const ReplayChoice& choice,
                                                   QString& error, bool wholeFile)
{
#ifdef Q_OS_WIN
    const int fd = ::_wopen(reinterpret_cast<const wchar_t*>(path.utf16()),
                            _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
#endif
    if (fd < 0) {
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    // Enough of the start to tell the format.
    QByteArray start(4, '\0');
    qsizetype got = 0;
    // A pipe may hand over fewer bytes than asked for, so reading goes on until all four are there
    // or the input ends.
    while (got < start.size()) {
        const ssize_t count = ::read(fd, start.data() + got, std::size_t(start.size() - got));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            error =
                QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            return nullptr;
        }
        if (count == 0)
            break;
        got += count;
    }
    // With an input shorter than four bytes, only what was really read is kept, so the padding
    // zeros are neither judged as a format nor given back as data.
    start.truncate(got);
    const QString packetFormat = packetCaptureFormat(start);
    // A regular file is read again from its start; a pipe's first bytes are given back.
    FILE* file = nullptr;
    // The seek is both the test for a regular file and the rewind past the bytes just read; it
    // fails on a pipe. A seekable packet capture gets a stream, a seekable file of the project's
    // format keeps `file` null and is read through `fd`, and a pipe goes to the branch below.
    if (::lseek(fd, 0, SEEK_SET) == 0 && !packetFormat.isEmpty()) {
        file = ::fdopen(fd, "rb");
        if (!file) {
            ::close(fd);
            error =
                QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return nullptr;
        }
    } else if (::lseek(fd, 0, SEEK_SET) != 0) {
#ifdef Q_OS_WIN
        // Windows' C library has no stream of its own making to give the first bytes back.
        ::close(fd);
        error = QStringLiteral("%1: a capture is replayed from a file on Windows, not a pipe")
                    .arg(path);
        return nullptr;
#else
        // No close on failure here: openPrefixed has already closed the descriptor.
        file = openPrefixed(fd, start);
        if (!file) {
            error =
                QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return nullptr;
        }
#endif
    }
    std::unique_ptr<CaptureSource> source;
    if (!packetFormat.isEmpty())
        source = std::make_unique<PacketCaptureSource>(file, packetFormat, choice, wholeFile);
    else
        source = std::make_unique<ChunkFileSource>(file, fd);
    // Returning destroys the source, so the message is copied into `error` first.
    if (!source->error().isEmpty()) {
        error = QStringLiteral("%1: %2").arg(path, source->error());
        return nullptr;
    }
    return source;
}

std::optional<CaptureSummary> CaptureSource::check(const QString& path, const ReplayChoice& choice,
                                                   QIODevice* spool, QString& error)
{
    // Asks for the whole file, so that the summary can list sessions beyond the chosen one.
    std::unique_ptr<CaptureSource> source = open(path, choice, error, true);
    if (!source)
        return std::nullopt;
    CaptureSummary summary;
    std::optional<CaptureWriter> writer;
    // A file already in the project's format needs no rewriting; without a writer the loop below
    // just counts and checks.
    if (spool && source->isPacketCapture()) {
        writer.emplace(spool);
        if (!writer->writeHeader()) {
            error = QStringLiteral("%1: %2").arg(path, writer->errorString());
            return std::nullopt;
        }
    }
    // Pieces of the same time (the segments of one write) are spooled as one chunk.
    constexpr qsizetype spoolChunk = 1024 * 1024;
    // The chunk not yet written, kept back in case the next one has the same time.
    CaptureChunk held;
    // Called only when there is a writer. Empty bytes mean nothing is held, as before the first
    // chunk, and clearing them after a write keeps a chunk from being written twice.
    const auto spoolHeld = [&] {
        if (!held.bytes.isEmpty() && !writer->writeChunk(held.microseconds, held.bytes)) {
            error = QStringLiteral("%1: %2").arg(path, writer->errorString());
            return false;
        }
        held.bytes.clear();
        return true;
    };
    while (std::optional<CaptureChunk> chunk = source->next()) {
        // Counts the source's chunks before merging, so the spool may hold fewer than this.
        ++summary.chunks;
        summary.bytes += chunk->bytes.size();
        if (!writer)
            continue;
        // Joined pieces stay within 1 MiB: 700 KiB held and 400 KiB arriving at the same time make
        // 1100 KiB, so the held part is written and the new one held. A single larger chunk is
        // still written whole.
        if (!held.bytes.isEmpty() && held.microseconds == chunk->microseconds &&
            held.bytes.size() + chunk->bytes.size() <= spoolChunk) {
            held.bytes += chunk->bytes;
            continue;
        }
        if (!spoolHeld())
            return std::nullopt;
        held = std::move(*chunk);
    }
    // The last chunk is still held when the loop ends.
    if (writer && !spoolHeld())
        return std::nullopt;
    // The loop ends the same way at the end of the capture and at damage; only error() tells them
    // apart.
    if (!source->error().isEmpty()) {
        error = QStringLiteral("%1: %2").arg(path, source->error());
        return std::nullopt;
    }
    source->summarise(summary);
    if (!summary.problem.isEmpty()) {
        error = QStringLiteral("%1: %2").arg(path, summary.problem);
        return std::nullopt;
    }
    return summary;
}

#ifdef Q_OS_WIN
std::shared_ptr<const MappedCapture> MappedCapture::map(const QString& path, QString& error)
{
    const HANDLE file =
        CreateFileW(reinterpret_cast<const wchar_t*>(path.utf16()), GENERIC_READ, FILE_SHARE_READ,
                    nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    LARGE_INTEGER size{};
    if (file == INVALID_HANDLE_VALUE || !GetFileSizeEx(file, &size) ||
        size.QuadPart < CAPTURE_HEADER_SIZE) {
        error = QStringLiteral("%1: %2").arg(path, file == INVALID_HANDLE_VALUE || size.QuadPart
                                                       ? qt_error_string()
                                                       : QStringLiteral("too short"));
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        return nullptr;
    }
    // Two zero sizes map the file at its full present length.
    const HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    // The mapping object keeps the file open, and the view in turn keeps the mapping object, so
    // both handles can be closed early.
    CloseHandle(file);
    void* data = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    if (mapping)
        CloseHandle(mapping);
    if (!data) {
        error = QStringLiteral("%1: %2").arg(path, qt_error_string());
        return nullptr;
    }
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<MappedCapture> mapped(new MappedCapture);
    mapped->data_ = static_cast<const char*>(data);
    mapped->size_ = qsizetype(size.QuadPart);
    return mapped;
}

MappedCapture::~MappedCapture()
{
    UnmapViewOfFile(data_);
    // Stays -1 for a capture mapped by path, which has no spool file to close.
    if (spool_ >= 0)
        ::_close(spool_);
}

CaptureSpool::CaptureSpool() = default;

CaptureSpool::~CaptureSpool()
{
    file_.close();
    // Already -1 when map() has passed the descriptor to the MappedCapture, which then closes it.
    if (fd_ >= 0)
        ::_close(fd_); // closes the handle too: the file goes
}

bool CaptureSpool::open(QString& error)
{
    const QDir folder(QDir::tempPath());
    // CREATE_NEW refuses an existing name, and just that refusal leads to another random name;
    // other errors end the search at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        name_ = folder.filePath(
            QStringLiteral("dravion-sim-replay-%1.dravcap")
                .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0')));
        // Shared for deleting only: nothing else writes or reads it meanwhile.
        const HANDLE file =
            CreateFileW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(name_).utf16()),
                        GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS)
                continue;
            error = QStringLiteral("%1: %2").arg(name_, qt_error_string());
            return false;
        }
        // From here the descriptor owns the handle, so closing the descriptor is enough. If the
        // conversion fails, the handle is still ours to close.
        fd_ = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDWR | _O_BINARY);
        if (fd_ < 0) {
            CloseHandle(file);
            error =
                QStringLiteral("%1: %2").arg(name_, QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        // DontCloseHandle lets map() close the QFile while the descriptor, and with it the file,
        // lives on.
        if (!file_.open(fd_, QIODevice::ReadWrite, QFileDevice::DontCloseHandle)) {
            error = QStringLiteral("%1: %2").arg(name_, file_.errorString());
            return false;
        }
        return true;
    }
    error = QStringLiteral("%1: no free name for a temporary file").arg(folder.path());
    return false;
}

QIODevice* CaptureSpool::device()
{
    return &file_;
}

QString CaptureSpool::fileName() const
{
    return name_;
}

std::shared_ptr<const MappedCapture> CaptureSpool::map(QString& error)
{
    // Bytes still in the QFile's buffer would be missing from the mapping.
    if (!file_.flush()) {
        error = QStringLiteral("%1: %2").arg(name_, file_.errorString());
        return nullptr;
    }
    const qint64 size = file_.size();
    file_.close();
    const HANDLE mapping = size >= CAPTURE_HEADER_SIZE
                               ? CreateFileMappingW(reinterpret_cast<HANDLE>(::_get_osfhandle(fd_)),
                                                    nullptr, PAGE_READONLY, 0, 0, nullptr)
                               : nullptr;
    void* data = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0) : nullptr;
    // Fetched before CloseHandle, which may change the last error; used only if there is no view.
    const QString why =
        size < CAPTURE_HEADER_SIZE ? QStringLiteral("too short") : qt_error_string();
    if (mapping)
        CloseHandle(mapping);
    if (!data) {
        error = QStringLiteral("%1: %2").arg(name_, why);
        return nullptr;
    }
    std::shared_ptr<MappedCapture> mapped(new MappedCapture);
    mapped->data_ = static_cast<const char*>(data);
    mapped->size_ = qsizetype(size);
    // The mapping keeps the file until the view is gone.
    mapped->spool_ = std::exchange(fd_, -1);
    return mapped;
}

// Windows takes clean pages of a file's view back by itself when memory runs short.
void MappedCapture::release(qsizetype, qsizetype) const {}
#else
std::shared_ptr<const MappedCapture> MappedCapture::map(const QString& path, QString& error)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    struct stat status
    {
    };
    // The order matters: fstat needs a valid descriptor, and the size means something only after
    // fstat has succeeded.
    if (fd < 0 || ::fstat(fd, &status) != 0 || status.st_size < CAPTURE_HEADER_SIZE) {
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        if (fd >= 0)
            ::close(fd);
        return nullptr;
    }
    void* data = ::mmap(nullptr, std::size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    // mmap reports failure with MAP_FAILED, which is not null.
    if (data == MAP_FAILED) {
        error = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return nullptr;
    }
    ::madvise(data, std::size_t(status.st_size), MADV_SEQUENTIAL);
    std::shared_ptr<MappedCapture> mapped(new MappedCapture);
    mapped->data_ = static_cast<const char*>(data);
    mapped->size_ = qsizetype(status.st_size);
    return mapped;
}

MappedCapture::~MappedCapture()
{
    ::munmap(const_cast<char*>(data_), std::size_t(size_));
}

void MappedCapture::release(qsizetype from, qsizetype to) const
{
    const qsizetype page = qsizetype(::sysconf(_SC_PAGESIZE));
    // Rounds inwards, so a page shared with bytes outside the range stays. With 4096-byte pages,
    // 5000 to 13000 becomes 8192 to 12288, one page; 5000 to 8000 becomes 8192 to 4096, and
    // nothing is released. Offsets can be rounded instead of addresses because mmap returns a
    // page-aligned start.
    from = (from + page - 1) / page * page;
    to = to / page * page;
    if (to > from)
        ::madvise(const_cast<char*>(data_) + from, std::size_t(to - from), MADV_DONTNEED);
}

CaptureSpool::CaptureSpool()
    : file_(QDir(QDir::tempPath()).filePath(QStringLiteral("dravion-sim-replay-XXXXXX.dravcap")))
{
}

// QTemporaryFile removes its file on destruction by default, which covers a spool that is never
// mapped.
CaptureSpool::~CaptureSpool() = default;

bool CaptureSpool::open(QString& error)
{
    // Creates the file, putting a unique string in place of the X's; the name is known only from
    // then on.
    if (file_.open())
        return true;
    error = QStringLiteral("%1: %2").arg(file_.fileName(), file_.errorString());
    return false;
}

QIODevice* CaptureSpool::device()
{
    return &file_;
}

QString CaptureSpool::fileName() const
{
    return file_.fileName();
}

// A mapped file may go at once: the mapping keeps its pages.
std::shared_ptr<const MappedCapture> CaptureSpool::map(QString& error)
{
    // The file is opened again by name below, and that second opening sees only what has left this
    // object's buffer.
    if (!file_.flush()) {
        error = QStringLiteral("%1: %2").arg(file_.fileName(), file_.errorString());
        return nullptr;
    }
    // Must come before the removal, as it finds the file by its name. The removal follows even if
    // mapping failed.
    std::shared_ptr<const MappedCapture> mapped = MappedCapture::map(file_.fileName(), error);
    file_.remove();
    return mapped;
}

#endif

} // namespace dravion::sim
