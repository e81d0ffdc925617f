// The flash tool's tag list against the list it keeps, written out plainly: entries appended at
// the end, a leave deleting every entry of its tag walking from the last entry to the first.
// Every change is checked row by row, with the rows the views are told of, and with an entry
// held by a view (a persistent index, as a selection holds it) staying on that entry.
#include "pelorin/taglistmodel.h"
#include "protocol/valuetexts.h"

#include <QPersistentModelIndex>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTest>

#include <vector>

namespace {

// An operation: a tag entering (appended), leaving (every entry deleted), or the list cleared.
enum class Change
{
    Enter,
    Leave,
    Clear,
};
struct Step
{
    Change change;
    quint64 tag = 0;
};
constexpr Change enter = Change::Enter;
constexpr Change leave = Change::Leave;
constexpr Change clear = Change::Clear;

const char* nameOf(Change change)
{
    switch (change) {
    case Change::Enter:
        return "enter";
    case Change::Leave:
        return "leave";
    case Change::Clear:
        return "clear";
    }
    return "?";
}

// The list as the tool keeps it, with each entry's arrival number to tell copies apart.
struct PlainList
{
    struct Entry
    {
        quint64 tag;
        int arrival;
    };
    QList<Entry> entries;
    int arrivals = 0;

    // The rows deleted, in the order they go.
    std::vector<int> apply(const Step& step)
    {
        std::vector<int> deleted;
        if (step.change == enter) {
            entries.append({step.tag, arrivals++});
        } else if (step.change == leave) {
            for (qsizetype row = entries.size() - 1; row >= 0; --row) {
                if (entries[row].tag == step.tag) {
                    entries.removeAt(row);
                    deleted.push_back(int(row));
                }
            }
        } else {
            entries.clear();
        }
        return deleted;
    }
};

// (Standard vectors: an empty QList compared with another passes a null pointer to memcmp.)
std::vector<quint64> tagsOf(const pelorin::TagListModel& model)
{
    std::vector<quint64> tags;
    for (int row = 0; row < model.rowCount(); ++row)
        tags.push_back(model.tagAt(row));
    return tags;
}

std::vector<quint64> tagsOf(const PlainList& list)
{
    std::vector<quint64> tags;
    for (const PlainList::Entry& entry : list.entries)
        tags.push_back(entry.tag);
    return tags;
}

} // namespace

Q_DECLARE_METATYPE(QList<Step>)

class TestTagListModel : public QObject
{
    Q_OBJECT

private:
    // Runs the steps on the model and on the plain list side by side. A persistent index is kept
    // on one entry at a time (the entry `heldArrival`), as a view's selection is.
    void runSteps(const QList<Step>& steps)
    {
        pelorin::TagListModel model;
        PlainList plain;
        std::vector<int> removedRows;
        connect(&model, &QAbstractItemModel::rowsAboutToBeRemoved, this,
                [&](const QModelIndex&, int first, int last) {
                    for (int row = first; row <= last; ++row)
                        removedRows.push_back(row);
                });
        QPersistentModelIndex held;
        int heldArrival = -1;
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            removedRows.clear();
            if (step.change == enter)
                model.append(step.tag);
            else if (step.change == leave)
                model.removeAll(step.tag);
            else
                model.clear();
            const std::vector<int> deleted = plain.apply(step);
            const QString where = QStringLiteral("step %1 (%2 %3)")
                                      .arg(i)
                                      .arg(QLatin1StringView(nameOf(step.change)))
                                      .arg(step.tag);

            QVERIFY2(tagsOf(model) == tagsOf(plain), qPrintable(where));
            QVERIFY2(removedRows == deleted, qPrintable(where));
            for (int row = 0; row < model.rowCount(); ++row)
                QVERIFY2(model.index(row, 0).data().toString() ==
                             dravion::tagText(plain.entries[row].tag),
                         qPrintable(where));

            // The held entry: still on it, or gone with it.
            qsizetype heldRow = -1;
            for (qsizetype row = 0; row < plain.entries.size(); ++row)
                if (plain.entries[row].arrival == heldArrival)
                    heldRow = row;
            QVERIFY2(held.isValid() == (heldRow >= 0), qPrintable(where));
            if (held.isValid())
                QVERIFY2(held.row() == heldRow, qPrintable(where));
            if (!held.isValid() && !plain.entries.isEmpty()) {
                const int row = int(i % plain.entries.size());
                held = model.index(row, 0);
                heldArrival = plain.entries[row].arrival;
            }
        }
    }

private slots:
    void keepsTheListAsWalkedFromTheEnd_data()
    {
        QTest::addColumn<QList<Step>>("steps");
        QTest::newRow("enter, leave")
            << QList<Step>{{enter, 1}, {enter, 2}, {enter, 3}, {leave, 2}, {leave, 1}, {leave, 3}};
        QTest::newRow("a leave of a tag not listed")
            << QList<Step>{{enter, 1}, {leave, 9}, {leave, 1}, {leave, 1}};
        QTest::newRow("copies go together, from the last one")
            << QList<Step>{{enter, 5}, {enter, 6}, {enter, 5}, {enter, 7}, {enter, 5}, {leave, 5}};
        QTest::newRow("a tag listed again after it left")
            << QList<Step>{{enter, 5}, {leave, 5}, {enter, 6}, {enter, 5}, {leave, 6}, {leave, 5}};
        QTest::newRow("cleared, then filled again")
            << QList<Step>{{enter, 1}, {enter, 1}, {clear}, {enter, 1}, {enter, 2}, {leave, 1}};
        QTest::newRow("tag 0 and the largest tag") << QList<Step>{
            {enter, 0}, {enter, ~quint64(0)}, {enter, 0}, {leave, 0}, {leave, ~quint64(0)}};

        // Long runs: the field's traffic of the benchmark (the oldest tag leaves, a new one
        // enters), and tags entering and leaving at random with many copies; both run past the
        // point where the empty slots are closed up, many times.
        QList<Step> field;
        for (quint64 tag = 0; tag < 100; ++tag)
            field << Step{enter, tag};
        for (quint64 k = 0; k < 5000; ++k)
            field << Step{leave, k} << Step{enter, 100 + k};
        QTest::newRow("the oldest leaves, a new one enters") << field;

        QRandomGenerator random(10);
        QList<Step> mixed;
        for (int i = 0; i < 12'000; ++i) {
            const quint64 tag = random.bounded(40);
            const quint32 kind = random.bounded(100);
            mixed << Step{kind < 60 ? enter : kind < 99 ? leave : clear, tag};
        }
        QTest::newRow("at random, with copies") << mixed;
    }
    void keepsTheListAsWalkedFromTheEnd()
    {
        QFETCH(QList<Step>, steps);
        runSteps(steps);
    }

    // The views hear of every change as it happens: one insertion per entry, one removal per
    // deleted entry, a reset for the clearing; closing up the slots tells them nothing.
    void viewsAreToldOfEveryChange()
    {
        pelorin::TagListModel model;
        QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&model, &QAbstractItemModel::modelReset);
        for (int round = 0; round < 3000; ++round) {
            model.append(7);
            model.append(8);
            model.removeAll(7);
        }
        QCOMPARE(inserted.size(), 6000);
        QCOMPARE(removed.size(), 3000);
        QCOMPARE(model.rowCount(), 3000);
        QCOMPARE(reset.size(), 0);
        model.clear();
        QCOMPARE(reset.size(), 1);
        QCOMPARE(model.rowCount(), 0);
        model.clear(); // an empty list: nothing to tell
        QCOMPARE(reset.size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestTagListModel)
#include "tst_taglistmodel.moc"
