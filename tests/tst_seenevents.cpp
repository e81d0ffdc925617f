// The events a reader's link has passed on, remembered on disk across runs of the bridge.
#include "bridge/seenevents.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace dravion;

namespace {

SeenEvents::Key keyOf(int i)
{
    return SeenEvents::Key{0xE000'0000'0000'0000ULL | quint64(i), quint64(i) << 8 | 1, quint8(i)};
}

} // namespace

class TestSeenEvents : public QObject
{
    Q_OBJECT

private slots:
    // The file is written anew past twice the capacity: what is taken up again is the last
    // `capacity` events, however often that happened, and a key cut short at the end is left out.
    void anotherRunTakesUpTheLastOnes_data()
    {
        QTest::addColumn<int>("inserted");
        QTest::addColumn<bool>("cutShort");
        QTest::newRow("fewer than kept") << 3 << false;
        QTest::newRow("just before it is written anew") << 8 << false;
        QTest::newRow("written anew once") << 9 << false;
        QTest::newRow("written anew several times") << 45 << false;
        QTest::newRow("a key cut short at the end") << 45 << true;
    }
    void anotherRunTakesUpTheLastOnes()
    {
        QFETCH(int, inserted);
        QFETCH(bool, cutShort);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("seen-dock1"));
        {
            SeenEvents seen(4);
            QCOMPARE(seen.open(file), QString());
            for (int i = 0; i < inserted; ++i) {
                QVERIFY(seen.insert(keyOf(i)));
                QCOMPARE(seen.flush(), QString());
            }
            QVERIFY(!seen.insert(keyOf(inserted - 1)));
            QVERIFY(QFile(file).size() <= 2 * 4 * 17);
        }
        if (cutShort) {
            QFile f(file);
            QVERIFY(f.open(QIODevice::Append));
            f.write("\x01\x02\x03", 3);
        }
        SeenEvents again(4);
        QCOMPARE(again.open(file), QString());
        QCOMPARE(again.size(), std::min(inserted, 4));
        for (int i = 0; i < inserted; ++i)
            QCOMPARE(again.contains(keyOf(i)), i >= inserted - 4);
        // It goes on from there, the cut-off bytes gone.
        QVERIFY(again.insert(keyOf(100)));
        QCOMPARE(again.flush(), QString());
        SeenEvents third(4);
        QCOMPARE(third.open(file), QString());
        QVERIFY(third.contains(keyOf(100)));
        QVERIFY(third.contains(keyOf(inserted - 1)));
    }
};

QTEST_GUILESS_MAIN(TestSeenEvents)
#include "tst_seenevents.moc"
