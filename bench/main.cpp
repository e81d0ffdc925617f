// dravion-bench: the speed and memory figures of both tools against the simulated reader, all
// from one run so that their ratios hold on a busy machine. Prints one table; exits non-zero only
// when something broke (records lost, a timeout), not when a figure misses its target.
#include "bench/bench.h"
#include "bench/cli.h"
#include "bench/simulator.h"
#include "bench/support.h"

#include "gui/fonts.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QLocale>
#include <QSysInfo>

#include <cstdio>
#include <limits>
#include <optional>
#include <thread>

namespace {

struct Settings
{
    qsizetype records = 1'000'000;
    int events = 100'000;
    int pacedEvents = 20'000;
    int pacedRate = 10'000;
    int tags = 1'000;
    int startupRuns = 5;
    double naiveSeconds = 120;
    bool quick = false;
    QStringList only; // empty: every measurement
};

struct UsageError
{
    QString text;
};

qint64 count(const QCommandLineParser& parser, const QString& name, qint64 min, qint64 max)
{
    bool ok = false;
    const qint64 value = parser.value(name).toLongLong(&ok);
    if (!ok || value < min || value > max)
        throw UsageError{QStringLiteral("--%1: '%2' is not a number from %3 to %4")
                             .arg(name, parser.value(name))
                             .arg(min)
                             .arg(max)};
    return value;
}

QString number(double value, int decimals = 0)
{
    return QLocale(QLocale::English).toString(value, 'f', decimals);
}

QString machine()
{
    QString cpu;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : cpuinfo.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        }
    }
    qint64 memoryKiB = 0;
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly))
        memoryKiB = meminfo.readLine().simplified().split(' ').value(1).toLongLong();
    return QStringLiteral("%1, %2 cores, %3 GiB, %4")
        .arg(cpu.isEmpty() ? QStringLiteral("unknown CPU") : cpu)
        .arg(std::thread::hardware_concurrency())
        .arg(number(double(memoryKiB) / 1024 / 1024, 1), QSysInfo::prettyProductName());
}

class Table
{
public:
    void add(const QString& figure, const QString& value, const QString& target = {},
             std::optional<bool> pass = {})
    {
        rows_.append(
            {figure, value, target,
             pass ? (*pass ? QStringLiteral("pass") : QStringLiteral("MISS")) : QString()});
    }
    void print() const
    {
        const QList<QStringList> all =
            QList<QStringList>{{QStringLiteral("figure"), QStringLiteral("value"),
                                QStringLiteral("target"), QString()}} +
            rows_;
        int widths[4] = {};
        for (const QStringList& row : all)
            for (int c = 0; c < 4; ++c)
                widths[c] = std::max(widths[c], int(row[c].size()));
        for (const QStringList& row : all) {
            const QString line = QStringLiteral("%1  %2  %3  %4")
                                     .arg(row[0], -widths[0])
                                     .arg(row[1], widths[1])
                                     .arg(row[2], -widths[2])
                                     .arg(row[3]);
            std::printf("%s\n", qPrintable(line.trimmed()));
        }
    }

private:
    QList<QStringList> rows_;
};

void progress(const QString& text)
{
    std::fprintf(stderr, "dravion-bench: %s\n", qPrintable(text));
}

int runBenchmark(int argc, char* argv[], const Settings& s)
{
    QApplication app(argc, argv);
    // The windows look as in their own programs.
    dravion::gui::useClassicLook();
    const QString program = QCoreApplication::applicationFilePath();
    const auto chosen = [&](const QString& part) {
        return s.only.isEmpty() || s.only.contains(part);
    };

    std::optional<bench::EventToolFigures> eventTool;
    std::optional<double> limit;
    std::optional<bench::NaiveFigures> naive;
    if (chosen(QStringLiteral("event")) || chosen(QStringLiteral("limit")) ||
        chosen(QStringLiteral("naive"))) {
        const bench::SimulatorProcess reader(program, s.records);
        if (chosen(QStringLiteral("event"))) {
            progress(QStringLiteral("event tool, %1 records").arg(s.records));
            eventTool = bench::measureEventTool(reader.port(), s.records);
        }
        if (chosen(QStringLiteral("limit"))) {
            progress(QStringLiteral("limit"));
            limit = bench::measureLimit(reader.port(), s.records);
        }
        if (chosen(QStringLiteral("naive"))) {
            progress(QStringLiteral("naive baseline (at most %1 s)").arg(s.naiveSeconds));
            naive = bench::measureNaive(reader.port(), s.records, s.naiveSeconds);
        }
    }
    std::optional<bench::FlashToolFigures> flashTool;
    if (chosen(QStringLiteral("flash"))) {
        progress(QStringLiteral("flash tool, %1 tags, %2 events, %3 at %4 per second")
                     .arg(s.tags)
                     .arg(s.events)
                     .arg(s.pacedEvents)
                     .arg(s.pacedRate));
        flashTool = bench::measureFlashTool(s.tags, s.events, s.pacedEvents, s.pacedRate);
    }
    std::optional<double> pelorinStart;
    std::optional<double> quilletStart;
    if (chosen(QStringLiteral("startup"))) {
        progress(QStringLiteral("start-up, %1 runs each").arg(s.startupRuns));
        pelorinStart = bench::measureStartupMs(program, QStringLiteral("pelorin"), s.startupRuns);
        quilletStart = bench::measureStartupMs(program, QStringLiteral("quillet"), s.startupRuns);
    }
    std::optional<bench::SimulatorFigures> simulator;
    if (chosen(QStringLiteral("simulator"))) {
        progress(QStringLiteral("simulated reader under hostile clients, replay"));
        simulator = bench::measureSimulator(s.records, s.quick);
    }

    std::optional<QList<bench::CliRow>> cli;
    if (chosen(QStringLiteral("cli"))) {
        progress(QStringLiteral("dravion, %1 and %2 records").arg(s.records).arg(5 * s.records));
        cli = bench::measureCli(program, s.records, limit);
    }

    Table table;
    const QString recordsText = number(double(s.records));
    if (limit)
        table.add(
            QStringLiteral("limit: %1 records over loopback, framed and counted").arg(recordsText),
            number(*limit) + QStringLiteral(" records/s"));
    if (eventTool) {
        table.add(
            QStringLiteral("event tool: \"get buffer\" of %1 records, listed").arg(recordsText),
            number(eventTool->rate) + QStringLiteral(" records/s"),
            QStringLiteral(">= 1,000,000 records/s"), eventTool->rate >= 1e6);
        if (limit)
            table.add(QStringLiteral("event tool: share of the limit"),
                      number(*limit > 0 ? 100 * eventTool->rate / *limit : 0, 1) +
                          QStringLiteral(" %"));
        table.add(QStringLiteral("event tool: records lost"), number(double(eventTool->lost)),
                  QStringLiteral("0"), eventTool->lost == 0);
        table.add(QStringLiteral("event tool: lines out of place or wrong"),
                  number(double(eventTool->wrong)), QStringLiteral("0"), eventTool->wrong == 0);
        table.add(QStringLiteral("event tool: memory per listed record (resident set)"),
                  number(eventTool->residentPerRecord, 1) + QStringLiteral(" bytes"),
                  QStringLiteral("<= 48 bytes"), eventTool->residentPerRecord <= 48);
        table.add(QStringLiteral("event tool: heap in use per listed record"),
                  number(eventTool->heapPerRecord, 1) + QStringLiteral(" bytes"));
    }
    if (naive) {
        table.add(naive->complete ? QStringLiteral("naive baseline: one list item per record")
                                  : QStringLiteral("naive baseline: one list item per record "
                                                   "(%1 of %2 in %3 s)")
                                        .arg(number(double(naive->listed)), recordsText,
                                             number(s.naiveSeconds)),
                  number(naive->rate) + QStringLiteral(" records/s"));
    }
    if (eventTool && naive) {
        const double ratio = naive->rate > 0 ? eventTool->rate / naive->rate : 0;
        table.add(QStringLiteral("event tool / naive baseline"),
                  number(ratio, 1) + QStringLiteral(" x"), QStringLiteral(">= 20 x"), ratio >= 20);
    }
    if (flashTool) {
        table.add(QStringLiteral("flash tool: %1 enter and leave events, %2 tags in the field")
                      .arg(number(s.events), number(s.tags)),
                  number(flashTool->rate) + QStringLiteral(" events/s"),
                  QStringLiteral(">= 100,000 events/s"), flashTool->rate >= 1e5);
        table.add(QStringLiteral("flash tool: the simulated reader's sending"),
                  number(flashTool->senderRate) + QStringLiteral(" events/s"));
        const QString paced =
            QStringLiteral("flash tool at %1 events/s: latency %2").arg(number(s.pacedRate));
        table.add(paced.arg(u"p50"), number(flashTool->p50Ms, 2) + QStringLiteral(" ms"));
        table.add(paced.arg(u"p99"), number(flashTool->p99Ms, 2) + QStringLiteral(" ms"),
                  QStringLiteral("<= 5 ms"), flashTool->p99Ms <= 5);
        table.add(paced.arg(u"max"), number(flashTool->maxMs, 2) + QStringLiteral(" ms"));
    }
    const QString startup = QStringLiteral("%1: process start to window shown (median of %2)");
    if (pelorinStart)
        table.add(startup.arg(u"pelorin").arg(s.startupRuns),
                  number(*pelorinStart, 1) + QStringLiteral(" ms"), QStringLiteral("<= 200 ms"),
                  *pelorinStart <= 200);
    if (quilletStart)
        table.add(startup.arg(u"quillet").arg(s.startupRuns),
                  number(*quilletStart, 1) + QStringLiteral(" ms"), QStringLiteral("<= 200 ms"),
                  *quilletStart <= 200);

    if (simulator) {
        for (const bench::AttackFigures& a : std::as_const(simulator->attacks)) {
            const QString name = QStringLiteral("simulator under %1: ").arg(a.attack);
            table.add(name + QStringLiteral("resident memory, most"),
                      number(a.residentMostMiB, 1) + QStringLiteral(" MiB"),
                      QStringLiteral("< 100 MB"), a.residentMostMiB * 1024 * 1024 < 100e6);
            table.add(name + QStringLiteral("resident memory, after"),
                      number(a.residentAfterMiB, 1) + QStringLiteral(" MiB"));
            table.add(name + QStringLiteral("another client's longest wait"),
                      a.worstAnswerMs < 0 ? QStringLiteral("never")
                                          : number(a.worstAnswerMs, 1) + QStringLiteral(" ms"),
                      QStringLiteral("< 100 ms"), a.worstAnswerMs >= 0 && a.worstAnswerMs < 100);
            table.add(name + QStringLiteral("log lines"), number(double(a.logLines)));
            if (a.attackSeconds > 0)
                table.add(name + QStringLiteral("taken in"),
                          number(a.attackSeconds, 2) + QStringLiteral(" s"));
            if (a.cpuPercent >= 0)
                table.add(name + QStringLiteral("CPU"),
                          number(a.cpuPercent, 1) + QStringLiteral(" %"), QStringLiteral("< 5 %"),
                          a.cpuPercent < 5);
            if (a.cpuPercent >= 0)
                table.add(name + QStringLiteral("descriptors free to a new client answered"),
                          a.resumeMs < 0 ? QStringLiteral("never")
                                         : number(a.resumeMs, 1) + QStringLiteral(" ms"));
        }
        table.add(
            QStringLiteral("simulator: \"get buffer\" of %1 records to a client (median of %2)")
                .arg(recordsText)
                .arg(bench::replayRuns),
            number(simulator->getBufferRate) + QStringLiteral(" records/s"));
        table.add(QStringLiteral("simulator: a capture of them replayed as fast as it is taken "
                                 "(median of %1)")
                      .arg(bench::replayRuns),
                  number(simulator->replayRate) + QStringLiteral(" records/s"),
                  QStringLiteral(">= \"get buffer\""),
                  simulator->replayRate >= simulator->getBufferRate);
    }

    if (cli)
        for (const bench::CliRow& row : std::as_const(*cli))
            table.add(row.figure, row.value, row.target, row.pass);

    std::printf("dravion-bench on %s\n\n", qPrintable(machine()));
    table.print();
    if (eventTool && (eventTool->lost > 0 || eventTool->wrong > 0))
        bench::broken(QStringLiteral("the event tool lost %1 records and listed %2 lines out of "
                                     "place or wrong%3")
                          .arg(eventTool->lost)
                          .arg(eventTool->wrong)
                          .arg(eventTool->wrongDetail.isEmpty()
                                   ? QString()
                                   : QStringLiteral(", the first: ") + eventTool->wrongDetail));
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Measures both tools against the simulated reader and prints one table."));
    parser.addHelpOption();
    const auto option = [&](const QString& name, const QString& text, const QString& value = {}) {
        parser.addOption(value.isEmpty() ? QCommandLineOption(name, text)
                                         : QCommandLineOption(name, text, value));
    };
    option(QStringLiteral("records"),
           QStringLiteral("Buffered records for the event tool (1,000,000)."), QStringLiteral("N"));
    option(QStringLiteral("events"),
           QStringLiteral("Events for the flash tool, sent at once (100,000)."),
           QStringLiteral("N"));
    option(QStringLiteral("paced-events"),
           QStringLiteral("Events for the latency, paced (20,000)."), QStringLiteral("N"));
    option(QStringLiteral("rate"),
           QStringLiteral("Events per second of the paced events (10,000)."), QStringLiteral("N"));
    option(QStringLiteral("tags"), QStringLiteral("Tags in the field for the flash tool (1,000)."),
           QStringLiteral("N"));
    option(QStringLiteral("startup-runs"), QStringLiteral("Starts of each tool (5)."),
           QStringLiteral("N"));
    option(
        QStringLiteral("naive-seconds"),
        QStringLiteral("Time budget of the naive baseline (120); its rate is over what it listed."),
        QStringLiteral("S"));
    option(QStringLiteral("only"),
           QStringLiteral("Only these measurements, comma-separated: event, limit, naive, flash, "
                          "startup, cli, simulator."),
           QStringLiteral("LIST"));
    option(QStringLiteral("quick"),
           QStringLiteral("Small counts, to check that everything runs (10,000 records, 2,000 "
                          "events)."));
    QCommandLineOption serve(QStringLiteral("serve"), QStringLiteral("Internal: the reader."),
                             QStringLiteral("RECORDS"));
    QCommandLineOption startup(QStringLiteral("startup"),
                               QStringLiteral("Internal: start one tool and report."),
                               QStringLiteral("TOOL"));
    QCommandLineOption since(QStringLiteral("since"), QStringLiteral("Internal."),
                             QStringLiteral("NS"));
    for (QCommandLineOption* internal : {&serve, &startup, &since}) {
        internal->setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(*internal);
    }
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "dravion-bench: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        // No application exists yet to give the program's name.
        std::printf("%s", qPrintable(parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                               QStringLiteral("dravion-bench"))));
        return 0;
    }

    try {
        if (parser.isSet(serve))
            return bench::serveMain(
                argc, argv, qsizetype(count(parser, serve.names().first(), 0, 100'000'000)));
        if (parser.isSet(startup))
            return bench::startupMain(
                argc, argv, parser.value(startup),
                count(parser, since.names().first(), 0, std::numeric_limits<qint64>::max()));

        Settings s;
        if (parser.isSet(QStringLiteral("quick"))) {
            s.records = 10'000;
            s.events = 2'000;
            s.pacedEvents = 1'000;
            s.startupRuns = 3;
            s.naiveSeconds = 30;
            s.quick = true;
        }
        if (parser.isSet(QStringLiteral("records")))
            s.records = count(parser, QStringLiteral("records"), 1, 100'000'000);
        if (parser.isSet(QStringLiteral("events")))
            s.events = int(count(parser, QStringLiteral("events"), 0, 100'000'000));
        if (parser.isSet(QStringLiteral("paced-events")))
            s.pacedEvents = int(count(parser, QStringLiteral("paced-events"), 0, 100'000'000));
        if (parser.isSet(QStringLiteral("rate")))
            s.pacedRate = int(count(parser, QStringLiteral("rate"), 1, 1'000'000));
        if (parser.isSet(QStringLiteral("tags")))
            s.tags = int(count(parser, QStringLiteral("tags"), 1, 1'000'000));
        if (parser.isSet(QStringLiteral("startup-runs")))
            s.startupRuns = int(count(parser, QStringLiteral("startup-runs"), 1, 1000));
        if (parser.isSet(QStringLiteral("naive-seconds")))
            s.naiveSeconds = double(count(parser, QStringLiteral("naive-seconds"), 1, 100'000));
        if (parser.isSet(QStringLiteral("only"))) {
            const QStringList parts = {QStringLiteral("event"),    QStringLiteral("limit"),
                                       QStringLiteral("naive"),    QStringLiteral("flash"),
                                       QStringLiteral("startup"),  QStringLiteral("cli"),
                                       QStringLiteral("simulator")};
            s.only = parser.value(QStringLiteral("only")).split(u',', Qt::SkipEmptyParts);
            for (const QString& part : std::as_const(s.only))
                if (!parts.contains(part))
                    throw UsageError{QStringLiteral("--only: no measurement '%1'").arg(part)};
        }
        return runBenchmark(argc, argv, s);
    } catch (const UsageError& error) {
        std::fprintf(stderr, "dravion-bench: %s\n", qPrintable(error.text));
        return 2;
    } catch (const bench::Broken& error) {
        std::fprintf(stderr, "dravion-bench: BROKEN: %s\n", qPrintable(error.text));
        return 1;
    }
}
