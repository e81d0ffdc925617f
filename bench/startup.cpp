/*
 * Measures how long a tool's window takes from launch to its first painted frame. measureStartupMs
 * reads the clock, starts the bench program as a child and passes that time on the command line;
 * in the child, startupMain shows the chosen window while FirstPaint watches the application's
 * events. The elapsed time comes back as one line on standard output, and the median over the runs
 * is the result.
 */
#include "bench/bench.h"
#include "bench/support.h"

#include "gui/fonts.h"
#include "pelorin/pelorin_u1.h"
#include "quillet/quillet_u1.h"

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace bench {

namespace {

// Notes the first paint of any widget; the whole first frame is painted and handed to the screen
// in the same turn of the loop, so the time is taken in the turn after it.
class FirstPaint : public QObject
{
public:
    explicit FirstPaint(qint64 since) : since_(since) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && !seen_) {
            // Set before the report is queued, so further paints in the same frame do not queue a
            // second one.
            seen_ = true;
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // since_ was read in the parent process; the subtraction holds because the
                    // steady clock on Linux has one origin for all processes.
                    std::printf("shown %lld\n", static_cast<long long>(nowNs() - since_));
                    std::fflush(stdout);
                    QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
        }
        return QObject::eventFilter(watched, event);
    }

private:
    qint64 since_;
    bool seen_ = false;
};

} // namespace

int startupMain(int argc, char* argv[], const QString& tool, qint64 since)
{
    // As the tool's own program starts, with the first paint noted.
    QApplication app(argc, argv);
    dravion::gui::useClassicLook();
    FirstPaint firstPaint(since);
    // Installed before the window is created, so its first paint cannot go unseen.
    app.installEventFilter(&firstPaint);
    std::unique_ptr<QWidget> Form1;
    if (tool == u"pelorin") {
        QApplication::setApplicationName(pelorin::TForm1::programName);
        Form1 = std::make_unique<pelorin::TForm1>();
    } else if (tool == u"quillet") {
        QApplication::setApplicationName(quillet::TForm1::programName);
        Form1 = std::make_unique<quillet::TForm1>();
    } else {
        std::fprintf(stderr, "dravion-bench --startup: no tool '%s'\n", qPrintable(tool));
        return 2;
    }
    Form1->show();
    // Shorter than the parent's 60 s wait, so a window that is not painted ends with its own
    // message and exit code 1 instead of being killed.
    QTimer::singleShot(30'000, &app, [] {
        std::fprintf(stderr, "dravion-bench --startup: the window was not painted\n");
        QCoreApplication::exit(1);
    });
    return app.exec();
}

double measureStartupMs(const QString& program, const QString& tool, int runs)
{
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const qint64 since = nowNs();
        child.start(program, {QStringLiteral("--startup"), tool, QStringLiteral("--since"),
                              QString::number(since)});
        if (!child.waitForFinished(60'000) || child.exitStatus() != QProcess::NormalExit ||
            child.exitCode() != 0) {
            child.kill();
            child.waitForFinished();
            broken(
                QStringLiteral("the %1 window did not start: %2").arg(tool, child.errorString()));
        }
        const QByteArray line = child.readAllStandardOutput().trimmed();
        bool ok = false;
        // "shown 250000000" gives 250000000 ns, stored below as 250 ms. Any other line leaves ok
        // false and ends the measurement.
        const qint64 ns = line.startsWith("shown ") ? line.mid(6).toLongLong(&ok) : 0;
        if (!ok)
            broken(QStringLiteral("the %1 window reported no start time").arg(tool));
        times.push_back(double(ns) / 1e6);
    }
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    return n == 0 ? 0 : (times[(n - 1) / 2] + times[n / 2]) / 2;
}

} // namespace bench
