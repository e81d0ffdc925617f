#include "simulator/capturesource.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace dravion::sim {

namespace {

#ifndef Q_OS_WIN
// A stream over the descriptor that first gives back the bytes already read from it to tell the
// file's format: a pipe cannot be read twice.
struct PrefixedInput
{
    int fd;
    QByteArray prefix;
    qsizetype at = 0;
};

ssize_t readPrefixed(void* cookie, char* into, size_t size)
{
    auto* input = static_cast<PrefixedInput*>(cookie);
    if (input->at < input->prefix.size()) {
        const auto count = std::min<qsizetype>(qsizetype(size), input->prefix.size() - input->at);
        std::memcpy(into, input->prefix.constData() + input->at, std::size_t(count));
        input->at += count;
        return count;
    }
    for (;;) {
        const ssize_t count = ::read(input->fd, into, size);
        if (count >= 0 || errno != EINTR)
            return count;
    }
}

int closePrefixed(void* cookie)
{
    auto* input = static_cast<PrefixedInput*>(cookie);
    ::close(input->fd);
    delete input;
    return 0;
}

FILE* openPrefixed(int fd, QByteArray prefix)
{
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
        if (!reader_.readHeader())
            error_ = reader_.errorString();
    }
    ~ChunkFileSource() override
    {
        device_.close();
        if (file_)
            std::fclose(file_);
    }

    std::optional<CaptureChunk> next() override
    {
        if (!error_.isEmpty())
            return std::nullopt;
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
    FILE* file_;
    QFile device_;
    CaptureReader reader_;
};

} // namespace

std::unique_ptr<CaptureSource> CaptureSource::open(const QString& path, const ReplayChoice&,
                                                   QString& error)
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
    start.truncate(got);
    // A regular file is read again from its start; a pipe's first bytes are given back.
    FILE* file = nullptr;
    if (::lseek(fd, 0, SEEK_SET) != 0) {
#ifdef Q_OS_WIN
        // Windows' C library has no stream of its own making to give the first bytes back.
        ::close(fd);
        error = QStringLiteral("%1: a capture is replayed from a file on Windows, not a pipe")
                    .arg(path);
        return nullptr;
#else
        file = openPrefixed(fd, start);
        if (!file) {
            error =
                QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return nullptr;
        }
#endif
    }
    auto source = std::make_unique<ChunkFileSource>(file, fd);
    if (!source->error().isEmpty()) {
        error = QStringLiteral("%1: %2").arg(path, source->error());
        return nullptr;
    }
    return source;
}

std::optional<CaptureSummary> CaptureSource::check(const QString& path, const ReplayChoice& choice,
                                                   CaptureHead& head, QString& error)
{
    std::unique_ptr<CaptureSource> source = open(path, choice, error);
    if (!source)
        return std::nullopt;
    CaptureSummary summary;
    head = {};
    while (const std::optional<CaptureChunk> chunk = source->next()) {
        ++summary.chunks;
        summary.bytes += chunk->bytes.size();
        if (head.wholeCapture && head.stream.size() + chunk->bytes.size() <= CaptureHead::limit) {
            head.stream += chunk->bytes;
            head.chunks.append({chunk->microseconds, head.stream.size()});
        } else {
            head.wholeCapture = false;
        }
    }
    head.stream.squeeze();
    if (!source->error().isEmpty()) {
        error = QStringLiteral("%1: %2").arg(path, source->error());
        return std::nullopt;
    }
    source->summarise(summary);
    return summary;
}

} // namespace dravion::sim
