#pragma once

// A tool's real window against the in-process simulated reader, with the boxes it shows recorded
// instead of shown. Each tool's fixture (PelorinFixture, QuilletFixture) is one of these with the
// readers of its own controls.
#include "simulator/simulator.h"
#include "tests/support/boxrecorder.h"
#include "tests/support/listeningreader.h"
#include "tests/support/windowdriver.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>

namespace dravion::support {

template <typename Window> class ToolFixture : public WindowDriver
{
public:
    // The reader listens on any free port of 127.0.0.1; the window is shown. Each box notes the
    // status line, and the lines of `notedList` when one is named.
    explicit ToolFixture(sim::Options options = {}, const QString& notedList = {})
        : reader(listeningReader(withReceivedKept(std::move(options)))),
          window(std::make_unique<Window>()), boxes(this, notedList)
    {
        drive(window.get());
        window->show();
    }

    // Enters the address and the reader's port, clicks "Connect" and waits until the reader has
    // the window logged in. Checks as it goes: run it through STEP.
    void connectToReader()
    {
        QVERIFY2(reader, "the simulated reader is not listening");
        startConnect(reader->serverPort());
        QTRY_COMPARE(status(), QStringLiteral("connected!"));
        QCOMPARE(button("Button1")->text(), QStringLiteral("Disconnect"));
        QTRY_COMPARE(reader->loggedInCount(), 1);
    }

    // The first connected client, and what the reader received from it.
    int client() const { return reader->clientIds().value(0, -1); }
    QList<QByteArray> received() const { return reader->receivedRecords(client()); }

    std::unique_ptr<sim::Simulator> reader; // null (after a warning) when it cannot listen
    std::unique_ptr<Window> window;
    BoxRecorder boxes;

private:
    static sim::Options withReceivedKept(sim::Options options)
    {
        options.keepReceived = true;
        return options;
    }
};

} // namespace dravion::support
