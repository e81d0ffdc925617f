// The event tool's receive path on any stream: the framer, decoding into the field boxes and the
// two lists. No crash, no read or write outside a record; every line is 62 characters.
#include "fuzz/receivepath.h"
#include "quillet/quillet_u1.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QPushButton>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    startOffscreenApplication(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto& window = *new quillet::TForm1;
    static auto* connection =
        window.findChild<dravion::ReaderConnection*>(QStringLiteral("ClientSocket1"));
    if (size < 1 || !connection)
        return 0;
    window.findChild<QPushButton*>(QStringLiteral("Button2"))->click(); // clear lists
    connection->abandon();
    feedInPieces(*connection, data[0],
                 QByteArrayView(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1)));
    for (const char* name : {"listtag", "inpRecElse"}) {
        const QAbstractItemModel* lines =
            window.findChild<QAbstractItemView*>(QString::fromLatin1(name))->model();
        for (int row = 0; row < lines->rowCount(); ++row)
            if (lines->index(row, 0).data().toString().size() != 62)
                std::abort();
    }
    return 0;
}
