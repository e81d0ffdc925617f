// dravion-bench: the speed and memory figures of both tools, beside the true limit of the machine
// and two list-widget baselines, all from one run so that their ratios hold on a busy machine.
// The event tool is fed by a reader of ready-made records, the flash tool by the simulated
// reader. Prints one table; exits non-zero only when something broke (records lost, a timeout),
// not when a figure misses its target.
#include "bench/bench.h"
#include "bench/bridge.h"
#include "bench/cli.h"
#include "bench/feeder.h"
#include "bench/simulator.h"
#include "bench/support.h"

#include "gui/fonts.h"
#include "protocol/failure.h"
#include "quillet/quillet_u1.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QLocale>
#include <QSysInfo>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

using dravion::UsageError;

namespace {

// What one run measures and how much of it. The values here hold when no option is given;
// settings() replaces them, and Benchmark only reads them.
struct Settings
{
    qint64 records = 1'000'000; // the burst
    qint64 large = 10'000'000;  // the scaling, the memory and the trickle's list
    qint64 huge = 0;            // a third burst size when asked for (50,000,000)
    int trickleRate = 1'000;    // records per second
    double trickleSeconds = 5;  // each of the two trickles (processor time, then gaps)
    int events = 100'000;
    int pacedEvents = 20'000;
    int pacedRate = 10'000;
    // Each entry is measured separately and gets its own rows in the table.
    QList<int> tags = {1'000, 50'000};
    int startupRuns = 5;
    double classicSeconds = 120;
    bool quick = false;
    QStringList only; // empty: every measurement
};

// Reads a whole number option; both bounds are allowed. An option that was not given has an empty
// value, which is no number, so this also throws when an option that must accompany another is
// missing.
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
    // The locale is fixed, so the table looks the same on every machine: 1000000 becomes
    // "1,000,000", and 0.5 with two decimals "0.50".
    return QLocale(QLocale::English).toString(value, 'f', decimals);
}

QString machine()
{
    QString cpu;
    QFile cpuinfo(QStringLiteral("/proc/cpuinfo"));
    if (cpuinfo.open(QIODevice::ReadOnly)) {
        // The file repeats its block for each logical processor; the first name found is enough.
        for (const QByteArray& line : cpuinfo.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1).trimmed());
                break;
            }
        }
    }
    // Stays 0 when the file cannot be read. The amount is the second word of the first line, in
    // KiB: 16384000 is shown as 15.6 GiB.
    qint64 memoryKiB = 0;
    QFile meminfo(QStringLiteral("/proc/meminfo"));
    if (meminfo.open(QIODevice::ReadOnly))
        memoryKiB = meminfo.readLine().simplified().split(' ').value(1).toLongLong();
    return QStringLiteral("%1, %2 cores, %3 GiB, %4")
        .arg(cpu.isEmpty() ? QStringLiteral("unknown CPU") : cpu)
        .arg(std::thread::hardware_concurrency())
        .arg(number(double(memoryKiB) / 1024 / 1024, 1), QSysInfo::prettyProductName());
}

// Figure, value (the median where a measurement ran three times), the least of three, target,
// pass or MISS.
class Table
{
public:
    // For figures measured once: the column for the least of three stays blank.
    void add(const QString& figure, const QString& value, const QString& target = {},
             std::optional<bool> pass = {})
    {
        add(figure, value, QString(), target, pass);
    }
    // An empty `pass` leaves the verdict blank, which keeps a figure without a target apart from
    // one that missed it.
    void add(const QString& figure, const QString& value, const QString& least,
             const QString& target, std::optional<bool> pass)
    {
        rows_.append(
            {figure, value, least, target,
             pass ? (*pass ? QStringLiteral("pass") : QStringLiteral("MISS")) : QString()});
    }
    void print() const
    {
        // The heading is treated as a row, so that it takes part in the column widths. Each row
        // must hold five cells, as the loops below index them without asking.
        const QList<QStringList> all =
            QList<QStringList>{{QStringLiteral("figure"), QStringLiteral("value"),
                                QStringLiteral("min of 3"), QStringLiteral("target"), QString()}} +
            rows_;
        int widths[5] = {};
        for (const QStringList& row : all)
            for (int c = 0; c < 5; ++c)
                widths[c] = std::max(widths[c], int(row[c].size()));
        for (const QStringList& row : all) {
            // A negative width aligns to the left, so figures and targets start together while
            // values end together. The cells are filled in one after another, so a cell must not
            // contain a percent sign followed by a digit: a later arg() would take it for a place.
            const QString line = QStringLiteral("%1  %2  %3  %4  %5")
                                     .arg(row[0], -widths[0])
                                     .arg(row[1], widths[1])
                                     .arg(row[2], widths[2])
                                     .arg(row[3], -widths[3])
                                     .arg(row[4]);
            // Rows without a target or verdict end in padding, which is cut off here.
            std::printf("%s\n", qPrintable(line.trimmed()));
        }
    }

private:
    QList<QStringList> rows_;
};

void progress(const QString& text)
{
    // Goes to standard error, so that standard output carries the table alone and can be
    // redirected.
    std::fprintf(stderr, "dravion-bench: %s\n", qPrintable(text));
}

// The figures of one to three runs of a measurement: three when one run takes under a second.
struct Runs
{
    // The measuring callbacks append here, one value per run; repeatShort() clears the list after
    // a warm-up.
    QList<double> values;

    double median() const { return bench::median(values); }
    double min() const
    {
        // The check matters: on an empty list min_element() returns the end, which must not be
        // dereferenced.
        return values.isEmpty() ? 0 : *std::min_element(values.begin(), values.end());
    }
    double max() const
    {
        return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
    }
    // The median (of one run: its value), and the least of three runs.
    QString text(const QString& unit, int decimals = 0) const
    {
        return number(median(), decimals) + unit;
    }
    QString least(const QString& unit, int decimals = 0) const
    {
        // Blank for a single run, whose least value would merely repeat the median.
        return values.size() < 3 ? QString() : number(min(), decimals) + unit;
    }
};

// Runs `measure` (which gives the seconds it measured over) once. When that took under a second it
// was a warm-up: its values in `runs` are dropped and three runs follow. The first run of a part
// is slower than the later ones (its memory and code are cold), for the tools, the baselines and
// the limit alike.
void repeatShort(const std::function<double()>& measure, std::initializer_list<Runs*> runs)
{
    // The callback stores its own values; its return decides only whether to repeat. 1,000,000
    // records at 5,000,000 per second took 0.2 s, so three runs follow; at 500,000 per second they
    // took 2 s and the one run stands. A callback returning 0 for a rate of 0 counts as short.
    if (measure() >= 1.0)
        return;
    // `runs` has to name every list the callback appends to. One left out would keep its warm-up
    // value and show the median of four runs.
    for (Runs* r : runs)
        r->values.clear();
    for (int run = 0; run < 3; ++run)
        measure();
}

QString recordsPerSecond(const Runs& runs)
{
    return runs.text(QStringLiteral(" records/s"));
}
QString leastRecordsPerSecond(const Runs& runs)
{
    return runs.least(QStringLiteral(" records/s"));
}

// One run of the benchmark: each part a member, the table and what the parts share kept here.
class Benchmark
{
public:
    // The application object must exist by now, since the program's path is asked from it. That
    // path is handed on wherever a part needs this program as a child process.
    explicit Benchmark(const Settings& s)
        : s(s), program(QCoreApplication::applicationFilePath()),
          burstText(number(double(s.records))), largeText(number(double(s.large)))
    {
    }

    // Every chosen part, in the order of `parts`, then the table.
    int run();

    void limit();
    void event();
    void baselines();
    void large();
    void simulator();
    void flash();
    void hostile();
    void cli();
    void bridge();
    void startup();

private:
    // An empty selection means every part.
    bool chosen(const QString& part) const { return s.only.isEmpty() || s.only.contains(part); }
    bench::FeederProcess& feeder();
    // The event tool's totals over every burst, once its parts are done; the feeding reader ends.
    void eventTotals();
    void tally(const bench::EventToolFigures& f);

    // A reference: the settings have to outlive this object.
    const Settings& s;
    const QString program;
    const QString burstText;
    const QString largeText;
    Table table;
    // Empty until a part first asks for it through feeder(), and emptied again by eventTotals().
    std::optional<bench::FeederProcess> feeder_;
    qint64 lost = 0;
    qint64 wrong = 0;
    QString wrongDetail;
    // Figures that later parts set their own beside.
    Runs limitRate;
    // Filled by event() and read by baselines() and large(), which leave out their comparison rows
    // when it is empty.
    Runs burst;
    Runs burstNsPerRecord;
};

// One entry of the list that run() walks: the name used by --only, and the member that does the
// work.
struct Part
{
    QString name;
    void (Benchmark::*run)();
    bool eventTool; // fed by the feeding reader; counted in the event tool's totals
};

// The order matters. limit comes before event, and event before baselines and large, because the
// later ones compare with the earlier ones' figures. The fed parts stand together: a part of
// another kind between them would end the feeding process early and put the totals into the table
// twice.
const QList<Part> parts = {
    {QStringLiteral("limit"), &Benchmark::limit, false},
    {QStringLiteral("event"), &Benchmark::event, true},
    {QStringLiteral("baselines"), &Benchmark::baselines, true},
    {QStringLiteral("large"), &Benchmark::large, true},
    {QStringLiteral("simulator"), &Benchmark::simulator, false},
    {QStringLiteral("flash"), &Benchmark::flash, false},
    {QStringLiteral("hostile"), &Benchmark::hostile, false},
    {QStringLiteral("cli"), &Benchmark::cli, false},
    {QStringLiteral("bridge"), &Benchmark::bridge, false},
    {QStringLiteral("startup"), &Benchmark::startup, false},
};

// Both the help text and the check of --only use this, so a part added to the list is known to
// both.
QStringList partNames()
{
    QStringList names;
    for (const Part& part : parts)
        names << part.name;
    return names;
}

int Benchmark::run()
{
    bool fed = false;
    for (const Part& part : parts) {
        // Tested before the part's own selection, so the totals follow the fed parts directly even
        // when the next part is not chosen.
        if (fed && !part.eventTool) {
            eventTotals();
            fed = false;
        }
        if (!chosen(part.name))
            continue;
        (this->*part.run)();
        fed = fed || part.eventTool;
    }
    // For a list that ends with a fed part; otherwise the loop has already added the totals.
    if (fed)
        eventTotals();

    std::printf("dravion-bench on %s\n\n", qPrintable(machine()));
    // Printed before the check for lost records, so the figures can be read even when the run is
    // then reported as broken.
    table.print();
    if (lost > 0 || wrong > 0)
        bench::broken(QStringLiteral("the event tool lost %1 records and listed %2 lines out of "
                                     "place or wrong%3")
                          .arg(lost)
                          .arg(wrong)
                          .arg(wrongDetail.isEmpty()
                                   ? QString()
                                   : QStringLiteral(", the first: ") + wrongDetail));
    // A figure that missed its target does not change the exit code; the table alone shows it.
    return 0;
}

bench::FeederProcess& Benchmark::feeder()
{
    // The child starts at first use, so a selection without fed parts never starts it. Later calls
    // share the same process.
    if (!feeder_)
        feeder_.emplace(program);
    return *feeder_;
}

void Benchmark::tally(const bench::EventToolFigures& f)
{
    // Called inside the measuring callbacks, so the warm-up runs count as well, although
    // repeatShort() drops their rates.
    lost += f.lost;
    // Keeps the detail of the first wrong burst; later ones add to the count only.
    if (f.wrong > 0 && wrongDetail.isEmpty())
        wrongDetail = f.wrongDetail;
    wrong += f.wrong;
}

void Benchmark::eventTotals()
{
    // The list widget baselines are not tallied. If they were the only fed part, a row of zeros
    // would claim a check that did not take place.
    if (chosen(QStringLiteral("event")) || chosen(QStringLiteral("large"))) {
        table.add(QStringLiteral("event tool: records lost, every burst"), number(double(lost)),
                  QStringLiteral("0"), lost == 0);
        table.add(QStringLiteral("event tool: lines out of place or wrong, every burst"),
                  number(double(wrong)), QStringLiteral("0"), wrong == 0);
    }
    // Closes the child's input and waits for it to end, so that it no longer competes with the
    // parts that follow.
    feeder_.reset();
}

// The true limit, and beside it the least a listing tool must add: keeping every record.
void Benchmark::limit()
{
    progress(QStringLiteral("true limit, %1 records").arg(s.records));
    repeatShort(
        [&] {
            // Turned back into seconds for repeatShort(): 1,000,000 records at 20,000,000 per
            // second are 0.05 s, which leads to three more runs.
            limitRate.values << bench::measureTrueLimit(s.records);
            return double(s.records) / limitRate.values.last();
        },
        {&limitRate});
    table.add(QStringLiteral("limit: %1 ready-made records over 127.0.0.1, read and framed "
                             "(no Qt, no window)")
                  .arg(burstText),
              recordsPerSecond(limitRate), leastRecordsPerSecond(limitRate), QString(),
              std::nullopt);

    progress(QStringLiteral("true limit keeping every record, %1 records").arg(s.records));
    // Local, as no later part compares with it; the share of the limit is taken from `limitRate`,
    // the run that keeps nothing.
    Runs kept;
    repeatShort(
        [&] {
            kept.values << bench::measureTrueLimit(s.records, bench::Keeping::EveryRecord);
            return double(s.records) / kept.values.last();
        },
        {&kept});
    table.add(QStringLiteral("limit: the same, each record also copied into fresh memory it "
                             "keeps (2 MiB blocks)"),
              recordsPerSecond(kept), leastRecordsPerSecond(kept), QString(), std::nullopt);
}

// The burst, in warm windows and in a fresh process, its share of the limit and its gaps.
void Benchmark::event()
{
    progress(QStringLiteral("event tool, %1 records").arg(s.records));
    Runs burstToListed;
    repeatShort(
        [&] {
            // A new window for each run, so every burst starts from an empty list rather than on
            // top of the last one.
            const auto window = bench::eventToolWindow(feeder().port());
            const bench::EventToolFigures f =
                bench::measureEventBurst(*window, feeder(), 0, s.records, false);
            tally(f);
            burst.values << f.rate;
            burstToListed.values << f.rateToLastListed;
            // A rate of 0 is stored as 0, not as the infinity the division would give.
            burstNsPerRecord.values << (f.rate > 0 ? 1e9 / f.rate : 0);
            return f.rate > 0 ? double(s.records) / f.rate : 0;
        },
        {&burst, &burstToListed, &burstNsPerRecord});
    double burstGapMs = 0;
    {
        // A separate run for the gap, with the last argument true; its rate is not used, while its
        // lost and wrong records still count. The block closes the window before the fresh
        // processes start.
        const auto window = bench::eventToolWindow(feeder().port());
        const bench::EventToolFigures f =
            bench::measureEventBurst(*window, feeder(), 0, s.records, true);
        tally(f);
        burstGapMs = f.maxGapMs;
    }
    progress(QStringLiteral("event tool, %1 records, first burst of a fresh process, 3 times")
                 .arg(s.records));
    Runs first;
    // Always three runs and no warm-up: the cold start that repeatShort() throws away is the very
    // thing measured here.
    for (const bench::EventToolFigures& f : bench::measureFirstBursts(program, s.records, 3)) {
        tally(f);
        first.values << f.rate;
    }

    table.add(QStringLiteral("event tool: \"get buffer\" of %1 records, click to the frame "
                             "after the last")
                  .arg(burstText),
              recordsPerSecond(burst), leastRecordsPerSecond(burst), QString(), std::nullopt);
    table.add(QStringLiteral("event tool: the same, first \"get buffer\" of a fresh process"),
              recordsPerSecond(first), leastRecordsPerSecond(first), QString(), std::nullopt);
    table.add(QStringLiteral("event tool: the same, click to the last record listed"),
              recordsPerSecond(burstToListed), leastRecordsPerSecond(burstToListed), QString(),
              std::nullopt);
    // Without the limit part there is nothing to compare with, and the row is left out. A burst of
    // 4,000,000 records per second against a limit of 20,000,000 is a share of 20.0 % and passes.
    if (!limitRate.values.isEmpty()) {
        const double share = 100 * burst.median() / limitRate.median();
        table.add(QStringLiteral("event tool: share of the limit"),
                  number(share, 1) + QStringLiteral(" %"), QStringLiteral(">= 15 %"), share >= 15);
    }
    table.add(
        QStringLiteral("event tool: longest event-loop gap during the %1 burst").arg(burstText),
        number(burstGapMs, 1) + QStringLiteral(" ms"), QStringLiteral("<= 50 ms"),
        burstGapMs <= 50);
}

// The same answer in two list widgets: the one a Qt programmer writes first, and the plain port.
void Benchmark::baselines()
{
    progress(QStringLiteral("fair baseline, %1 records").arg(s.records));
    Runs fair;
    repeatShort(
        [&] {
            const bench::ListWidgetFigures f =
                bench::measureListWidget(feeder(), s.records, bench::ListWidgetKind::Batched, 600);
            fair.values << f.rate;
            // Uses the number listed, not the number asked for, since the widget may not have got
            // through them all.
            return f.rate > 0 ? double(f.listed) / f.rate : 0;
        },
        {&fair});
    table.add(QStringLiteral("fair baseline: list widget, uniform item sizes, addItems once "
                             "per read"),
              recordsPerSecond(fair), leastRecordsPerSecond(fair), QString(), std::nullopt);
    // Needs the figures of event(); the inner test avoids a division by zero when the baseline
    // listed nothing.
    if (!burst.values.isEmpty()) {
        const double ratio = fair.median() > 0 ? burst.median() / fair.median() : 0;
        table.add(QStringLiteral("event tool / fair baseline"),
                  number(ratio, 1) + QStringLiteral(" x"), QStringLiteral(">= 10 x"), ratio >= 10);
    }
    progress(QStringLiteral("classic baseline (at most %1 s)").arg(s.classicSeconds));
    // Run once and without a warm-up: this one can use up its whole time budget, which repeating
    // would multiply.
    const bench::ListWidgetFigures classic = bench::measureListWidget(
        feeder(), s.records, bench::ListWidgetKind::ItemByItem, s.classicSeconds);
    // If the time ran out, the label says how many records were listed. The rate still serves for
    // the comparison below.
    table.add(classic.complete
                  ? QStringLiteral("classic baseline: one list widget item per record")
                  : QStringLiteral("classic baseline: one list widget item per record (%1 "
                                   "of %2 in %3 s)")
                        .arg(number(double(classic.listed)), burstText, number(s.classicSeconds)),
              number(classic.rate) + QStringLiteral(" records/s"));
    if (!burst.values.isEmpty() && classic.rate > 0)
        table.add(QStringLiteral("event tool / classic baseline"),
                  number(burst.median() / classic.rate, 1) + QStringLiteral(" x"));
}

// The large burst, its memory, the trickle into the list it leaves, and the huge burst if asked.
void Benchmark::large()
{
    progress(QStringLiteral("event tool, %1 records").arg(s.large));
    // Each run in a window of its own; the last one's lines stay listed for the trickles.
    std::unique_ptr<quillet::TForm1> window;
    Runs largeNsPerRecord;
    Runs largeResidentPerRecord;
    Runs largeHeapPerRecord;
    repeatShort(
        [&] {
            // The old window goes before the new one is made. Plain assignment would build the new
            // one first, and for a while both lists would be in memory, which would blur the
            // memory figures.
            window.reset();
            window = bench::eventToolWindow(feeder().port());
            const bench::EventToolFigures large =
                bench::measureEventBurst(*window, feeder(), 0, s.large, false);
            tally(large);
            // Nanoseconds per record, the inverse of the rate: 5,000,000 records per second are
            // 200 ns.
            largeNsPerRecord.values << (large.rate > 0 ? 1e9 / large.rate : 0);
            largeResidentPerRecord.values << large.residentPerRecord;
            largeHeapPerRecord.values << large.heapPerRecord;
            return large.rate > 0 ? double(s.large) / large.rate : 0;
        },
        {&largeNsPerRecord, &largeResidentPerRecord, &largeHeapPerRecord});
    // Repeats the small burst's time next to the large one's, so that both terms of the ratio
    // below are in the table.
    if (!burstNsPerRecord.values.isEmpty())
        table.add(QStringLiteral("event tool: time per record, %1 burst").arg(burstText),
                  burstNsPerRecord.text(QStringLiteral(" ns"), 1),
                  burstNsPerRecord.least(QStringLiteral(" ns"), 1), QString(), std::nullopt);
    table.add(QStringLiteral("event tool: time per record, %1 burst").arg(largeText),
              largeNsPerRecord.text(QStringLiteral(" ns"), 1),
              largeNsPerRecord.least(QStringLiteral(" ns"), 1), QString(), std::nullopt);
    if (!burstNsPerRecord.values.isEmpty()) {
        // Near 1 when the time per record does not grow with the list. With 200 ns in the small
        // burst, 250 ns in the large one gives 1.25 and just passes.
        const double ratio = largeNsPerRecord.median() / burstNsPerRecord.median();
        table.add(QStringLiteral("event tool: time per record, %1 / %2").arg(largeText, burstText),
                  number(ratio, 2), QStringLiteral("<= 1.25"), ratio <= 1.25);
    }
    // Memory: the most any run took.
    table.add(QStringLiteral("event tool: memory per listed record at %1 (resident set, most)")
                  .arg(largeText),
              number(largeResidentPerRecord.max(), 1) + QStringLiteral(" bytes"),
              QStringLiteral("<= 30 bytes"), largeResidentPerRecord.max() <= 30);
    table.add(QStringLiteral("event tool: heap in use per listed record at %1 (most; the rows' "
                             "blocks are mapped apart)")
                  .arg(largeText),
              number(largeHeapPerRecord.max(), 1) + QStringLiteral(" bytes"));

    // With the default settings 1,000 per second for 5 seconds, so 5,000 records in each of the
    // two trickles.
    const auto trickleCount = qint64(s.trickleRate * s.trickleSeconds);
    progress(QStringLiteral("trickle, %1 records at %2 per second, twice")
                 .arg(trickleCount)
                 .arg(s.trickleRate));
    // The first index continues where the list ends, so the lines stay in sequence: by default
    // this trickle brings records 10,000,000 to 10,004,999 and the next one starts at 10,005,000.
    // The processor time is read from this run, the gaps from the other.
    const bench::TrickleFigures cpu =
        bench::measureTrickle(*window, feeder(), s.large, trickleCount, s.trickleRate, false);
    const bench::TrickleFigures gaps = bench::measureTrickle(
        *window, feeder(), s.large + trickleCount, trickleCount, s.trickleRate, true);
    const QString trickle =
        QStringLiteral("%1 records/s with %2 lines listed").arg(number(s.trickleRate), largeText);
    table.add(QStringLiteral("event tool: longest event-loop gap, ") + trickle,
              number(gaps.maxGapMs, 1) + QStringLiteral(" ms"), QStringLiteral("<= 16 ms"),
              gaps.maxGapMs <= 16);
    table.add(QStringLiteral("event tool: processor time, ") + trickle,
              number(cpu.cpuPercent, 1) + QStringLiteral(" % of a core"), QStringLiteral("<= 10 %"),
              cpu.cpuPercent <= 10);
    const bench::CopyFigures copied = bench::measureCopy(*window);
    // Both trickles have been added to the list by now: 10,000,000 + 2 * 5,000 = 10,010,000 lines
    // by default.
    const QString copiedLines = number(double(s.large + 2 * trickleCount));
    table.add(QStringLiteral("event tool: Ctrl+A and Copy over %1 lines").arg(copiedLines),
              number(copied.copyMs, 1) + QStringLiteral(" ms"));
    table.add(QStringLiteral("event tool: their text made when pasted (%1 MB)")
                  .arg(number(double(copied.bytes) / 1e6, 0)),
              number(copied.pasteMs, 1) + QStringLiteral(" ms"));
    // Gives the large list back before the huge burst, which would otherwise be measured with both
    // in memory.
    window.reset();

    if (s.huge == 0)
        return;
    progress(QStringLiteral("event tool, %1 records").arg(s.huge));
    window = bench::eventToolWindow(feeder().port());
    // A single run with no repeat and no target, though its lost and wrong records still enter the
    // totals.
    const bench::EventToolFigures huge =
        bench::measureEventBurst(*window, feeder(), 0, s.huge, false);
    tally(huge);
    window.reset();
    const double nsHuge = huge.rate > 0 ? 1e9 / huge.rate : 0;
    table.add(QStringLiteral("event tool: time per record, %1 burst").arg(number(double(s.huge))),
              number(nsHuge, 1) + QStringLiteral(" ns"));
    // Compares with the small burst, not the large one, and needs event() to have run.
    if (!burstNsPerRecord.values.isEmpty())
        table.add(QStringLiteral("event tool: time per record, %1 / %2")
                      .arg(number(double(s.huge)), burstText),
                  number(nsHuge / burstNsPerRecord.median(), 2));
    table.add(QStringLiteral("event tool: memory per listed record at %1 (resident set)")
                  .arg(number(double(s.huge))),
              number(huge.residentPerRecord, 1) + QStringLiteral(" bytes"));
}

void Benchmark::simulator()
{
    progress(QStringLiteral("the simulated reader's own answer, %1 records").arg(s.records));
    // Lives to the end of the function, so the process is there for as long as the measurement
    // below needs it. The feeding process has no share in this figure.
    const bench::SimulatorProcess reader(program, s.records);
    table.add(QStringLiteral("simulated reader: its own \"get buffer\" answer of %1, built "
                             "record by record, framed")
                  .arg(burstText),
              number(bench::measureSimulatorAnswer(reader.port(), s.records)) +
                  QStringLiteral(" records/s"));
}

void Benchmark::flash()
{
    for (const int tags : s.tags) {
        progress(QStringLiteral("flash tool, %1 tags, %2 events, %3 at %4 per second")
                     .arg(tags)
                     .arg(s.events)
                     .arg(s.pacedEvents)
                     .arg(s.pacedRate));
        Runs rate;
        Runs p50;
        Runs p99;
        Runs max;
        // The time returned covers the unpaced events alone: 100,000 at 400,000 per second are
        // 0.25 s and bring three more runs, however long the paced events took. Each of those runs
        // repeats both phases.
        repeatShort(
            [&] {
                const bench::FlashToolFigures f =
                    bench::measureFlashTool(tags, s.events, s.pacedEvents, s.pacedRate);
                rate.values << f.rate;
                p50.values << f.p50Ms;
                p99.values << f.p99Ms;
                max.values << f.maxMs;
                return f.rate > 0 ? double(s.events) / f.rate : 0;
            },
            {&rate, &p50, &p99, &max});
        const QString field = QStringLiteral("flash tool, %1 tags: ").arg(number(tags));
        table.add(field + QStringLiteral("%1 enter and leave events").arg(number(s.events)),
                  rate.text(QStringLiteral(" events/s")), rate.least(QStringLiteral(" events/s")),
                  QStringLiteral(">= 100,000 events/s"), rate.median() >= 1e5);
        // arg() applies to the second literal and fills its first place; the second place stays
        // open for p50, p99 and max below.
        const QString paced =
            field + QStringLiteral("latency at %1 events/s, %2").arg(number(s.pacedRate));
        table.add(paced.arg(u"p50"), p50.text(QStringLiteral(" ms"), 2),
                  p50.least(QStringLiteral(" ms"), 2), QString(), std::nullopt);
        table.add(paced.arg(u"p99"), p99.text(QStringLiteral(" ms"), 2),
                  p99.least(QStringLiteral(" ms"), 2), QStringLiteral("<= 5 ms"),
                  p99.median() <= 5);
        // Shown without a target, as a single late event decides it.
        table.add(paced.arg(u"max"), max.text(QStringLiteral(" ms"), 2),
                  max.least(QStringLiteral(" ms"), 2), QString(), std::nullopt);
    }
}

void Benchmark::hostile()
{
    progress(QStringLiteral("simulated reader under hostile clients, replay"));
    const bench::SimulatorFigures simulator = bench::measureSimulator(s.records, s.quick);
    for (const bench::AttackFigures& a : std::as_const(simulator.attacks)) {
        const QString name = QStringLiteral("simulator under %1: ").arg(a.attack);
        // The figure is in MiB but the target in decimal megabytes: 95 MiB are 99,614,720 bytes
        // and pass, 96 MiB are 100,663,296 and miss.
        table.add(name + QStringLiteral("resident memory, most"),
                  number(a.residentMostMiB, 1) + QStringLiteral(" MiB"), QStringLiteral("< 100 MB"),
                  a.residentMostMiB * 1024 * 1024 < 100e6);
        table.add(name + QStringLiteral("resident memory, after"),
                  number(a.residentAfterMiB, 1) + QStringLiteral(" MiB"));
        // A negative wait means that no answer came. The verdict tests for it explicitly, because
        // a negative number would otherwise pass as less than 100.
        table.add(name + QStringLiteral("another client's longest wait"),
                  a.worstAnswerMs < 0 ? QStringLiteral("never")
                                      : number(a.worstAnswerMs, 1) + QStringLiteral(" ms"),
                  QStringLiteral("< 100 ms"), a.worstAnswerMs >= 0 && a.worstAnswerMs < 100);
        table.add(name + QStringLiteral("log lines"), number(double(a.logLines)));
        if (a.attackSeconds > 0)
            table.add(name + QStringLiteral("taken in"),
                      number(a.attackSeconds, 2) + QStringLiteral(" s"));
        // A negative value marks an attack without a processor figure, which then gets neither
        // this row nor the next.
        if (a.cpuPercent >= 0)
            table.add(name + QStringLiteral("CPU"), number(a.cpuPercent, 1) + QStringLiteral(" %"),
                      QStringLiteral("< 5 %"), a.cpuPercent < 5);
        if (a.cpuPercent >= 0)
            table.add(name + QStringLiteral("descriptors free to a new client answered"),
                      a.resumeMs < 0 ? QStringLiteral("never")
                                     : number(a.resumeMs, 1) + QStringLiteral(" ms"));
    }
    table.add(QStringLiteral("simulator: \"get buffer\" of %1 records to a client (median of %2)")
                  .arg(burstText)
                  .arg(bench::replayRuns),
              number(simulator.getBufferRate) + QStringLiteral(" records/s"));
    table.add(QStringLiteral("simulator: a capture of them replayed as fast as it is taken "
                             "(median of %1)")
                  .arg(bench::replayRuns),
              number(simulator.replayRate) + QStringLiteral(" records/s"));
    // As fast: not slower beyond what chance gives two equal senders.
    table.add(QStringLiteral("simulator: replay / \"get buffer\", runs side by side (median, "
                             "95 % interval)"),
              QStringLiteral("%1 (%2 to %3)")
                  .arg(number(simulator.ratioMedian, 3), number(simulator.ratioLow, 3),
                       number(simulator.ratioHigh, 3)),
              QStringLiteral(">= 1 within the interval"), simulator.ratioHigh >= 1);
    // Rows that arrive ready-made; an empty target leaves the verdict blank, whatever `pass` says.
    for (const bench::SimulatorFigures::Row& row : std::as_const(simulator.rows)) {
        if (row.target.isEmpty())
            table.add(row.figure, row.value);
        else
            table.add(row.figure, row.value, row.target, row.pass);
    }
}

void Benchmark::cli()
{
    progress(QStringLiteral("dravion, %1 and %2 records").arg(s.records).arg(5 * s.records));
    // The rows bring their own target and verdict, so nothing is judged here.
    for (const bench::CliRow& row : bench::measureCli(program, s.records))
        table.add(row.figure, row.value, row.target, row.pass);
}

void Benchmark::bridge()
{
    progress(QStringLiteral("dravion bridge and its baseline, with Debian's broker"));
    // Given the command line program's path from the build, not this program's own as in cli().
    for (const bench::CliRow& row : bench::measureBridge(DRAVION_CLI_PROGRAM, s.quick))
        table.add(row.figure, row.value, row.target, row.pass);
}

void Benchmark::startup()
{
    progress(QStringLiteral("start-up, %1 runs each").arg(s.startupRuns));
    // Both tools are started through this same program, with the tool's name saying which one;
    // each gets its own row and verdict.
    for (const QString& tool : {QStringLiteral("pelorin"), QStringLiteral("quillet")}) {
        const double ms = bench::measureStartupMs(program, tool, s.startupRuns);
        table.add(QStringLiteral("%1: process start to window shown (median of %2)")
                      .arg(tool)
                      .arg(s.startupRuns),
                  number(ms, 1) + QStringLiteral(" ms"), QStringLiteral("<= 200 ms"), ms <= 200);
    }
}

// The options a user gives; the internal ones run this program as one of its own children.
struct Options
{
    QCommandLineOption serve{QStringLiteral("serve"), QStringLiteral("Internal: the reader."),
                             QStringLiteral("RECORDS")};
    QCommandLineOption startup{QStringLiteral("startup"),
                               QStringLiteral("Internal: start one tool and report."),
                               QStringLiteral("TOOL")};
    // Goes with --startup: child() reads it as a whole number and throws a usage error when it is
    // missing.
    QCommandLineOption since{QStringLiteral("since"), QStringLiteral("Internal."),
                             QStringLiteral("NS")};
    QCommandLineOption feed{QStringLiteral("feed"),
                            QStringLiteral("Internal: the reader of ready-made records.")};
    QCommandLineOption firstBurst{QStringLiteral("first-burst"),
                                  QStringLiteral("Internal: one burst in a fresh event tool."),
                                  QStringLiteral("RECORDS")};

    // Adds all options to the parser. The internal ones are members because child() later asks the
    // parser about these same objects.
    explicit Options(QCommandLineParser& parser);
};

Options::Options(QCommandLineParser& parser)
{
    parser.setApplicationDescription(QStringLiteral(
        "Measures both tools beside the true limit and two baselines, and prints one "
        "table."));
    parser.addHelpOption();
    // Without a value name the option is a plain switch; with one it expects a value.
    const auto option = [&](const QString& name, const QString& text, const QString& value = {}) {
        parser.addOption(value.isEmpty() ? QCommandLineOption(name, text)
                                         : QCommandLineOption(name, text, value));
    };
    option(QStringLiteral("records"), QStringLiteral("Records of the burst (1,000,000)."),
           QStringLiteral("N"));
    option(QStringLiteral("large"),
           QStringLiteral("Records of the large burst, which the trickle then joins "
                          "(10,000,000)."),
           QStringLiteral("N"));
    option(QStringLiteral("huge"),
           QStringLiteral("Also a burst of 50,000,000 records (about 1.3 GB in the tool and in "
                          "the reader)."));
    option(QStringLiteral("trickle-seconds"),
           QStringLiteral("Length of each of the two trickles at 1,000 records/s (5)."),
           QStringLiteral("S"));
    option(QStringLiteral("events"),
           QStringLiteral("Events for the flash tool, sent at once (100,000)."),
           QStringLiteral("N"));
    option(QStringLiteral("paced-events"),
           QStringLiteral("Events for the latency, paced (20,000)."), QStringLiteral("N"));
    option(QStringLiteral("rate"),
           QStringLiteral("Events per second of the paced events (10,000)."), QStringLiteral("N"));
    option(QStringLiteral("tags"),
           QStringLiteral("Tags in the field for the flash tool, comma-separated (1000,50000)."),
           QStringLiteral("LIST"));
    option(QStringLiteral("startup-runs"), QStringLiteral("Starts of each tool (5)."),
           QStringLiteral("N"));
    option(QStringLiteral("classic-seconds"),
           QStringLiteral("Time budget of the classic baseline (120); its rate is over what it "
                          "listed."),
           QStringLiteral("S"));
    option(QStringLiteral("only"),
           QStringLiteral("Only these measurements, comma-separated: ") +
               partNames().join(QStringLiteral(", ")) + u'.',
           QStringLiteral("LIST"));
    option(QStringLiteral("quick"),
           QStringLiteral("Small counts, to check that everything runs (10,000 and 100,000 "
                          "records, 2,000 events)."));
    for (QCommandLineOption* internal : {&serve, &startup, &since, &feed, &firstBurst}) {
        // Set before addOption(), since the parser stores a copy and would not see a later change.
        // Hidden options are still parsed.
        internal->setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(*internal);
    }
}

Settings settings(const QCommandLineParser& parser)
{
    Settings s;
    // Comes first so that single options override it: --quick with --records 50000 runs 50,000
    // records and keeps the other small counts.
    if (parser.isSet(QStringLiteral("quick"))) {
        s.quick = true;
        s.records = 10'000;
        s.large = 100'000;
        s.trickleSeconds = 0.3;
        s.events = 2'000;
        s.pacedEvents = 1'000;
        s.tags = {1'000, 5'000};
        s.startupRuns = 3;
        s.classicSeconds = 10;
    }
    if (parser.isSet(QStringLiteral("records")))
        s.records = count(parser, QStringLiteral("records"), 1, 100'000'000);
    if (parser.isSet(QStringLiteral("large")))
        s.large = count(parser, QStringLiteral("large"), 1, 100'000'000);
    if (parser.isSet(QStringLiteral("huge")))
        s.huge = 50'000'000;
    // Whole seconds from 1 upwards; the 0.3 of the quick run cannot be given by hand.
    if (parser.isSet(QStringLiteral("trickle-seconds")))
        s.trickleSeconds = double(count(parser, QStringLiteral("trickle-seconds"), 1, 3600));
    if (parser.isSet(QStringLiteral("events")))
        s.events = int(count(parser, QStringLiteral("events"), 1, 100'000'000));
    // 0 is allowed and leaves out the paced phase; the latency figures are then 0.
    if (parser.isSet(QStringLiteral("paced-events")))
        s.pacedEvents = int(count(parser, QStringLiteral("paced-events"), 0, 100'000'000));
    if (parser.isSet(QStringLiteral("rate")))
        s.pacedRate = int(count(parser, QStringLiteral("rate"), 1, 1'000'000));
    if (parser.isSet(QStringLiteral("tags"))) {
        // The given list replaces the default one and is not added to it. Empty entries are
        // skipped, so "1000,,50000" gives two sizes.
        s.tags.clear();
        for (const QString& text :
             parser.value(QStringLiteral("tags")).split(u',', Qt::SkipEmptyParts)) {
            bool ok = false;
            const int tags = text.toInt(&ok);
            if (!ok || tags < 1 || tags > 1'000'000)
                throw UsageError{
                    QStringLiteral("--tags: '%1' is not a number from 1 to 1000000").arg(text)};
            s.tags << tags;
        }
    }
    if (parser.isSet(QStringLiteral("startup-runs")))
        s.startupRuns = int(count(parser, QStringLiteral("startup-runs"), 1, 1000));
    if (parser.isSet(QStringLiteral("classic-seconds")))
        s.classicSeconds = double(count(parser, QStringLiteral("classic-seconds"), 1, 100'000));
    if (parser.isSet(QStringLiteral("only"))) {
        // The order given here has no effect, as run() follows the list of parts. A value of
        // nothing but commas leaves the selection empty, which means every part.
        s.only = parser.value(QStringLiteral("only")).split(u',', Qt::SkipEmptyParts);
        const QStringList names = partNames();
        // An unknown name is refused before anything is measured; chosen() would otherwise pass
        // over it without a word.
        for (const QString& part : std::as_const(s.only))
            if (!names.contains(part))
                throw UsageError{QStringLiteral("--only: no measurement '%1'").arg(part)};
    }
    return s;
}

// This program as one of its own children, when an internal option says so.
std::optional<int> child(int argc, char* argv[], const QCommandLineParser& parser, const Options& o)
{
    if (parser.isSet(o.serve))
        return bench::serveMain(argc, argv,
                                qsizetype(count(parser, o.serve.names().first(), 0, 100'000'000)));
    // Takes no arguments and makes no application object: the feeding process works with plain
    // sockets and pipes.
    if (parser.isSet(o.feed))
        return bench::feedMain();
    if (parser.isSet(o.firstBurst))
        return bench::firstBurstMain(argc, argv,
                                     count(parser, o.firstBurst.names().first(), 1, 100'000'000));
    // Both options are needed: the tool's name and the number from --since, which may be as large
    // as 64 bits allow.
    if (parser.isSet(o.startup))
        return bench::startupMain(
            argc, argv, parser.value(o.startup),
            count(parser, o.since.names().first(), 0, std::numeric_limits<qint64>::max()));
    // No internal option was given, so main() goes on to the benchmark itself.
    return std::nullopt;
}

int runBenchmark(int argc, char* argv[], const Settings& s)
{
    // Has to stand before the Benchmark, which asks it for the program's path. The Benchmark is a
    // temporary, so it and any feeding process it still holds are gone before the application is.
    QApplication app(argc, argv);
    // The windows look as in their own programs.
    dravion::gui::useClassicLook();
    return Benchmark(s).run();
}

} // namespace

int main(int argc, char* argv[])
{
    // Must be set before an application object is made, here or in a child's own main, as Qt picks
    // the platform then. Child processes inherit it, and a value set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // The arguments are gathered by hand because no application object exists yet. parse() expects
    // the program's name first, so the loop starts at 0.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    const Options options(parser);
    // Unlike process(), parse() returns on an error and leaves the message and the exit code to
    // this function: 2 stands for wrong usage.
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
        // Looked at before settings() and the application, so that a child does its one task and
        // never starts a benchmark of its own.
        if (const std::optional<int> exitCode = child(argc, argv, parser, options))
            return *exitCode;
        return runBenchmark(argc, argv, settings(parser));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "dravion-bench: %s\n", qPrintable(error.text));
        return 2;
    } catch (const bench::Broken& error) {
        // Exit code 1 tells a measurement that broke from a mistake on the command line, which
        // gives 2.
        std::fprintf(stderr, "dravion-bench: BROKEN: %s\n", qPrintable(error.text));
        return 1;
    }
}
