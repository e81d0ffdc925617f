#include "bench/bench.h"
#include "bench/support.h"

#include "pelorin/pelorin_u1.h"
#include "protocol/valuetexts.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QListView>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace bench {

using namespace dravion;

namespace {

constexpr quint64 firstTag = 0xE004'0200'0000'0000;

// The field's traffic: event k makes the tag that has been in the field longest leave (k even)
// or a new tag enter (k odd), so the field keeps its size and every event changes the list by one
// entry. Tags enter in the order of their numbers.
struct FieldTraffic
{
    int tags;

    bool send(sim::Simulator& reader, qint64 k) const
    {
        return k % 2 == 0 ? reader.leaveTag(firstTag + quint64(k / 2))
                          : reader.enterTag(firstTag + quint64(tags + k / 2));
    }
    // The list after `events` events: the tags still in the field, in the order they entered.
    QStringList listAfter(qint64 events) const
    {
        QStringList texts;
        const qint64 left = (events + 1) / 2;
        const qint64 entered = events / 2;
        for (qint64 n = left; n < tags + entered; ++n)
            texts << tagText(firstTag + quint64(n));
        return texts;
    }
};

void setDelivery(sim::Simulator& reader, sim::Delivery delivery)
{
    sim::Faults faults = reader.faults();
    faults.delivery = delivery;
    reader.setFaults(faults);
}

double percentileMs(const std::vector<qint64>& sortedNs, double p)
{
    if (sortedNs.empty())
        return 0;
    const auto rank = std::size_t(std::ceil(p * double(sortedNs.size())));
    return double(sortedNs[std::clamp<std::size_t>(rank, 1, sortedNs.size()) - 1]) / 1e6;
}

} // namespace

FlashToolFigures measureFlashTool(int tags, int events, int pacedEvents, int pacedRate)
{
    FlashToolFigures figures;
    // What the reader's thread writes while it sends and the window's thread as it shows; it
    // outlives both the thread's work and the window.
    const FieldTraffic traffic{tags};
    const qint64 total = qint64(events) + pacedEvents;
    std::vector<qint64> sent(std::size_t(total), 0);
    std::vector<qint64> shown(std::size_t(total), 0);
    qint64 changes = 0;
    std::atomic<bool> refused = false;
    qint64 burstSent = 0;

    SimulatorThread reader{sim::Options{}};
    BoxWatch boxes;
    QApplication::setApplicationName(pelorin::TForm1::programName);
    pelorin::TForm1 window;
    showWindow(&window);
    connectWindow(&window, reader.port());
    waitUntil(
        [&] {
            int loggedIn = 0;
            reader.run([&](sim::Simulator& s) { loggedIn = s.loggedInCount(); });
            return loggedIn == 1;
        },
        10'000, QStringLiteral("the flash tool's login"));
    const QAbstractItemModel* list = control<QListView>(&window, "taglist")->model();

    // The field fills as fast as the reader sends: what it builds in one turn of its loop goes
    // out as one write.
    reader.run([&](sim::Simulator& s) {
        setDelivery(s, sim::Delivery::Merged);
        for (int n = 0; n < tags; ++n)
            s.enterTag(firstTag + quint64(n));
    });
    waitUntil([&] { return list->rowCount() == tags; }, 30'000,
              QStringLiteral("%1 tags in the flash tool's list").arg(tags));

    // Every event changes the list by one entry: the n-th change shown is the n-th event sent.
    const auto changed = [&] {
        if (changes < total)
            shown[std::size_t(changes)] = nowNs();
        ++changes;
    };
    QObject::connect(list, &QAbstractItemModel::rowsInserted, changed);
    QObject::connect(list, &QAbstractItemModel::rowsRemoved, changed);
    const qint64 timeout = 60'000 + total / 10;

    // As fast as the reader sends: a write every thousand events.
    reader.post([&](sim::Simulator& s) {
        for (qint64 k = 0; k < events; ++k) {
            sent[std::size_t(k)] = nowNs();
            if (!traffic.send(s, k))
                refused = true;
            if ((k + 1) % 1000 == 0)
                QCoreApplication::processEvents();
        }
        QCoreApplication::processEvents();
        burstSent = nowNs();
    });
    waitUntil([&] { return changes >= events || refused; }, timeout,
              QStringLiteral("%1 events in the flash tool's list").arg(events));
    reader.run([](sim::Simulator&) {}); // the sender's figures are there to read now
    if (events > 0) {
        figures.rate = double(events) * 1e9 / double(shown[std::size_t(events - 1)] - sent[0]);
        figures.senderRate = double(events) * 1e9 / double(burstSent - sent[0]);
    }

    // Paced: each event its own write at its due time, whether or not the tool keeps up.
    reader.post([&](sim::Simulator& s) {
        setDelivery(s, sim::Delivery::Whole);
        const qint64 period = 1'000'000'000 / std::max(pacedRate, 1);
        const qint64 start = nowNs();
        for (qint64 j = 0; j < pacedEvents; ++j) {
            const qint64 due = start + j * period;
            while (nowNs() < due)
                std::this_thread::yield();
            const qint64 k = events + j;
            sent[std::size_t(k)] = nowNs();
            if (!traffic.send(s, k))
                refused = true;
            QCoreApplication::processEvents();
        }
    });
    waitUntil([&] { return changes >= total || refused; },
              timeout + qint64(pacedEvents) * 1000 / std::max(pacedRate, 1),
              QStringLiteral("%1 paced events in the flash tool's list").arg(pacedEvents));
    reader.run([](sim::Simulator&) {});
    boxes.check(QStringLiteral("the flash tool"));
    if (refused)
        broken(QStringLiteral("the simulated reader refused an event of the benchmark"));

    QStringList texts;
    for (int row = 0; row < list->rowCount(); ++row)
        texts << list->index(row, 0).data().toString();
    if (changes != total || texts != traffic.listAfter(total))
        broken(QStringLiteral("the flash tool's list is wrong after %1 events (%2 changes, %3 "
                              "entries)")
                   .arg(total)
                   .arg(changes)
                   .arg(texts.size()));

    std::vector<qint64> latencies;
    latencies.reserve(std::size_t(pacedEvents));
    for (qint64 k = events; k < total; ++k)
        latencies.push_back(shown[std::size_t(k)] - sent[std::size_t(k)]);
    std::sort(latencies.begin(), latencies.end());
    figures.p50Ms = percentileMs(latencies, 0.50);
    figures.p99Ms = percentileMs(latencies, 0.99);
    figures.maxMs = latencies.empty() ? 0 : double(latencies.back()) / 1e6;
    return figures;
}

} // namespace bench
