// Takes the documentation's pictures of both windows:
//   dravion-screenshots DIR
// starts a simulated reader on 127.0.0.1 (port 2683, or any free one), opens the real windows,
// types the address and port, connects, lets a few tags enter and leave, writes and reads a tag's
// flash in the flash tool, fetches the event buffer in the event tool and shows one of its lines,
// then writes DIR/pelorin.png and DIR/quillet.png; then makes both windows larger, selects a few
// of the event tool's lines and writes DIR/pelorin-larger.png and DIR/quillet-larger.png.

#include "gui/dialogs.h"
#include "pelorin/pelorin_u1.h"
#include "quillet/quillet_u1.h"
#include "simulator/simulator.h"

#include "gui/fonts.h"
#include <QAbstractItemView>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <cstdio>
#include <functional>
#include <memory>

using namespace dravion;

namespace {

struct Stop
{
    QString text;
};

template <typename T> T* control(QWidget* window, const char* name)
{
    T* found = window->findChild<T*>(QLatin1String(name));
    if (!found)
        throw Stop{
            QStringLiteral("%1 has no control %2").arg(window->windowTitle(), QLatin1String(name))};
    return found;
}

void waitFor(const std::function<bool()>& done, const QString& what)
{
    if (!QTest::qWaitFor(done, 10000))
        throw Stop{QStringLiteral("timed out waiting for %1").arg(what)};
}

QString status(QWidget* window)
{
    return control<QLabel>(window, "StatusBar1Panel")->text();
}

int rows(QWidget* window, const char* list)
{
    return control<QAbstractItemView>(window, list)->model()->rowCount();
}

void type(QWidget* window, const char* box, const QString& text)
{
    auto* edit = control<QLineEdit>(window, box);
    edit->setFocus();
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

void click(QWidget* window, const char* button)
{
    QTest::mouseClick(control<QWidget>(window, button), Qt::LeftButton);
}

void clickRow(QWidget* window, const char* list, int row, Qt::KeyboardModifiers modifiers = {})
{
    auto* view = control<QAbstractItemView>(window, list);
    const QRect line = view->visualRect(view->model()->index(row, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, line.center());
}

void resize(QWidget* window, QSize size)
{
    window->resize(size);
    waitFor([&] { return window->size() == size; },
            window->windowTitle() + QStringLiteral(" resizing"));
}

void connectTo(QWidget* window, quint16 port)
{
    type(window, "edit_ip", QStringLiteral("127.0.0.1"));
    type(window, "edit_port", QString::number(port));
    click(window, "Button1");
    waitFor([window] { return status(window) == u"connected!"; },
            window->windowTitle() + QStringLiteral(" connecting"));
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
        options.port = 0;
        reader = std::make_unique<sim::Simulator>(options);
        if (!reader->listen())
            throw Stop{QStringLiteral("the simulated reader cannot listen: ") +
                       reader->errorString()};
    }

    pelorin::TForm1 flashTool;
    quillet::TForm1 eventTool;
    flashTool.show();
    eventTool.show();
    if (!QTest::qWaitForWindowExposed(&flashTool) || !QTest::qWaitForWindowExposed(&eventTool))
        throw Stop{QStringLiteral("the windows were not shown")};

    connectTo(&flashTool, reader->serverPort());
    connectTo(&eventTool, reader->serverPort());
    waitFor([&reader] { return reader->loggedInCount() == 2; }, QStringLiteral("both logins"));

    for (std::size_t i = 0; i < 4; ++i)
        reader->enterTag(sim::DEMO_TAGS[i]);
    reader->leaveTag(sim::DEMO_TAGS[2]);
    waitFor([&] { return rows(&flashTool, "taglist") == 3 && rows(&eventTool, "inpRecElse") == 5; },
            QStringLiteral("the tag events"));

    // The flash tool: write a text into the second tag, then read it back.
    clickRow(&flashTool, "taglist", 1);
    type(&flashTool, "edit_input", QStringLiteral("Hello from pelorin"));
    click(&flashTool, "Button3");
    waitFor([&] { return status(&flashTool) == u"Write process OK!"; },
            QStringLiteral("the flash write"));
    click(&flashTool, "Button2");
    waitFor([&] { return status(&flashTool) == u"read OK!"; }, QStringLiteral("the flash read"));

    // The event tool: fetch the reader's buffer and show one of its lines.
    click(&eventTool, "Button3");
    waitFor([&] { return rows(&eventTool, "listtag") == 5; }, QStringLiteral("the event buffer"));
    clickRow(&eventTool, "listtag", 1);
    waitFor([&] { return control<QLineEdit>(&eventTool, "edit_action")->text() == u"01"; },
            QStringLiteral("the line's fields"));

    save(&flashTool, dir + QStringLiteral("/pelorin.png"));
    save(&eventTool, dir + QStringLiteral("/quillet.png"));

    // Larger: the lists and the output boxes take the room. More of the reader's events, and a
    // range of buffered events selected with Shift.
    resize(&flashTool, QSize(900, 600));
    resize(&eventTool, QSize(760, 820));
    for (std::size_t i = 0; i < 4; ++i)
        reader->enterTag(sim::DEMO_TAGS[i] ^ 0x10);
    waitFor([&] { return rows(&flashTool, "taglist") == 7; }, QStringLiteral("more tags"));
    click(&eventTool, "Button3");
    waitFor([&] { return rows(&eventTool, "listtag") == 14; }, QStringLiteral("the buffer again"));
    clickRow(&eventTool, "listtag", 2);
    clickRow(&eventTool, "listtag", 5, Qt::ShiftModifier);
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
    QString box;
    gui::setBoxPresenter(
        [&box](gui::BoxKind, const QString& caption, const QString& text, const QString& details) {
            box = caption + QStringLiteral(": ") + text;
            if (!details.isEmpty())
                box += QStringLiteral(" (") + details + u')';
        });
    try {
        const QString dir = QString::fromLocal8Bit(argv[1]);
        if (!QDir().mkpath(dir))
            throw Stop{QStringLiteral("cannot make %1").arg(dir)};
        takeScreenshots(dir);
    } catch (const Stop& stop) {
        std::fprintf(stderr, "dravion-screenshots: %s\n", qPrintable(stop.text));
        if (!box.isEmpty())
            std::fprintf(stderr, "dravion-screenshots: the window showed a box: %s\n",
                         qPrintable(box));
        return 1;
    }
    if (!box.isEmpty()) {
        std::fprintf(stderr, "dravion-screenshots: the window showed a box: %s\n", qPrintable(box));
        return 1;
    }
    return 0;
}
