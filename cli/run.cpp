#include "cli/run.h"

#include "cli/commands.h"
#include "cli/invocation.h"
#include "cli/output.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace dravion::cli {

namespace {

int signalPipe[2] = {-1, -1};
volatile std::sig_atomic_t caughtSignal = 0;

void onSignal(int signal)
{
    caughtSignal = signal;
    Output::interruptWrites();
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM reach the event loop as a byte on a socket pair, where the command ends as it
// chooses (printing the tag list, keeping the capture). Without SA_RESTART, a write blocked on a
// full output returns at the signal, and the output then takes only what it can without waiting.
std::unique_ptr<QSocketNotifier> catchInterrupts(Session& session)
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

void printError(const QString& text)
{
    std::fprintf(stderr, "dravion: %s\n", text.toUtf8().constData());
}

} // namespace

int run(const QStringList& arguments)
{
    // A closed output shows as a failed write (EPIPE), which ends the command quietly; a file
    // grown past `ulimit -f` as a failed write (EFBIG), which ends it with the system's reason.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    Parsed parsed;
    try {
        parsed = parseArguments(arguments);
    } catch (const UsageError& error) {
        printError(error.text);
        return ExitUsage;
    }
    Output out(STDOUT_FILENO);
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
    const std::unique_ptr<QSocketNotifier> interrupts = catchInterrupts(*session);

    int exitCode = ExitDone;
    QObject::connect(session.get(), &Session::finished, QCoreApplication::instance(),
                     [&exitCode](int code) {
                         exitCode = code;
                         QCoreApplication::exit(code);
                     });
    QTimer::singleShot(0, session.get(), [&session] { session->start(); });
    QCoreApplication::exec();
    if (const int signal = caughtSignal) {
        out.flush();
        endBySignal(signal);
    }
    return exitCode;
}

} // namespace dravion::cli
