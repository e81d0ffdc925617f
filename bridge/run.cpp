/*
 * Runs the bridge as a command, from its arguments to its exit code: it reads the config, opens
 * the bridge, routes signals and turns the Qt event loop until the bridge reports that it
 * finished. The signal handler writes one byte to a socket pair, and a notifier on the other end
 * calls stop() from the loop. Errors found before the loop go to standard error and return
 * ExitConfig. A QCoreApplication must exist before run() is called.
 */
#include "bridge/run.h"

#include "bridge/bridge.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace dravion::bridge {

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    // Nothing but write() is called here, since a handler may use only async-signal-safe
    // functions.
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

void printError(const QString& text)
{
    std::fprintf(stderr, "dravion bridge: %s\n", text.toUtf8().constData());
}

} // namespace

int run(const QStringList& arguments)
{
    // Otherwise a write to a connection the other end has closed would kill the process instead of
    // returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    QString configFile;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        if (argument == u"--config" && i + 1 < arguments.size()) {
            configFile = arguments[++i];
        } else if (argument.startsWith(QStringLiteral("--config="))) {
            configFile = argument.mid(9);
        } else if (argument == u"--config") {
            printError(QStringLiteral("--config needs a FILE"));
            return Bridge::ExitConfig;
        } else {
            printError(QStringLiteral("unknown argument '%1' (dravion bridge --config FILE)")
                           .arg(argument));
            return Bridge::ExitConfig;
        }
    }
    // Also reached by "--config=" with nothing after it.
    if (configFile.isEmpty()) {
        printError(QStringLiteral("--config FILE is missing"));
        return Bridge::ExitConfig;
    }

    BridgeConfig config;
    try {
        config = readConfig(configFile);
    } catch (const ConfigError& error) {
        printError(QStringLiteral("%1: %2").arg(configFile, error.text));
        return Bridge::ExitConfig;
    }

    Bridge bridge(config);
    if (const QString error = bridge.open(); !error.isEmpty()) {
        printError(QStringLiteral("%1: [bridge] spool: %2").arg(configFile, error));
        return Bridge::ExitConfig;
    }

    // SIGTERM and SIGINT reach the event loop as a byte on a socket pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        printError(QStringLiteral("cannot catch signals"));
        return Bridge::ExitConfig;
    }
    QSocketNotifier interrupts(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&interrupts, &QSocketNotifier::activated, &bridge, [&bridge] {
        char bytes[16];
        [[maybe_unused]] const ssize_t ignored = ::read(signalPipe[0], bytes, sizeof bytes);
        bridge.stop();
    });
    // Installed after the socket pair exists: until then signalPipe[1] is -1 and the byte would be
    // lost.
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);

    int exitCode = Bridge::ExitDone;
    QObject::connect(&bridge, &Bridge::finished, QCoreApplication::instance(), [&](int code) {
        exitCode = code;
        QCoreApplication::exit(code);
    });
    // start() runs inside the loop, because an exit() called before exec() has no effect and an
    // early finish would be missed.
    QTimer::singleShot(0, &bridge, [&bridge] { bridge.start(); });
    QCoreApplication::exec();
    return exitCode;
}

} // namespace dravion::bridge
