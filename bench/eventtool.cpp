#include "bench/bench.h"
#include "bench/support.h"

#include "protocol/framer.h"
#include "protocol/records.h"
#include "quillet/eventline.h"
#include "quillet/quillet_u1.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QHostAddress>
#include <QListView>
#include <QListWidget>
#include <QPushButton>
#include <QTcpSocket>

#include <algorithm>

namespace bench {

using namespace dravion;

namespace {

// Long enough for the slowest listing worth measuring; a client that lists nothing new for
// `stallMs` has stopped.
qint64 timeoutMs(qsizetype records)
{
    return 60'000 + records / 10;
}
constexpr qint64 stallMs = 15'000;

void connectSocket(QTcpSocket& socket, quint16 port)
{
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 10'000,
              QStringLiteral("the connection to the simulated reader"));
}

double perSecond(qsizetype count, qint64 fromNs, qint64 toNs)
{
    return toNs > fromNs ? double(count) * 1e9 / double(toNs - fromNs) : 0;
}

} // namespace

double measureLimit(quint16 port, qsizetype records)
{
    Framer framer;
    qsizetype counted = 0;
    bool screenedOut = false;
    qint64 finished = 0;
    QTcpSocket socket;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
        framer.append(socket.readAll());
        while (const std::optional<Framer::Frame> frame = framer.next()) {
            if (frame->kind != Framer::Kind::Record) {
                screenedOut = true;
                return;
            }
            ++counted;
        }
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
            if (counted != lastCount) {
                lastCount = counted;
                lastChange = nowNs();
            }
            return counted >= records || screenedOut ||
                   socket.state() != QAbstractSocket::ConnectedState ||
                   nowNs() - lastChange > stallMs * 1'000'000;
        },
        timeoutMs(records), QStringLiteral("the framing client's records"));
    if (screenedOut || counted != records)
        broken(QStringLiteral("the framing client got %1 of %2 records").arg(counted).arg(records));
    return perSecond(records, started, finished);
}

EventToolFigures measureEventTool(quint16 port, qsizetype records)
{
    EventToolFigures figures;
    qint64 lastListed = 0;
    BoxWatch boxes;
    QApplication::setApplicationName(quillet::TForm1::programName);
    quillet::TForm1 window;
    showWindow(&window);
    connectWindow(&window, port);
    QAbstractItemModel* upper = control<QAbstractItemView>(&window, "listtag")->model();
    QAbstractItemModel* lower = control<QAbstractItemView>(&window, "inpRecElse")->model();

    const auto listed = [&] { lastListed = nowNs(); };
    QObject::connect(upper, &QAbstractItemModel::rowsInserted, listed);
    QObject::connect(lower, &QAbstractItemModel::rowsInserted, listed);

    QCoreApplication::processEvents();
    const Memory before = memoryNow();
    const qint64 started = nowNs();
    lastListed = started;
    control<QPushButton>(&window, "Button3")->click();
    waitUntil(
        [&] {
            return upper->rowCount() + lower->rowCount() >= records ||
                   nowNs() - lastListed > stallMs * 1'000'000;
        },
        timeoutMs(records), QStringLiteral("the event tool's list"));
    const Memory after = memoryNow();
    boxes.check(QStringLiteral("the event tool"));

    figures.listed = upper->rowCount();
    figures.rate = perSecond(figures.listed, started, lastListed);
    figures.residentPerRecord =
        figures.listed ? double(after.resident - before.resident) / double(figures.listed) : 0;
    figures.heapPerRecord =
        figures.listed ? double(after.heapInUse - before.heapInUse) / double(figures.listed) : 0;

    // Every line against the simulated reader's own buffer, built the same way as the one that
    // answered.
    sim::Options options;
    options.prefillBuffer = records;
    options.bufferLimit = records;
    const sim::Simulator reference(options);
    const QList<TagEventRecord>& expected = reference.world().buffered();
    figures.lost = std::max<qsizetype>(0, records - figures.listed);
    // Lines past the answer's count, and any in the lower list, are as wrong as a changed one.
    figures.wrong = std::max<qsizetype>(0, figures.listed - records) + lower->rowCount();
    for (int row = 0; row < std::min(figures.listed, records); ++row) {
        const QString shown = upper->index(row, 0).data().toString();
        if (shown == quillet::eventLine(expected[row]))
            continue;
        if (figures.wrong++ == 0)
            figures.wrongDetail = QStringLiteral("row %1 shows \"%2\"").arg(row).arg(shown);
    }
    if (figures.wrong > 0 && figures.wrongDetail.isEmpty())
        figures.wrongDetail = QStringLiteral("%1 rows in the upper list and %2 in the lower one")
                                  .arg(figures.listed)
                                  .arg(lower->rowCount());
    return figures;
}

NaiveFigures measureNaive(quint16 port, qsizetype records, double budgetSeconds)
{
    NaiveFigures figures;
    // The list box of the event tool ported as it is: one item per line, made when it arrives.
    QListWidget list;
    list.setStyleSheet(
        QStringLiteral("QListWidget { font-family: \"Courier\"; font-size: 16px; }"));
    list.resize(585, 145);
    showWindow(&list);

    Framer framer;
    TagEventRecord record;
    bool screenedOut = false;
    bool outOfTime = false; // past the budget: what comes later is dropped
    qint64 started = 0;
    qint64 lastListed = 0;
    const qint64 budgetNs = qint64(budgetSeconds * 1e9);
    QTcpSocket socket;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] {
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
            list.addItem(quillet::eventLine(record));
        }
        lastListed = nowNs();
    });
    connectSocket(socket, port);

    started = nowNs();
    lastListed = started;
    socket.write(BufferCommand::make(CMD_GET_BUFFER).bytes());
    // No check for a stall here: a single layout of this list can take longer than any pause of
    // the reader.
    waitUntil(
        [&] {
            outOfTime = nowNs() - started > budgetNs;
            return list.count() >= records || outOfTime || screenedOut ||
                   socket.state() != QAbstractSocket::ConnectedState;
        },
        qint64(budgetSeconds * 1000) + timeoutMs(records), QStringLiteral("the naive list"));
    figures.listed = list.count();
    figures.complete = figures.listed == records;
    if (!figures.complete && !outOfTime)
        broken(
            QStringLiteral("the naive list got %1 of %2 records").arg(figures.listed).arg(records));
    socket.abort();
    figures.rate = perSecond(figures.listed, started, lastListed);
    return figures;
}

} // namespace bench
