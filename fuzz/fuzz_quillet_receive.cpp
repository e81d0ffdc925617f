// The event tool's receive path on any stream: the framer, decoding into the field boxes and the
// two lists. No crash, no read or write outside a record; every line is 62 characters.
#include "fuzz/receivepath.h"
#include "quillet/quillet_u1.h"

#include <QPushButton>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startOffscreenApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto& window = *new quillet::TForm1;
    static const dravion::support::WindowDriver driver(&window);
    static dravion::ReaderConnection& connection = driver.connection();
    if (size < 1)
        return 0;
    driver.button("Button2")->click(); // clear lists
    connection.abandon();
    feedInPieces(connection, data[0],
                 QByteArrayView(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    for (const char* name : {"listtag", "inpRecElse"}) {
        const QStringList lines = driver.lines(name);
        for (const QString& line : lines)
            if (line.size() != 62)
                std::abort();
    }
    return 0;
}
