// The pause before connecting again: its growth, its cap, its jitter and its reset.
#include "bridge/reconnectpause.h"

#include <QTest>

using namespace dravion;
using namespace std::chrono_literals;

class TestReconnectPause : public QObject
{
    Q_OBJECT

private slots:
    void doublesFromHalfASecondUpToThirtySeconds_data()
    {
        // The pauses are whole milliseconds with the fraction cut off: 500 * (1 + 0.2 * 0.999999)
        // is just under 600 and gives 599. Jitter goes on after the cap, so the capped 30000 can
        // still grow to 35999.
        QTest::addColumn<double>("random");
        QTest::addColumn<QList<qint64>>("pauses");
        QTest::newRow("no jitter")
            << 0.0 << QList<qint64>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
        // At most a fifth more, never less.
        QTest::newRow("most jitter")
            << 0.999999 << QList<qint64>{599, 1199, 2399, 4799, 9599, 19199, 35999, 35999};
    }
    void doublesFromHalfASecondUpToThirtySeconds()
    {
        QFETCH(double, random);
        QFETCH(QList<qint64>, pauses);
        // The random source is passed in as a fixed value, which makes each pause exact enough to
        // compare.
        ReconnectPause pause({}, [random] { return random; });
        QList<qint64> got;
        for (qsizetype i = 0; i < pauses.size(); ++i)
            got.append(pause.next().count());
        QCOMPARE(got, pauses);
        QCOMPARE(pause.attempts(), int(pauses.size()));
    }

    void resetStartsFromTheFirstAgain()
    {
        ReconnectPause pause({}, [] { return 0.0; });
        pause.next();
        pause.next();
        // Two calls have doubled 500 twice, so the pause due next is 2000 before jitter.
        QCOMPARE(pause.nominal(), 2000ms);
        pause.reset();
        QCOMPARE(pause.next(), 500ms);
        QCOMPARE(pause.attempts(), 1);
    }
};

QTEST_GUILESS_MAIN(TestReconnectPause)
#include "tst_reconnectpause.moc"
