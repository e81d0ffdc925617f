#include "cli/run.h"

#include "cli/commands.h"
#include "cli/invocation.h"
#include "cli/output.h"
#include "protocol/standardfiles.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_WIN
#include <QMetaObject>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#else
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif
#include <cstdio>
#include <cstdlib>

namespace dravion::cli {

namespace {

#ifdef Q_OS_WIN
// Ctrl+C, Ctrl+Break and the console's closing are console events, handled on a thread of their
// own; they reach the event loop as a queued call, where the command ends as it chooses, as it
// does on SIGINT and SIGTERM elsewhere.
// A write blocked on a full output is cancelled, and the output then takes only what it can
// without waiting.
std::mutex consoleMutex;
Session* consoleSession = nullptr;
HANDLE mainThread = nullptr;
std::atomic<bool> caughtEvent{false};

BOOL WINAPI onConsoleEvent(DWORD event)
{
    {
        const std::lock_guard lock(consoleMutex);
        if (!consoleSession)
            return FALSE;
        caughtEvent = true;
        Output::interruptWrites();
        QMetaObject::invokeMethod(consoleSession, &Session::interrupt, Qt::QueuedConnection);
        CancelSynchronousIo(mainThread);
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE;
    // The console closes, or the user logs off: the system ends the process once this returns,
    // so wait here while the command writes what it has and the process ends.
    Sleep(INFINITE);
    return TRUE;
}

class ConsoleEvents : public QObject
{
public:
    explicit ConsoleEvents(Session& session)
    {
        const std::lock_guard lock(consoleMutex);
        consoleSession = &session;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &mainThread,
                        0, FALSE, DUPLICATE_SAME_ACCESS);
        // Ctrl+C is taken even where whoever started us chose to ignore it, as SIGINT is.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
    ~ConsoleEvents() override
    {
        const std::lock_guard lock(consoleMutex);
        consoleSession = nullptr;
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
        CloseHandle(std::exchange(mainThread, nullptr));
    }
};

std::unique_ptr<QObject> catchInterrupts(Session& session)
{
    return std::make_unique<ConsoleEvents>(session);
}

// The process ends as Windows ends a program at Ctrl+C (a batch file around it asks whether to
// stop).
[[noreturn]] void endByConsoleEvent()
{
    std::fflush(nullptr);
    ExitProcess(STATUS_CONTROL_C_EXIT);
}
#else
int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t caughtSignal = 0;

void onSignal(int signal)
{
    caughtSignal = signal;
    Output::interruptWrites();
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// SIGINT, SIGTERM and SIGHUP reach the event loop as a byte on a socket pair, where the command
// ends as it chooses (printing the tag list, keeping the capture). Without SA_RESTART, a write
// blocked on a full output returns at the signal, and the output then takes only what it can
// without waiting.
std::unique_ptr<QObject> catchInterrupts(Session& session)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, signalPipe) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &session, [&session] {
        char bytes[16];
        [[maybe_unused]] const ssize_t ignored = ::read(signalPipe[0], bytes, sizeof bytes);
        session.interrupt();
    });
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    // The terminal closing ends a command as an interrupt does, unless whoever started us chose to
    // go on without one (nohup).
    struct sigaction hangup = {};
    if (::sigaction(SIGHUP, nullptr, &hangup) == 0 && hangup.sa_handler != SIG_IGN)
        ::sigaction(SIGHUP, &action, nullptr);
    return notifier;
}

// The process ends by the signal that ended the command, as the shell expects of a program
// interrupted (a loop around it stops at Ctrl+C).
[[noreturn]] void endBySignal(int signal)
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    std::_Exit(128 + signal);
}
#endif

void printError(const QString& text)
{
    writeTextLine(stderr, QStringLiteral("dravion: ") + text);
}

} // namespace

int run(const QStringList& arguments)
{
#ifdef Q_OS_WIN
    // What the client writes is the same bytes on every system: lines end in LF, not CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // A closed output shows as a failed write (EPIPE), which ends the command quietly; a file
    // grown past `ulimit -f` as a failed write (EFBIG), which ends it with the system's reason.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
#endif

    Parsed parsed;
    try {
        parsed = parseArguments(arguments);
    } catch (const UsageError& error) {
        printError(error.text);
        return ExitUsage;
    }
    Output out(fileno(stdout));
    if (!parsed.run) {
        out.writeText(parsed.text);
        if (!out.flush() && out.failed()) {
            printError(QStringLiteral("cannot write the output: %1").arg(out.errorString()));
            return ExitUsage;
        }
        return ExitDone;
    }

    std::unique_ptr<Session> session;
    try {
        session = makeSession(*parsed.run, out);
    } catch (const UsageError& error) {
        printError(error.text);
        return ExitUsage;
    }
    const std::unique_ptr<QObject> interrupts = catchInterrupts(*session);

    int exitCode = ExitDone;
    QObject::connect(session.get(), &Session::finished, QCoreApplication::instance(),
                     [&exitCode](int code) {
                         exitCode = code;
                         QCoreApplication::exit(code);
                     });
    QTimer::singleShot(0, session.get(), [&session] { session->start(); });
    QCoreApplication::exec();
#ifdef Q_OS_WIN
    if (caughtEvent) {
        out.flush();
        endByConsoleEvent();
    }
#else
    if (const int signal = caughtSignal) {
        out.flush();
        endBySignal(signal);
    }
#endif
    return exitCode;
}

} // namespace dravion::cli
