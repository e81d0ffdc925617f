#pragma once

// What the receive-path targets share: an offscreen application, boxes that show nothing, and
// the input cut into the pieces the first byte chooses. The targets reach their window through
// the tests' window driver.
#include "gui/dialogs.h"
#include "gui/readerconnection.h"
#include "tests/support/windowdriver.h"

#include <QApplication>
#include <QByteArrayView>

#include <cstdint>
#include <cstdlib>

inline void startOffscreenApplication(int* argc, char*** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Kept until the process ends, with the windows made on it: nothing is torn down at exit,
    // where the order of static destruction would pull the application from under them.
    new QApplication(*argc, *argv);
    dravion::gui::setBoxPresenter(
        [](dravion::gui::BoxKind, const QString&, const QString&, const QString&) {});
}

// The target's window, made on first use and kept until the process ends, with its driver and
// its connection to the reader.
template <typename Window> struct ReceivePath
{
    Window& window = *new Window;
    const dravion::support::WindowDriver driver{&window};
    dravion::ReaderConnection& connection = driver.connection();
};

// Feeds the stream to the connection in pieces of 1 to 16 bytes chosen by `cuts`, as a socket
// would deliver it.
inline void feedInPieces(dravion::ReaderConnection& connection, uint8_t cuts, QByteArrayView stream)
{
    qsizetype at = 0;
    for (int step = 0; at < stream.size(); ++step) {
        const qsizetype piece = 1 + ((cuts >> (step % 8)) & 0x0F);
        connection.takeBytes(stream.sliced(at, std::min(piece, stream.size() - at)));
        at += piece;
    }
}
