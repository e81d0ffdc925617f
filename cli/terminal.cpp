/*
 * Reads a password from the terminal with the echo off, in one version for the Windows console and
 * one for POSIX terminals. On POSIX the terminal's descriptor, its two settings and the prompt are
 * globals, because the signal handlers have no other way to reach them. askPassword fills these
 * before it installs the handlers, which then switch the echo while the read waits. The globals
 * allow one prompt at a time.
 */
#include "cli/terminal.h"

#include <QtGlobal>

#ifdef Q_OS_WIN
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#endif

namespace dravion::cli {

namespace {

// Counts bytes on POSIX and UTF-16 units on Windows; a longer line is cut here, not rejected.
constexpr qsizetype lineLimit = 4096;

} // namespace

#ifdef Q_OS_WIN

bool standardInputIsTerminal()
{
    return ::_isatty(::_fileno(stdin)) != 0;
}

std::optional<QByteArray> askPassword(const QString& prompt)
{
    const HANDLE in = ::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (in == INVALID_HANDLE_VALUE)
        return std::nullopt;
    DWORD mode = 0;
    if (!::GetConsoleMode(in, &mode)) {
        ::CloseHandle(in);
        return std::nullopt;
    }
    const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    DWORD written = 0;
    const std::wstring text = prompt.toStdWString();
    ::WriteConsoleW(err, text.c_str(), DWORD(text.size()), &written, nullptr);
    ::SetConsoleMode(in, (mode & ~DWORD(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT);
    QString line;
    wchar_t c = 0;
    DWORD got = 0;
    while (::ReadConsoleW(in, &c, 1, &got, nullptr) && got == 1 && c != L'\n' &&
           line.size() < lineLimit)
        if (c != L'\r')
            line.append(QChar(c));
    ::SetConsoleMode(in, mode);
    ::CloseHandle(in);
    ::WriteConsoleW(err, L"\r\n", 2, &written, nullptr);
    return line.toUtf8();
}

#else

namespace {

int ttyFd = -1;
termios saved = {};
termios quiet = {};
QByteArray promptBytes;
// One slot for each signal in caught, in the same order, and the last one for stop.
struct sigaction previous[5] = {};
constexpr int caught[4] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int stop = SIGTSTP;

// The echo back on, then the signal as it would have come.
void onSignal(int signal)
{
    ::tcsetattr(ttyFd, TCSAFLUSH, &saved);
    [[maybe_unused]] const ssize_t ignored = ::write(ttyFd, "\n", 1);
    // The signal is blocked while its handler runs, so the raise below stays pending and takes its
    // default action once the handler returns.
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    ::raise(signal);
}

// Ctrl+Z: the echo back on while the program is stopped (the shell, or whatever the terminal
// goes to, shows what is typed); once continued, off again and the prompt once more.
void onStop(int)
{
    // The handler may run between a failed read and the test of its errno, which must still see
    // the read's value.
    const int error = errno;
    ::tcsetattr(ttyFd, TCSAFLUSH, &saved);
    [[maybe_unused]] ssize_t ignored = ::write(ttyFd, "\n", 1);
    struct sigaction stopping = {};
    stopping.sa_handler = SIG_DFL;
    sigemptyset(&stopping.sa_mask);
    struct sigaction mine = {};
    ::sigaction(stop, &stopping, &mine);
    // SIGTSTP is blocked inside its own handler; without the unblocking, the raise would stay
    // pending and not stop the program here.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, stop);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(stop); // stopped here until SIGCONT
    ::sigprocmask(SIG_BLOCK, &set, nullptr);
    ::sigaction(stop, &mine, nullptr);
    ::tcsetattr(ttyFd, TCSAFLUSH, &quiet);
    ignored = ::write(ttyFd, promptBytes.constData(), std::size_t(promptBytes.size()));
    errno = error;
}

void writeAll(int fd, const QByteArray& bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (n > 0)
            done += n;
        else if (n < 0 && errno != EINTR)
            return;
    }
}

} // namespace

bool standardInputIsTerminal()
{
    return ::isatty(STDIN_FILENO) == 1;
}

std::optional<QByteArray> askPassword(const QString& prompt)
{
    ttyFd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ttyFd < 0)
        return std::nullopt;
    if (::tcgetattr(ttyFd, &saved) != 0) {
        ::close(ttyFd);
        ttyFd = -1;
        return std::nullopt;
    }
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    quiet = saved;
    quiet.c_lflag &= ~tcflag_t(ECHO | ECHOE | ECHOK);
    // ECHONL still echoes the line end, so the cursor leaves the prompt's line on Enter.
    quiet.c_lflag |= ICANON | ECHONL;
    promptBytes = prompt.toLocal8Bit();
    for (std::size_t i = 0; i < std::size(caught); ++i)
        ::sigaction(caught[i], &action, &previous[i]);
    // Ctrl+Z, unless whoever started us chose to ignore it.
    ::sigaction(stop, nullptr, &previous[std::size(caught)]);
    if (previous[std::size(caught)].sa_handler != SIG_IGN) {
        struct sigaction stopAction = {};
        stopAction.sa_handler = onStop;
        sigemptyset(&stopAction.sa_mask);
        ::sigaction(stop, &stopAction, nullptr);
    }

    // The echo goes off before the prompt shows: nothing typed after it is echoed.
    ::tcsetattr(ttyFd, TCSAFLUSH, &quiet);
    writeAll(ttyFd, promptBytes);

    QByteArray line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(ttyFd, &c, 1);
        // The handlers are installed without SA_RESTART, so a read interrupted by Ctrl+Z can fail
        // with EINTR and is simply repeated.
        if (n < 0 && errno == EINTR)
            continue;
        // End of input or a read error also ends the line and gives what came so far, perhaps
        // nothing. At the limit, the byte just read is dropped.
        if (n <= 0 || c == '\n' || line.size() >= lineLimit)
            break;
        line.append(c);
    }
    if (line.endsWith('\r'))
        line.chop(1);

    ::sigaction(stop, &previous[std::size(caught)], nullptr);
    ::tcsetattr(ttyFd, TCSAFLUSH, &saved);
    // These go back only after the echo is on, or a signal in between could end the program with
    // the echo off. The stop action went back before it, since onStop would turn the echo off
    // again.
    for (std::size_t i = 0; i < std::size(caught); ++i)
        ::sigaction(caught[i], &previous[i], nullptr);
    ::close(ttyFd);
    ttyFd = -1;
    return line;
}

#endif

} // namespace dravion::cli
