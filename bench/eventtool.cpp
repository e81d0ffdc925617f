/*
 * Measures how fast event records from the reader process get through: framed and counted on a
 * bare socket, listed by the event tool's window in one burst or as a trickle, or put into a plain
 * QListWidget. Functions taking a window expect one already connected, as eventToolWindow returns
 * it, and find its lists and button by object name. Rows already listed stay, so results are
 * differences against the counts at the start. For a burst in a fresh process, measureFirstBursts
 * starts the program again, firstBurstMain runs there, and the figures come back as text on its
 * standard output.
 */
#include "bench/bench.h"
#include "bench/feeder.h"
#include "bench/support.h"

#include "gui/fonts.h"
#include "protocol/eventline.h"
#include "protocol/framer.h"
#include "protocol/records.h"
#include "quillet/quillet_u1.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QHostAddress>
#include <QListWidget>
#include <QMimeData>
#include <QProcess>
#include <QPushButton>
#include <QTcpSocket>

#include <algorithm>
#include <cstdio>

namespace bench {

using namespace dravion;

namespace {

// Long enough for the slowest listing worth measuring; a client that lists nothing new for
// `stallMs` has stopped.
qint64 timeoutMs(qint64 records)
{
    // One minute plus a tenth of a millisecond per record: 1,000,000 records get 160,000 ms.
    return 60'000 + records / 10;
}
// In milliseconds, while nowNs() counts nanoseconds, hence the factor of 1'000'000 where the two
// are compared.
constexpr qint64 stallMs = 15'000;

// connectToHost only begins connecting, so the wait belongs here: callers start their clock after
// this returns and the connection's own time stays out of the rates.
void connectSocket(QTcpSocket& socket, quint16 port)
{
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10'000,
              QStringLiteral("the connection to the reader"));
}

// 500,000 records in 2,000,000,000 ns give 250,000 per second. A span that is empty or runs
// backwards gives 0 instead of a division by zero.
double perSecond(qint64 count, qint64 fromNs, qint64 toNs)
{
    return toNs > fromNs ? double(count) * 1e9 / double(toNs - fromNs) : 0;
}

// Rows checked against what was sent: all of them up to a million, beyond that every 1009th
// and the last thousand (a line out of place shows in its neighbours' fields too).
bool checkedRow(qint64 row, qint64 count)
{
    // With 2,000,000 rows, row 2018 (twice 1009) is checked, row 2019 is not, and from row
    // 1,999,000 on each one is.
    return count <= 1'000'000 || row % 1009 == 0 || row >= count - 1000;
}

} // namespace

// Gives records per second for framing alone: frames are counted, and neither decoded nor shown.
// The clock runs from just before the request is written to the end of the read that completes the
// count.
double measureSimulatorAnswer(quint16 port, qint64 records)
{
    Framer framer;
    qint64 counted = 0;
    bool screenedOut = false;
    qint64 finished = 0;
    // Declared after the variables its handler refers to, so it is destroyed before them.
    QTcpSocket socket;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        framer.append(socket.readAll());
        // One read can bring many records or end inside one, so frames are taken until none is
        // left, and the framer lives outside the handler to last from read to read.
        while (const std::optional<Framer::Frame> frame = framer.next()) {
            if (frame->kind != Framer::Kind::Record) {
                screenedOut = true;
                return;
            }
            ++counted;
        }
        // Taken after the read's frames are drained, and once: a later read finds it set and
        // cannot move the end of the measurement.
        if (counted >= records && finished == 0)
            finished = nowNs();
    });
    connectSocket(socket, port);

    const qint64 started = nowNs();
    socket.write(BufferCommand::make(CMD_GET_BUFFER).bytes());
    qint64 lastCount = 0;
    qint64 lastChange = started;
    waitUntil(
        [&] {
            // Progress is noted when the condition is evaluated, not when bytes arrive; that is
            // exact enough for a limit of 15 seconds.
            if (counted != lastCount) {
                lastCount = counted;
                lastChange = nowNs();
            }
            return counted >= records || screenedOut ||
                   socket.state() != QAbstractSocket::ConnectedState ||
                   nowNs() - lastChange > stallMs * 1'000'000;
        },
        timeoutMs(records), QStringLiteral("the framing client's records"));
    // The wait also ends on a stall, a lost connection or a foreign frame, so the count is tested
    // here. Too many records fail as well: 1001 of 1000 is no valid run.
    if (screenedOut || counted != records)
        broken(QStringLiteral("the framing client got %1 of %2 records").arg(counted).arg(records));
    return perSecond(records, started, finished);
}

// Has the reader prepare `count` records numbered from `first`, clicks the button that fetches
// them and waits until the two lists together have grown by that many rows, then for a frame after
// the last insertion. Losses and wrong rows are reported in the figures; maxGapMs is set only with
// `watchGaps`.
EventToolFigures measureEventBurst(quillet::TForm1& window, FeederProcess& feeder, qint64 first,
                                   qint64 count, bool watchGaps)
{
    EventToolFigures figures;
    QAbstractItemModel* upper = control<QAbstractItemView>(&window, "listtag")->model();
    QAbstractItemModel* lower = control<QAbstractItemView>(&window, "inpRecElse")->model();
    const qint64 rowsBefore = upper->rowCount();
    const qint64 lowerBefore = lower->rowCount();
    feeder.prepareAnswer(first, count);

    BoxWatch boxes;
    qint64 lastListed = 0;
    // Owns both connections: the models outlive this call, while the handler writes to a local
    // variable, so the connections must end with the function.
    QObject context;
    const auto listed = [&] { lastListed = nowNs(); };
    QObject::connect(upper, &QAbstractItemModel::rowsInserted, &context, listed);
    QObject::connect(lower, &QAbstractItemModel::rowsInserted, &context, listed);
    FrameAfter frame(&window);
    LoopGaps gaps;

    // Events still pending are handled now, so that their work is not charged to the burst.
    QCoreApplication::processEvents();
    // Memory freed before (an earlier window's lists) goes back to the system: the listing takes
    // fresh memory as a first one does, and the growth of the resident set is its own.
    releaseFreedMemory();
    const Memory before = memoryNow();
    const qint64 started = nowNs();
    // The stall test needs a starting point before the first row arrives; left at 0, it would
    // measure from the clock's zero.
    lastListed = started;
    if (watchGaps)
        gaps.start();
    control<QPushButton>(&window, "Button3")->click();
    waitUntil(
        [&] {
            // Rows of the lower list count towards the end too. A record that lands there thus
            // ends the wait without a stall, and is counted as wrong below.
            return upper->rowCount() + lower->rowCount() >= rowsBefore + lowerBefore + count ||
                   nowNs() - lastListed > stallMs * 1'000'000;
        },
        timeoutMs(count), QStringLiteral("the event tool's list"));
    // Copied because a row inserted during the next wait would move lastListed, and the frame and
    // the rates must refer to the same moment.
    const qint64 lastRecord = lastListed;
    waitUntil([&] { return frame.doneAfter(lastRecord) != 0; }, 10'000,
              QStringLiteral("the event tool's frame after the last record"));
    if (watchGaps)
        figures.maxGapMs = gaps.stop();
    // Read before the rows are checked, since the strings built for the check would otherwise
    // count as the list's memory.
    const Memory after = memoryNow();
    boxes.check(QStringLiteral("the event tool"));

    figures.listed = upper->rowCount() - rowsBefore;
    // This rate includes painting the last rows; the next one stops at the last insertion.
    figures.rate = perSecond(figures.listed, started, frame.doneAfter(lastRecord));
    figures.rateToLastListed = perSecond(figures.listed, started, lastRecord);
    figures.residentPerRecord =
        figures.listed ? double(after.resident - before.resident) / double(figures.listed) : 0;
    figures.heapPerRecord =
        figures.listed ? double(after.heapInUse - before.heapInUse) / double(figures.listed) : 0;

    // With 1000 sent, 990 listed rows make 10 lost, while 1003 make none lost and 3 wrong.
    figures.lost = std::max<qint64>(0, count - figures.listed);
    // Lines past the answer's count, and any in the lower list, are as wrong as a changed one.
    figures.wrong = std::max<qint64>(0, figures.listed - count) + (lower->rowCount() - lowerBefore);
    // The smaller of the two counts keeps the index within both the listed rows and the sent
    // records.
    for (qint64 i = 0; i < std::min(figures.listed, count); ++i) {
        if (!checkedRow(i, count))
            continue;
        const QString shown = upper->index(int(rowsBefore + i), 0).data().toString();
        if (shown == benchLine(first + i, CMD_GET_BUFFER))
            continue;
        // The text is kept for the first fault only. If surplus rows were already counted, wrong
        // is not 0 here and the detail below gives the row totals instead.
        if (figures.wrong++ == 0)
            figures.wrongDetail = QStringLiteral("row %1 shows \"%2\"").arg(i).arg(shown);
    }
    if (figures.wrong > 0 && figures.wrongDetail.isEmpty())
        figures.wrongDetail = QStringLiteral("%1 rows more in the upper list, %2 in the lower one")
                                  .arg(figures.listed)
                                  .arg(lower->rowCount() - lowerBefore);
    return figures;
}

// Needs an existing QApplication, as any widget does. The caller owns the window, which is
// returned shown and connected to the reader at `port`.
std::unique_ptr<quillet::TForm1> eventToolWindow(quint16 port)
{
    QApplication::setApplicationName(quillet::TForm1::programName);
    auto window = std::make_unique<quillet::TForm1>();
    showWindow(window.get());
    connectWindow(window.get(), port);
    return window;
}

// The child's side of measureFirstBursts. The order and number of the printed fields must match
// what is parsed there; 17 significant digits bring a double through text unchanged.
int firstBurstMain(int argc, char* argv[], qint64 records)
{
    QApplication app(argc, argv);
    dravion::gui::useClassicLook();
    FeederProcess feeder(QCoreApplication::applicationFilePath());
    const auto window = eventToolWindow(feeder.port());
    const EventToolFigures f = measureEventBurst(*window, feeder, 0, records, false);
    // One line of figures, then the first wrong line, if any.
    std::printf("first-burst %.17g %.17g %lld %lld %lld\n%s\n", f.rate, f.rateToLastListed,
                qlonglong(f.listed), qlonglong(f.lost), qlonglong(f.wrong),
                qPrintable(f.wrongDetail));
    std::fflush(stdout);
    return 0;
}

// Runs the children one after another, each a new process, so no run inherits memory or lists from
// the one before.
QList<EventToolFigures> measureFirstBursts(const QString& program, qint64 records, int runs)
{
    QList<EventToolFigures> all;
    for (int run = 0; run < runs; ++run) {
        QProcess child;
        // The child's error output passes through to this process's own; standard output stays
        // apart, for the figures alone.
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(program, {QStringLiteral("--first-burst"), QString::number(records)});
        // One minute beyond the child's own limit for listing, so that its wait can expire first:
        // for 1,000,000 records 220,000 ms against 160,000. A child that fails to start lands here
        // too.
        if (!child.waitForFinished(int(timeoutMs(records) + 60'000)) ||
            child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
            child.kill();
            child.waitForFinished();
            broken(QStringLiteral("the fresh event tool's burst did not end: %1")
                       .arg(child.errorString()));
        }
        const QList<QByteArray> lines = child.readAllStandardOutput().split('\n');
        // value() gives an empty array where a line is missing, so output without figures fails
        // the test for six fields instead of reading out of range.
        const QList<QByteArray> fields = lines.value(0).split(' ');
        EventToolFigures f;
        bool ok = fields.size() == 6 && fields[0] == "first-burst";
        // One unreadable field clears `ok` for the whole line. Counts pass through double too,
        // which is exact up to 2 to the power of 53.
        const auto field = [&](int i) {
            bool fine = false;
            const double value = fields.value(i).toDouble(&fine);
            ok = ok && fine;
            return value;
        };
        f.rate = field(1);
        f.rateToLastListed = field(2);
        f.listed = qint64(field(3));
        f.lost = qint64(field(4));
        f.wrong = qint64(field(5));
        f.wrongDetail = QString::fromUtf8(lines.value(1));
        if (!ok)
            broken(QStringLiteral("the fresh event tool's burst gave no figures"));
        all << f;
    }
    return all;
}

// Lists `count` records sent at `rate` per second and gives the processor time used as a share of
// the elapsed time: 0.2 s within 10 s is 2 percent. A wrong row is reported through broken()
// rather than counted.
TrickleFigures measureTrickle(quillet::TForm1& window, FeederProcess& feeder, qint64 first,
                              qint64 count, int rate, bool watchGaps)
{
    TrickleFigures figures;
    QAbstractItemModel* upper = control<QAbstractItemView>(&window, "listtag")->model();
    const qint64 rowsBefore = upper->rowCount();
    BoxWatch boxes;
    LoopGaps gaps;
    QCoreApplication::processEvents();
    if (watchGaps)
        gaps.start();
    const qint64 cpuBefore = cpuTimeNs();
    const qint64 started = nowNs();
    // The wait below allows twice the nominal duration plus ten seconds: 1000 records at 100 per
    // second get 30,000 ms. A rate below 1 is taken as 1 there, which avoids dividing by zero.
    feeder.startTrickle(first, count, rate);
    // The rows first: asking the reader's process costs a system call, the rows nothing.
    waitUntil([&] { return upper->rowCount() >= rowsBefore + count && feeder.trickleDone(); },
              10'000 + count * 2000 / std::max(rate, 1),
              QStringLiteral("the trickled records in the event tool's list"));
    // Both end readings come before the rows are compared, so the check costs neither time nor
    // processor share in the figures.
    const qint64 finished = nowNs();
    const qint64 cpuAfter = cpuTimeNs();
    if (watchGaps)
        figures.maxGapMs = gaps.stop();

    boxes.check(QStringLiteral("the event tool"));
    figures.cpuPercent = 100.0 * double(cpuAfter - cpuBefore) / double(finished - started);
    figures.listed = upper->rowCount() - rowsBefore;
    for (qint64 i = 0; i < count; ++i)
        if (upper->index(int(rowsBefore + i), 0).data().toString() !=
            benchLine(first + i, CMD_GET_BUFFER))
            broken(QStringLiteral("the trickled record %1 is listed wrong").arg(i));
    return figures;
}

// Times selecting and copying the whole upper list, then fetching the text back from the
// clipboard. It replaces the clipboard's content and leaves both clipboard and selection empty.
CopyFigures measureCopy(quillet::TForm1& window)
{
    CopyFigures figures;
    auto* list = control<QAbstractItemView>(&window, "listtag");
    QAction* copy = nullptr;
    const QList<QAction*> actions = list->actions();
    for (QAction* action : actions)
        if (action->text() == u"Copy")
            copy = action;
    if (!copy)
        broken(QStringLiteral("the upper list has no Copy"));
    QCoreApplication::processEvents();
    const qint64 started = nowNs();
    list->selectAll();
    copy->trigger();
    const qint64 copied = nowNs();
    // Asking for the data is timed as the paste: text that is produced only on request is paid for
    // here, not in the copy.
    figures.bytes =
        QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("text/plain")).size();
    const qint64 pasted = nowNs();
    figures.copyMs = double(copied - started) / 1e6;
    figures.pasteMs = double(pasted - copied) / 1e6;
    QGuiApplication::clipboard()->clear();
    list->clearSelection();
    return figures;
}

// The same answer listed by a QListWidget, as a comparison for the event tool. Batched adds the
// lines of one read together, the other kind adds them one by one. When the budget runs out, the
// rows listed so far give the rate and `complete` stays false.
ListWidgetFigures measureListWidget(FeederProcess& feeder, qint64 count, ListWidgetKind kind,
                                    double budgetSeconds)
{
    ListWidgetFigures figures;
    feeder.prepareAnswer(0, count);
    QListWidget list;
    list.setStyleSheet(
        QStringLiteral("QListWidget { font-family: \"Courier\"; font-size: 15px; }"));
    list.resize(585, 145);
    // The classic port lays out every item as it comes; the fair one tells the list that all
    // items are alike.
    list.setUniformItemSizes(kind == ListWidgetKind::Batched);
    showWindow(&list);

    Framer framer;
    TagEventRecord record;
    bool screenedOut = false;
    bool outOfTime = false; // past the budget: what comes later is dropped
    qint64 started = 0;
    qint64 lastListed = 0;
    const qint64 budgetNs = qint64(budgetSeconds * 1e9);
    QTcpSocket socket;
    QStringList lines;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        // Read even when the budget is spent, since unread data would go on piling up in the
        // socket's buffer.
        const QByteArray bytes = socket.readAll();
        if (outOfTime)
            return;
        framer.append(bytes);
        while (const std::optional<Framer::Frame> frame = framer.next()) {
            if (frame->kind != Framer::Kind::Record) {
                screenedOut = true;
                return;
            }
            record.receive(frame->record);
            if (kind == ListWidgetKind::Batched)
                lines << dravion::eventLine(record);
            else
                list.addItem(dravion::eventLine(record));
        }
        if (kind == ListWidgetKind::Batched) {
            list.addItems(lines);
            lines.clear();
        }
        // Stamped once per read, after its rows are in the list, so the time spent adding them is
        // included.
        lastListed = nowNs();
    });
    connectSocket(socket, feeder.port());

    FrameAfter frame(&list);
    started = nowNs();
    lastListed = started;
    socket.write(BufferCommand::make(CMD_GET_BUFFER).bytes());
    // No check for a stall here: a single layout of the classic list can take longer than any
    // pause of the reader.
    waitUntil(
        [&] {
            // Set from within the wait, where the readyRead handler sees it and drops later data.
            // Time only grows, so once true it stays true.
            outOfTime = nowNs() - started > budgetNs;
            return list.count() >= count || outOfTime || screenedOut ||
                   socket.state() != QAbstractSocket::ConnectedState;
        },
        qint64(budgetSeconds * 1000) + timeoutMs(count), QStringLiteral("the list widget"));
    const qint64 lastRecord = lastListed;
    waitUntil([&] { return frame.doneAfter(lastRecord) != 0; }, 600'000,
              QStringLiteral("the list widget's frame after the last record"));
    figures.listed = list.count();
    figures.complete = figures.listed == count;
    // A short list is acceptable only when the budget ended it; after a lost connection or a
    // foreign frame the rate would mean nothing.
    if (!figures.complete && !outOfTime)
        broken(
            QStringLiteral("the list widget got %1 of %2 records").arg(figures.listed).arg(count));
    // Drops the connection at once, with whatever part of the answer is still on its way.
    socket.abort();
    figures.rate = perSecond(figures.listed, started, frame.doneAfter(lastRecord));
    return figures;
}

} // namespace bench
