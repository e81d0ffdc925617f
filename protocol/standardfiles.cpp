/*
 * Fills closed standard descriptors on Unix and prints whole lines to a C stream. A line goes
 * through the console call where the stream is a Windows console, and as UTF-8 bytes through stdio
 * otherwise.
 */
#include "protocol/standardfiles.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>

#include <algorithm>
#endif
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace dravion {

void openClosedStandardFiles()
{
#ifdef Q_OS_UNIX
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() takes the lowest free descriptor, which is this one: the lower ones are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // Another number comes back when a lower descriptor is still closed: if opening for 0
        // failed, the try for 1 may return 0.
        if (opened != fd && opened >= 0)
            ::close(opened);
    }
#endif
}

bool isConsole([[maybe_unused]] int fd)
{
#ifdef Q_OS_WIN
    DWORD mode = 0;
    // The mode query fails for a file or pipe, so redirected output takes the UTF-8 path.
    return GetConsoleMode(HANDLE(_get_osfhandle(fd)), &mode) != 0;
#else
    return false;
#endif
}

bool writeConsole([[maybe_unused]] int fd, [[maybe_unused]] QStringView text)
{
#ifdef Q_OS_WIN
    const HANDLE console = HANDLE(_get_osfhandle(fd));
    for (qsizetype at = 0; at < text.size();) {
        // In pieces the console takes at once, none ending inside a surrogate pair.
        qsizetype count = std::min<qsizetype>(text.size() - at, 8192);
        // A high surrogate at index 8191 shortens the piece to 8191 units; a lone last one still
        // goes out, since a zero count would end the loop as a failure.
        if (count > 1 && text.at(at + count - 1).isHighSurrogate())
            --count;
        DWORD written = 0;
        if (!WriteConsoleW(console, text.utf16() + at, DWORD(count), &written, nullptr) ||
            written == 0)
            return false;
        at += qsizetype(written);
    }
    return true;
#else
    return false;
#endif
}

void writeTextLine(std::FILE* stream, const QString& line)
{
    // The console call bypasses the stream's buffer, so earlier text must leave first to stay in
    // order.
    std::fflush(stream);
#ifdef Q_OS_WIN
    if (isConsole(_fileno(stream))) {
        writeConsole(_fileno(stream), QString(line + u'\n'));
        return;
    }
#endif
    const QByteArray bytes = line.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace dravion
