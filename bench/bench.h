#pragma once

#include <QList>
#include <QString>

#include <memory>

namespace quillet {
class TForm1;
}

// The measurements of the benchmark; each one breaks the run (bench::Broken) when something
// fails, e.g. a record is lost or a wait times out.
namespace bench {

class FeederProcess;

// The simulated reader's own get-buffer answer of `records` records (built record by record) to
// a client that only cuts it into records and counts them.
double measureSimulatorAnswer(quint16 port, qint64 records);

struct EventToolFigures
{
    double rate = 0;             // records per second, click to the frame after the last record
    double rateToLastListed = 0; // the same, to the last record listed
    double maxGapMs = 0;         // the longest gap between two turns of the event loop, if watched
    qint64 listed = 0;
    qint64 lost = 0;              // records missing from the upper list
    qint64 wrong = 0;             // lines out of place or changed, too many, or in the lower list
    QString wrongDetail;          // the first of them
    double residentPerRecord = 0; // growth of the resident set, bytes per listed record
    double heapPerRecord = 0;     // growth of the heap in use, bytes per listed record
};
// The event tool's window, connected to the feeding reader, asks for the buffer (`count`
// records from `first`) with its "get buffer" button and lists it below what it lists already.
// Watching the gaps takes a timer due every millisecond, which keeps the loop from going quiet:
// the rate is measured without it.
EventToolFigures measureEventBurst(quillet::TForm1& window, FeederProcess& feeder, qint64 first,
                                   qint64 count, bool watchGaps);

// A new event tool window, shown and connected to the reader at `port`.
std::unique_ptr<quillet::TForm1> eventToolWindow(quint16 port);

// The first burst of a fresh process, `runs` times: each run is `program --first-burst
// records`, which opens the event tool's window, connects it to a feeding reader of its own and
// measures one burst of `records` as measureEventBurst() does (the figures it gives: rate,
// rateToLastListed, listed, lost, wrong and wrongDetail).
QList<EventToolFigures> measureFirstBursts(const QString& program, qint64 records, int runs);
// The child side.
int firstBurstMain(int argc, char* argv[], qint64 records);

struct TrickleFigures
{
    double maxGapMs = 0;
    double cpuPercent = 0; // of one core, for the whole process
    qint64 listed = 0;
};
// `count` records from `first`, each its own write, `rate` per second, to the connected window.
TrickleFigures measureTrickle(quillet::TForm1& window, FeederProcess& feeder, qint64 first,
                              qint64 count, int rate, bool watchGaps);

struct CopyFigures
{
    double copyMs = 0;  // Ctrl+A, then "Copy"
    double pasteMs = 0; // the clipboard's text, made as a paste asks for it
    qint64 bytes = 0;   // of the text
};
// Every line of the window's upper list selected and copied, then pasted.
CopyFigures measureCopy(quillet::TForm1& window);

enum class ListWidgetKind
{
    ItemByItem, // one item per record, made when it arrives: the plain port of a list box
    Batched,    // uniform item sizes, the records of a read added at once
};
struct ListWidgetFigures
{
    double rate = 0; // to the frame after the last record
    qint64 listed = 0;
    bool complete = false; // false: stopped at the time budget, the rate is over what was listed
};
// The same answer listed in a list widget.
ListWidgetFigures measureListWidget(FeederProcess& feeder, qint64 count, ListWidgetKind kind,
                                    double budgetSeconds);

struct FlashToolFigures
{
    double rate = 0;       // events per second, first sent to last shown
    double senderRate = 0; // how fast the simulated reader sent them
    double p50Ms = 0;      // latency at the paced rate, sent to shown
    double p99Ms = 0;
    double maxMs = 0;
};
// The flash tool's window with `tags` tags in the field: `events` enter and leave events as fast
// as the reader sends them, then `pacedEvents` more at `pacedRate` events per second.
FlashToolFigures measureFlashTool(int tags, int events, int pacedEvents, int pacedRate);

// Median time from starting a process until the tool's window is shown, over `runs` runs of
// `program --startup tool`.
double measureStartupMs(const QString& program, const QString& tool, int runs);
// The child side: starts the tool like its own program does and reports when its window is
// first painted, in nanoseconds since `since` on the steady clock.
int startupMain(int argc, char* argv[], const QString& tool, qint64 since);

} // namespace bench
