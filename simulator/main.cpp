/*
 * Starts the simulated reader from its command line and runs it until the event loop ends.
 * readOptions() and its helpers check the option values and throw UsageError, which main() turns
 * into one line on standard error and exit code 2; a failed listen() gives 1. Once listening, the
 * simulator is driven by a script from standard input, by a replayed capture or by the demo tags.
 * Output then goes through two LineOutput objects, one for standard output and one for the log,
 * which are drained in that order at the end because losses of the first are reported in the
 * second.
 */
#include "protocol/failure.h"
#include "protocol/passwordfile.h"
#include "protocol/standardfiles.h"
#include "simulator/demotraffic.h"
#include "simulator/output.h"
#include "simulator/script.h"
#include "simulator/scriptfeed.h"
#include "simulator/simulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QLocale>

#ifdef Q_OS_WIN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <optional>

using namespace dravion::sim;
using dravion::UsageError;

namespace {

// How long a password file (a FIFO, say) may take to give its first line.
constexpr int passwordFileTimeoutMs = 5000;

// Reads the option's value, or its default if it was not given; an option with neither yields
// empty text, which is refused as not a number. Callers cast the result, so `max` must fit the
// type they cast to: 65535 for quint16, 0xFFFFFFFF for quint32.
quint64 parseUnsigned(const QCommandLineParser& parser, const QString& name, quint64 max,
                      int base = 10)
{
    bool ok = false;
    const quint64 value = parser.value(name).toULongLong(&ok, base);
    if (!ok || value > max)
        throw UsageError{QStringLiteral("--%1: '%2' is not a number from 0 to %3")
                             .arg(name, parser.value(name))
                             .arg(max)};
    return value;
}

// A factor of the recorded pace; 0 or "max": as fast as the client takes it.
double parseSpeed(const QString& text)
{
    if (text == u"max")
        return 0;
    bool ok = false;
    const double speed = text.toDouble(&ok);
    if (!ok || !(speed >= 0 && speed <= 1e6))
        throw UsageError{QStringLiteral("--replay-speed: '%1' is not a factor from 0 to 1000000 "
                                        "(0 or max: as fast as the client takes it)")
                             .arg(text)};
    return speed;
}

// The environment's password as bytes. Windows keeps the environment in UTF-16, where qgetenv()
// would give it in the ANSI code page, a character outside that replaced by another one.
QByteArray passwordVariable()
{
#ifdef Q_OS_WIN
    return qEnvironmentVariable("DRAVION_SIM_PASSWORD").toUtf8();
#else
    return qgetenv("DRAVION_SIM_PASSWORD");
#endif
}

// The password is never taken from the command line, where every user of the machine sees it.
QString readPassword(const QCommandLineParser& parser)
{
    // A Failure becomes a UsageError here, so that main() reports it like any other wrong option.
    // If the file option is given, the environment variable is not looked at.
    try {
        if (!parser.isSet(QStringLiteral("password-file")))
            return dravion::checkedPassword(passwordVariable(),
                                            QStringLiteral("DRAVION_SIM_PASSWORD"));
        return dravion::readPasswordFile(parser.value(QStringLiteral("password-file")),
                                         passwordFileTimeoutMs, QStringLiteral("--password-file"));
    } catch (const dravion::Failure& failure) {
        throw UsageError{failure.text()};
    }
}

// Throws at the first value that does not hold. Options without a default in the parser are read
// only if given; otherwise the field keeps the value that Options or Faults starts with.
Options readOptions(const QCommandLineParser& parser)
{
    Options options;
    // Takes only a literal address; a host name such as localhost is not looked up but refused.
    if (!options.address.setAddress(parser.value(QStringLiteral("address"))))
        throw UsageError{QStringLiteral("--address: '%1' is not an IP address")
                             .arg(parser.value(QStringLiteral("address")))};
    options.port = quint16(parseUnsigned(parser, QStringLiteral("port"), 65535));
    options.password = readPassword(parser);
    // 0 passes parseUnsigned() and is raised to 1 second here.
    options.loginTimeout = std::chrono::seconds(
        std::max<quint64>(1, parseUnsigned(parser, QStringLiteral("login-timeout"), 3600)));
    options.bufferLimit = qsizetype(parseUnsigned(parser, QStringLiteral("buffer-limit"), 1000000));
    options.prefillBuffer = qsizetype(parseUnsigned(parser, QStringLiteral("prefill"), 1000000));

    Faults& faults = options.faults;
    const QStringList deliveries = {QStringLiteral("paced"), QStringLiteral("byte-at-a-time"),
                                    QStringLiteral("merge")};
    // Counts how many of the three are given, since each later one would otherwise silently
    // overwrite the delivery set by the one before.
    qsizetype chosen = 0;
    for (const QString& name : deliveries)
        chosen += parser.isSet(name) ? 1 : 0;
    if (chosen > 1)
        throw UsageError{
            QStringLiteral("--paced, --byte-at-a-time and --merge exclude each other")};
    if (parser.isSet(QStringLiteral("paced")))
        faults.delivery = Delivery::Paced;
    if (parser.isSet(QStringLiteral("byte-at-a-time")))
        faults.delivery = Delivery::ByteAtATime;
    if (parser.isSet(QStringLiteral("merge")))
        faults.delivery = Delivery::Merged;

    // Base 16: "10" means 16. The guard is needed because the option has no default, and
    // parseUnsigned() refuses empty text.
    if (parser.isSet(QStringLiteral("init")))
        faults.recordInit = quint32(parseUnsigned(parser, QStringLiteral("init"), 0xFFFFFFFF, 16));
    if (parser.isSet(QStringLiteral("close-mid-record"))) {
        // The word is tested first, as parseUnsigned() would refuse it.
        faults.closeMidRecord =
            parser.value(QStringLiteral("close-mid-record")) == u"half"
                ? HalfRecord
                : qsizetype(parseUnsigned(parser, QStringLiteral("close-mid-record"), 65535));
    }
    if (parser.isSet(QStringLiteral("flash-answer-bytes")))
        faults.flashAnswerBytes =
            qsizetype(parseUnsigned(parser, QStringLiteral("flash-answer-bytes"), 65535));
    if (parser.isSet(QStringLiteral("write-result")))
        faults.writeResult = quint8(parseUnsigned(parser, QStringLiteral("write-result"), 255));
    faults.bufferRecordPerWrite = parser.isSet(QStringLiteral("buffer-record-per-write"));
    // Has to come after the delivery has been chosen above, because it checks the result. A gap
    // with --merge or with no delivery option is refused.
    if (parser.isSet(QStringLiteral("gap")) && faults.delivery != Delivery::Paced &&
        faults.delivery != Delivery::ByteAtATime)
        throw UsageError{QStringLiteral("--gap needs --paced or --byte-at-a-time")};
    if (parser.isSet(QStringLiteral("gap")))
        faults.gap =
            std::chrono::milliseconds(parseUnsigned(parser, QStringLiteral("gap"), 3600000));
    faults.silent = parser.isSet(QStringLiteral("silent"));

    options.replayFile = parser.value(QStringLiteral("replay"));
    if (parser.isSet(QStringLiteral("replay-speed"))) {
        // The capture's name must be read before this and the checks below, which all ask whether
        // there is one.
        if (options.replayFile.isEmpty())
            throw UsageError{QStringLiteral("--replay-speed needs --replay")};
        // Reached only if the option is given. Otherwise replaySpeed keeps the value from Options,
        // and the parser's default "1" is not read, so a new default has to be set in both places.
        options.replaySpeed = parseSpeed(parser.value(QStringLiteral("replay-speed")));
    }
    // Asks isSet() rather than for a value: --replay-port has a default, so its value is there
    // even when nobody gave it.
    for (const QString& name : {QStringLiteral("replay-port"), QStringLiteral("replay-stream")}) {
        if (parser.isSet(name) && options.replayFile.isEmpty())
            throw UsageError{QStringLiteral("--%1 needs --replay").arg(name)};
    }
    // Read even without --replay, from the default then; 0 becomes 1.
    options.replayChoice.port =
        quint16(std::max<quint64>(1, parseUnsigned(parser, QStringLiteral("replay-port"), 65535)));
    // Left alone if not given, so that "none chosen" stays distinct from a choice of stream 1. A
    // given 0 counts as 1.
    if (parser.isSet(QStringLiteral("replay-stream")))
        options.replayChoice.stream = int(
            std::max<quint64>(1, parseUnsigned(parser, QStringLiteral("replay-stream"), 1000000)));
    return options;
}

// Runs the script of standard input, one command per line, as it comes; while the script waits
// (sleep, wait-clients), its input waits in the pipe.
class ScriptInput
{
public:
    // Keeps a reference to the simulator in the quit handler and connects to the output, so main()
    // declares both before it and they outlive it.
    ScriptInput(Simulator& simulator, LineOutput& output)
        : runner_(simulator), feed_(standardInput(), runner_)
    {
        QObject::connect(&runner_, &ScriptRunner::replied, &output, &LineOutput::write);
        // The simulator is closed first. quit() only asks the event loop to end: exec() then
        // returns in main(), which still writes out what is waiting.
        QObject::connect(&runner_, &ScriptRunner::quitRequested, &runner_, [&simulator] {
            simulator.close();
            QCoreApplication::quit();
        });
    }

private:
    // Static because it is called while the members are still being initialised. qintptr can hold
    // a Windows handle as well as a POSIX file descriptor.
    static qintptr standardInput()
    {
#ifdef Q_OS_WIN
        return reinterpret_cast<qintptr>(GetStdHandle(STD_INPUT_HANDLE));
#else
        return STDIN_FILENO;
#endif
    }

    // Must stay declared before feed_: members are initialised in this order, and feed_ is
    // constructed with runner_. On destruction feed_ goes first.
    ScriptRunner runner_;
    ScriptFeed feed_;
};

} // namespace

int main(int argc, char* argv[])
{
    // Comes before anything that opens a file or socket. A POSIX system gives a new descriptor the
    // lowest free number, so if the program were started with standard output closed, a socket
    // could become number 1 and receive the lines meant for it.
    dravion::openClosedStandardFiles();
#ifdef Q_OS_WIN
    // What the simulator writes is the same bytes on every system: lines end in LF, not CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // A reader of standard output or of the log that has gone costs those lines, not the program.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("dravion-sim"));
    QCoreApplication::setApplicationVersion(QStringLiteral(DRAVION_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral(
            "A Dravion reader of our own. Without --script or --replay a few tags enter and leave "
            "its field on their own. The password, if any, comes from --password-file or the "
            "environment "
            "variable DRAVION_SIM_PASSWORD.\n\n"
            "Script commands, one per line (numbers in hex but MS and N, a TAG in 16 hex digits; "
            "each answered with ok or error: ...):\n") +
        scriptHelp(u"  "));
    // Both options are kept so that they can be tested by hand: parse(), unlike process(), does
    // not act on them.
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions({
        {{QStringLiteral("a"), QStringLiteral("address")},
         QStringLiteral("Address to listen on."),
         QStringLiteral("address"),
         QStringLiteral("127.0.0.1")},
        {{QStringLiteral("p"), QStringLiteral("port")},
         QStringLiteral("Port to listen on; 0 takes any free one."),
         QStringLiteral("port"),
         QString::number(dravion::DEFAULT_PORT)},
        {QStringLiteral("password-file"),
         QStringLiteral("Take the password from the first line of this file."),
         QStringLiteral("file")},
        {QStringLiteral("login-timeout"),
         QStringLiteral("With a password: close a client that has not logged in within this "
                        "many seconds (1 to 3600)."),
         QStringLiteral("s"), QStringLiteral("10")},
        {QStringLiteral("script"), QStringLiteral("Take commands from standard input.")},
        {QStringLiteral("seed"), QStringLiteral("Seed of the demo tags' moves."),
         QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("interval"), QStringLiteral("Mean pause between demo moves, in ms."),
         QStringLiteral("ms"), QStringLiteral("3000")},
        {QStringLiteral("buffer-limit"), QStringLiteral("Events kept in the event buffer."),
         QStringLiteral("n"), QStringLiteral("1000")},
        {QStringLiteral("prefill"), QStringLiteral("Events put in the event buffer at start."),
         QStringLiteral("n"), QStringLiteral("0")},
        {QStringLiteral("paced"),
         QStringLiteral("Each record its own write, the next after the previous was written.")},
        {QStringLiteral("byte-at-a-time"), QStringLiteral("Each byte its own write.")},
        {QStringLiteral("gap"),
         QStringLiteral(
             "With --paced or --byte-at-a-time (needs one): pause between writes, in ms."),
         QStringLiteral("ms")},
        {QStringLiteral("merge"),
         QStringLiteral("What is sent in one event-loop turn goes out as one write.")},
        {QStringLiteral("init"),
         QStringLiteral("Struct_init (hex) of every event and answer instead of 0."),
         QStringLiteral("hex")},
        {QStringLiteral("close-mid-record"),
         QStringLiteral("Send only this many bytes (or half) of the next record, then close."),
         QStringLiteral("bytes|half")},
        {QStringLiteral("flash-answer-bytes"),
         QStringLiteral("Cut flash answers to this many bytes; 0 sends none."),
         QStringLiteral("n")},
        {QStringLiteral("write-result"), QStringLiteral("Result code of every writeflash answer."),
         QStringLiteral("n")},
        {QStringLiteral("buffer-record-per-write"),
         QStringLiteral("Answer get buffer with one write per record.")},
        {QStringLiteral("silent"), QStringLiteral("Send nothing at all to any client.")},
        {QStringLiteral("replay"),
         QStringLiteral("Play this capture to each client once it has logged in, instead of the "
                        "demo tags' moves."),
         QStringLiteral("file")},
        {QStringLiteral("replay-port"),
         QStringLiteral("Of a pcap or pcapng capture: the reader's TCP port, whose session is "
                        "played."),
         QStringLiteral("port"), QString::number(dravion::DEFAULT_PORT)},
        {QStringLiteral("replay-stream"),
         QStringLiteral("Of a pcap or pcapng capture with several sessions with that port: play "
                        "the Nth (1 is the first); --replay lists them when none is chosen."),
         QStringLiteral("n")},
        {QStringLiteral("replay-speed"),
         QStringLiteral("The recorded pace times this; 0 or max: as fast as the client takes it."),
         QStringLiteral("factor|max"), QStringLiteral("1")},
    });
    // Wrong options get one line and exit code 2, not the whole help.
    if (!parser.parse(QCoreApplication::arguments())) {
        writeLine(stderr, QStringLiteral("dravion-sim: ") + parser.errorText());
        return 2;
    }
    // Printed here, not by the parser, which shows a message box on Windows where the program
    // has no console window and its streams are not redirected (started from a terminal of
    // another kind, or from a program).
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        // Reached only if the whole command line could be parsed: --help next to an unknown option
        // gives the error and code 2. The option values have not been checked yet, so a wrong port
        // does not prevent the help.
        std::fputs(qPrintable(parser.helpText()), stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    if (!parser.positionalArguments().isEmpty()) {
        writeLine(stderr, QStringLiteral("dravion-sim: unexpected argument '%1' (every option "
                                         "starts with --)")
                              .arg(parser.positionalArguments().front()));
        return 2;
    }

    // Declared outside the try block because the rest of main() needs them. All values are checked
    // before the simulator exists, so a wrong one ends the program before any port is opened.
    Options options;
    quint32 seed = 0;
    std::chrono::milliseconds interval{};
    try {
        options = readOptions(parser);
        // Seed and interval are checked even when a script or a replay leaves them unused.
        seed = quint32(parseUnsigned(parser, QStringLiteral("seed"), 0xFFFFFFFF));
        // 0 becomes 1 ms. The value is a mean: with the default of 3000, DemoTraffic draws pauses
        // from 1500 to 4500 ms.
        interval = std::chrono::milliseconds(
            std::max<quint64>(1, parseUnsigned(parser, QStringLiteral("interval"), 3600000)));
    } catch (const UsageError& error) {
        writeLine(stderr, QStringLiteral("dravion-sim: ") + error.text);
        return 2;
    }

    Simulator simulator(options);
    if (!simulator.listen()) {
        // A port in use gets a text of its own, as the user can cure it with --port; other errors
        // are passed on as the simulator words them. Both exit with 1, which sets them apart from
        // wrong options.
        if (simulator.listenError() == QAbstractSocket::AddressInUseError)
            writeLine(stderr, QStringLiteral("dravion-sim: port %1 on %2 is already in use; pick "
                                             "another with --port (0 takes any free one)")
                                  .arg(options.port)
                                  .arg(options.address.toString()));
        else
            writeLine(stderr, QStringLiteral("dravion-sim: ") + simulator.errorString());
        return 1;
    }
    const QHostAddress address = simulator.serverAddress();
    // An IPv6 address contains colons itself; the brackets keep the port apart from it, as in
    // [::1]:80.
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();

    // From here on nothing is written in a way that could hold up the clients' service.
    LineOutput output(STDOUT_FILENO);
    LineOutput log(STDERR_FILENO);
    QObject::connect(&simulator, &Simulator::note, &log, &LineOutput::write);
    // Reports lost lines of either stream in the log. It refers to `log`, and the connections
    // below refer to this lambda, so both have to live as long as the event loop runs.
    const auto dropped = [&log](const char* stream, qint64 lines) {
        log.write(QStringLiteral("%1: dropped %2 %3 that could not be written")
                      .arg(QLatin1String(stream), QLocale(QLocale::English).toString(lines),
                           QLatin1String(lines == 1 ? "line" : "lines")));
    };
    QObject::connect(&output, &LineOutput::recovered, &log,
                     [&dropped](qint64 lines) { dropped("standard output", lines); });
    // Losses of the log have nowhere else to go than the log itself.
    QObject::connect(&log, &LineOutput::recovered, &log,
                     [&dropped](qint64 lines) { dropped("the log", lines); });
    // Takes the port from the simulator, not from the options: with --port 0 the system has picked
    // one. This is the first line on standard output, ahead of any script reply, so a program that
    // starts the simulator can learn the port from it.
    output.write(QStringLiteral("listening on %1:%2").arg(host).arg(simulator.serverPort()));

    // At most one of these is created, and neither for a replay without a script; with both
    // --script and --replay the script runs as well. They are declared after the simulator and the
    // outputs they refer to, so they are destroyed before them.
    std::optional<ScriptInput> script;
    std::optional<DemoTraffic> demo;
    if (parser.isSet(QStringLiteral("script")))
        script.emplace(simulator, output);
    else if (options.replayFile.isEmpty()) {
        // The texts are set before start(), which lets the first tag enter at once. Numbers count
        // from 1: DEMO_TAGS[0] gets "Dravion demo tag 1".
        for (std::size_t i = 0; i < DEMO_TAGS.size(); ++i)
            simulator.setFlash(DEMO_TAGS[i],
                               QStringLiteral("Dravion demo tag %1").arg(i + 1).toLatin1());
        demo.emplace(simulator, seed, interval);
        demo->start();
    }
    // Blocks until quit() is called, for instance by the script's quit request.
    const int status = app.exec();
    // What still waits gets a moment to go out; the clients are no longer served.
    constexpr int drainMs = 1000;
    // Standard output is finished first, because its losses are added to the log, which must still
    // be able to write them.
    if (!output.drain(drainMs))
        output.abandon();
    if (const qint64 lines = output.takeDropped(); lines > 0)
        dropped("standard output", lines);
    // Taken before the log is drained, so that this line goes out with the rest of it.
    if (const qint64 lines = log.takeDropped(); lines > 0)
        dropped("the log", lines);
    // Comes last, after every write to the log. Each of the two streams gets its own drainMs.
    if (!log.drain(drainMs))
        log.abandon();
    return status;
}
