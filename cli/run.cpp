#include "cli/run.h"

#include "cli/commands.h"
#include "cli/invocation.h"
#include "cli/output.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#ifdef Q_OS_WIN
#include <QMetaObject>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <mutex>
#else
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#endif
#include <cstdio>

namespace dravion::cli {

namespace {

#ifdef Q_OS_WIN
// Ctrl+C, Ctrl+Break and the console's closing are console events, handled on a thread of their
// own; they reach the event loop as a queued call, where the command ends as it chooses, as it
// does on SIGINT and SIGTERM elsewhere.
std::mutex consoleMutex;
Session* consoleSession = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    {
        const std::lock_guard lock(consoleMutex);
        if (!consoleSession)
            return FALSE;
        QMetaObject::invokeMethod(consoleSession, &Session::interrupt, Qt::QueuedConnection);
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
        // Ctrl+C is taken even where whoever started us chose to ignore it, as SIGINT is.
        SetConsoleCtrlHandler(nullptr, FALSE);
        SetConsoleCtrlHandler(onConsoleEvent, TRUE);
    }
    ~ConsoleEvents() override
    {
        const std::lock_guard lock(consoleMutex);
        consoleSession = nullptr;
        SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    }
};

std::unique_ptr<QObject> catchInterrupts(Session& session)
{
    return std::make_unique<ConsoleEvents>(session);
}
#else
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM reach the event loop as a byte on a socket pair, where the command ends
// as it chooses (flushing what it has, printing the tag list).
std::unique_ptr<QObject> catchInterrupts(Session& session)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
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
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    return notifier;
}

#endif

void printError(const QString& text)
{
    std::fprintf(stderr, "dravion: %s\n", text.toUtf8().constData());
}

} // namespace

int run(const QStringList& arguments)
{
#ifdef Q_OS_WIN
    // What the client writes is the same bytes on every system: lines end in LF, not CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // A closed output shows as a failed write (EPIPE), which ends the command quietly.
    std::signal(SIGPIPE, SIG_IGN);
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
        out.flush();
        return ExitDone;
    }

    std::unique_ptr<Session> session;
    try {
        session = makeSession(*parsed.run, out);
    } catch (const UsageError& error) {
        printError(error.text);
        return ExitUsage;
    }
    std::unique_ptr<QObject> interrupts;
    if (runsUntilInterrupted(parsed.run->command))
        interrupts = catchInterrupts(*session);

    int exitCode = ExitDone;
    QObject::connect(session.get(), &Session::finished, QCoreApplication::instance(),
                     [&exitCode](int code) {
                         exitCode = code;
                         QCoreApplication::exit(code);
                     });
    QTimer::singleShot(0, session.get(), [&session] { session->start(); });
    QCoreApplication::exec();
    return exitCode;
}

} // namespace dravion::cli
