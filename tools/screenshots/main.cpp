// Takes the documentation's pictures of both windows:
//   dravion-screenshots DIR
// starts a simulated reader on 127.0.0.1 (port 2683, or any free one), opens the real windows,
// types the address and port, connects, lets a few tags enter and leave, writes and reads a tag's
// flash in the flash tool, fetches the event buffer in the event tool and shows one of its lines,
// then writes DIR/pelorin.png and DIR/quillet.png; then makes both windows larger, selects a few
// of the event tool's lines and writes DIR/pelorin-larger.png and DIR/quillet-larger.png.

#include "gui/fonts.h"
#include "pelorin/pelorin_u1.h"
#include "quillet/quillet_u1.h"
#include "simulator/simulator.h"
#include "tests/support/boxrecorder.h"
#include "tests/support/listeningreader.h"
#include "tests/support/windowdriver.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>

#include <cstdio>
#include <functional>
#include <memory>

using namespace dravion;
using support::WindowDriver;

namespace {

struct Stop
{
    QString text;
};

// The window driven as the user does; a control it lacks stops the run.
WindowDriver drive(QWidget* window)
{
    return WindowDriver(window, [](const QString& text) { throw Stop{text}; });
}

void waitFor(const std::function<bool()>& done, const QString& what)
{
    if (!QTest::qWaitFor(done, 10000))
        throw Stop{QStringLiteral("timed out waiting for %1").arg(what)};
}

void waitForStatus(const WindowDriver& window, const QString& status, const QString& what)
{
    if (!window.waitForStatus(status, 10000))
        throw Stop{QStringLiteral("timed out waiting for %1").arg(what)};
}

void connectTo(const WindowDriver& window, quint16 port)
{
    if (!window.connectTo(port, 10000, WindowDriver::Entry::Typed))
        throw Stop{QStringLiteral("timed out waiting for %1 connecting")
                       .arg(window.driven()->windowTitle())};
}

void resize(QWidget* window, QSize size)
{
    window->resize(size);
    waitFor([&] { return window->size() == size; },
            window->windowTitle() + QStringLiteral(" resizing"));
}

void save(QWidget* window, const QString& path)
{
    if (!window->grab().save(path, "PNG"))
        throw Stop{QStringLiteral("cannot write %1").arg(path)};
    std::printf("%s: \"%s\"\n", qPrintable(path), qPrintable(window->windowTitle()));
}

void takeScreenshots(const QString& dir)
{
    // The same timestamps on every run, so that the pictures only change when the windows do.
    quint64 tick = 0;
    sim::Options options;
    options.clock = [&tick] { return 0x018F'7A3C'1000ULL + 1250 * tick++; };
    // The reader's usual port, so that the pictures show it; any free one while it is taken.
    options.port = DEFAULT_PORT;
    auto reader = std::make_unique<sim::Simulator>(options);
    if (!reader->listen()) {
        reader = dravion::support::listeningReader(options);
        if (!reader)
            throw Stop{QStringLiteral("the simulated reader cannot listen")};
    }

    pelorin::TForm1 flashTool;
    quillet::TForm1 eventTool;
    flashTool.show();
    eventTool.show();
    if (!QTest::qWaitForWindowExposed(&flashTool) || !QTest::qWaitForWindowExposed(&eventTool))
        throw Stop{QStringLiteral("the windows were not shown")};
    const WindowDriver flash = drive(&flashTool);
    const WindowDriver events = drive(&eventTool);

    connectTo(flash, reader->serverPort());
    connectTo(events, reader->serverPort());
    waitFor([&reader] { return reader->loggedInCount() == 2; }, QStringLiteral("both logins"));

    for (std::size_t i = 0; i < 4; ++i)
        reader->enterTag(sim::DEMO_TAGS[i]);
    reader->leaveTag(sim::DEMO_TAGS[2]);
    waitFor([&] { return flash.rowCount("taglist") == 3 && events.rowCount("inpRecElse") == 5; },
            QStringLiteral("the tag events"));

    // The flash tool: write a text into the second tag, then read it back.
    flash.clickLine("taglist", 1);
    flash.type("edit_input", QStringLiteral("Hello from pelorin"));
    flash.click("Button3");
    waitForStatus(flash, QStringLiteral("Write process OK!"), QStringLiteral("the flash write"));
    flash.click("Button2");
    waitForStatus(flash, QStringLiteral("read OK!"), QStringLiteral("the flash read"));

    // The event tool: fetch the reader's buffer and show one of its lines.
    events.click("Button3");
    waitFor([&] { return events.rowCount("listtag") == 5; }, QStringLiteral("the event buffer"));
    events.clickLine("listtag", 1);
    waitFor([&] { return events.edit("edit_action")->text() == u"01"; },
            QStringLiteral("the line's fields"));

    save(&flashTool, dir + QStringLiteral("/pelorin.png"));
    save(&eventTool, dir + QStringLiteral("/quillet.png"));

    // Larger: the lists and the output boxes take the room. More of the reader's events, and a
    // range of buffered events selected with Shift.
    resize(&flashTool, QSize(900, 600));
    resize(&eventTool, QSize(760, 820));
    for (std::size_t i = 0; i < 4; ++i)
        reader->enterTag(sim::DEMO_TAGS[i] ^ 0x10);
    waitFor([&] { return flash.rowCount("taglist") == 7; }, QStringLiteral("more tags"));
    events.click("Button3");
    waitFor([&] { return events.rowCount("listtag") == 14; }, QStringLiteral("the buffer again"));
    events.clickLine("listtag", 2);
    events.clickLine("listtag", 5, Qt::ShiftModifier);
    save(&flashTool, dir + QStringLiteral("/pelorin-larger.png"));
    save(&eventTool, dir + QStringLiteral("/quillet-larger.png"));
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    dravion::gui::useClassicLook();
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    // A box would wait for a click that never comes: every box ends the run instead.
    support::BoxRecorder boxes;
    const auto boxShown = [&boxes] {
        if (boxes.isEmpty())
            return false;
        std::fprintf(stderr, "dravion-screenshots: the window showed a box: %s: %s\n",
                     qPrintable(boxes.last().caption), qPrintable(boxes.last().text));
        return true;
    };
    try {
        const QString dir = QString::fromLocal8Bit(argv[1]);
        if (!QDir().mkpath(dir))
            throw Stop{QStringLiteral("cannot make %1").arg(dir)};
        takeScreenshots(dir);
    } catch (const Stop& stop) {
        std::fprintf(stderr, "dravion-screenshots: %s\n", qPrintable(stop.text));
        boxShown();
        return 1;
    }
    return boxShown() ? 1 : 0;
}
