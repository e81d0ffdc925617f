// The window's frame limit: updates asked for within the interval after a paint wait for its
// end and are painted together, with what the controls hold by then; an update after a quiet
// interval is painted at once.
#include "gui/framerate.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <functional>

namespace {

// The texts a label had when it was painted.
class PaintLog : public QObject
{
public:
    explicit PaintLog(QLabel* label) : label_(label) { label->installEventFilter(this); }
    QStringList painted;
    std::function<void()> onPaint;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == label_ && event->type() == QEvent::Paint) {
            painted << label_->text();
            if (onPaint)
                onPaint();
        }
        return false;
    }

private:
    QLabel* label_;
};

} // namespace

class TestFrameRate : public QObject
{
    Q_OBJECT

private slots:
    void updatesWithinAFrameArePaintedTogether()
    {
        QWidget window;
        auto* label = new QLabel(QStringLiteral("first"), &window);
        (new QVBoxLayout(&window))->addWidget(label);
        constexpr std::chrono::milliseconds interval(300);
        dravion::gui::limitFrameRate(&window, interval);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        PaintLog log(label);

        // The first change (none was painted through the limit before) is painted in the next
        // turn of the loop.
        label->setText(QStringLiteral("a"));
        QTRY_COMPARE(log.painted, QStringList{QStringLiteral("a")});

        // Changes in the frame after it, each in a turn of its own, wait for its end.
        QElapsedTimer changing;
        changing.start();
        for (int i = 0; i < 20; ++i) {
            label->setText(QString::number(i));
            QCoreApplication::processEvents();
        }
        if (changing.elapsed() >= interval.count())
            QSKIP("the changes took longer than a frame on this machine");
        QCOMPARE(log.painted, QStringList{QStringLiteral("a")});
        // The held frame comes at the end of the interval, or sooner once the loop is quiet:
        // either way with the last text only.
        QTRY_COMPARE(log.painted, (QStringList{QStringLiteral("a"), QStringLiteral("19")}));
    }

    // A change every turn of the loop keeps it busy: a frame an interval, not one a change.
    // When the changes stop, the loop waits with nothing to do and the held frame comes at
    // once, not at the end of its interval.
    void busyLoopPaintsAFrameAnIntervalQuietLoopAtOnce()
    {
        QWidget window;
        auto* label = new QLabel(QStringLiteral("first"), &window);
        (new QVBoxLayout(&window))->addWidget(label);
        // Long, so that "at once" stands apart from "at the end of the interval" on a loaded
        // machine too.
        constexpr std::chrono::milliseconds interval(1000);
        dravion::gui::limitFrameRate(&window, interval);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        PaintLog log(label);

        // After a few intervals the changes stop with the first one after a paint: its frame is
        // held for most of an interval, unless the quiet loop hands it over. Each turn handles
        // what came without waiting for more, so the loop is never quiet while they go on,
        // however slowly a busy machine runs it (a timer a millisecond would leave it waiting
        // whenever the test is not scheduled).
        int changes = 0;
        bool paintedSinceChange = false;
        QElapsedTimer busy;
        busy.start();
        // Paints after the first interval, when those of showing the window are over.
        qsizetype settledPaints = 0;
        log.onPaint = [&] {
            paintedSinceChange = true;
            if (busy.elapsed() >= interval.count())
                ++settledPaints;
        };
        const QDeadlineTimer bound(60'000);
        for (bool last = false; !last && !bound.hasExpired();) {
            label->setText(QString::number(++changes));
            last = busy.elapsed() >= 3 * interval.count() && paintedSinceChange;
            paintedSinceChange = false;
            QCoreApplication::processEvents();
        }
        const qsizetype busyPaints = log.painted.size();
        QElapsedTimer sinceLastChange;
        sinceLastChange.start();
        QEventLoop loop;
        log.onPaint = [&] { loop.quit(); };
        QTimer::singleShot(60'000, &loop, &QEventLoop::quit);
        loop.exec();

        // Paints at least an interval apart, and one more for an expose of the shown window
        // that a loaded machine may deliver late (it paints at once, not through the limiter).
        const qint64 busyMs = busy.elapsed();
        QVERIFY2(settledPaints <= 2 + (busyMs - interval.count()) / interval.count() &&
                     busyPaints <= changes / 10,
                 qPrintable(QStringLiteral("%1 paints (%2 after the first interval) for %3 "
                                           "changes in %4 ms")
                                .arg(busyPaints)
                                .arg(settledPaints)
                                .arg(changes)
                                .arg(busyMs)));
        QCOMPARE(log.painted.last(), QString::number(changes));
        QVERIFY2(sinceLastChange.elapsed() < interval.count() / 2,
                 qPrintable(QStringLiteral("the last change was painted after %1 ms")
                                .arg(sinceLastChange.elapsed())));
    }
};

QTEST_MAIN(TestFrameRate)
#include "tst_framerate.moc"
