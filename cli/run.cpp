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

namespace dravion::cli {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM reach the event loop as a byte on a socket pair, where the command ends
// as it chooses (flushing what it has, printing the tag list).
std::unique_ptr<QSocketNotifier> catchInterrupts(Session& session)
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

void printError(const QString& text)
{
    std::fprintf(stderr, "dravion: %s\n", text.toUtf8().constData());
}

} // namespace

int run(const QStringList& arguments)
{
    // A closed output shows as a failed write (EPIPE), which ends the command quietly.
    std::signal(SIGPIPE, SIG_IGN);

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
    std::unique_ptr<QSocketNotifier> interrupts;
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
