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
    static ReceivePath<quillet::TForm1> path;
    if (size < 1)
        return 0;
    path.driver.button("Button2")->click(); // clear lists
    path.connection.abandon();
    feedInPieces(path.connection, data[0],
                 QByteArrayView(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    for (const char* name : {"listtag", "inpRecElse"}) {
        const QStringList lines = path.driver.lines(name);
        for (const QString& line : lines)
            if (line.size() != 62)
                std::abort();
    }
    return 0;
}
