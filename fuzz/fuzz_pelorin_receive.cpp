// The flash tool's receive path on any stream: the framer and the window's interpretation of
// records, unsolicited or as the answer to a pending read or write. No crash, no read or write
// outside a record.
#include "fuzz/receivepath.h"
#include "pelorin/pelorin_u1.h"

#include <QLineEdit>
#include <QPushButton>

namespace pelorin {
struct ReceivePathProbe
{
    static void setPending(TForm1& window, TForm1::Operation operation)
    {
        window.PendingOperation = operation;
    }
};
} // namespace pelorin

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startOffscreenApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ReceivePath<pelorin::TForm1> path;
    if (size < 2)
        return 0;
    // Start clean: the button empties the list (its connect attempt fails on the empty address).
    path.driver.button("Button1")->click();
    path.connection.abandon();

    // The first byte picks the pending operation and "Bytes to read:", the second the pieces.
    const auto operation = pelorin::TForm1::Operation(data[0] % 3);
    path.driver.edit("bytes_read")
        ->setText(QString::number(int(data[0] >> 2) * 2 - 8)); // -8 to 118: inside and outside
    pelorin::ReceivePathProbe::setPending(path.window, operation);
    feedInPieces(path.connection, data[1],
                 QByteArrayView(reinterpret_cast<const char*>(data + 2), qsizetype(size - 2)));
    return 0;
}
