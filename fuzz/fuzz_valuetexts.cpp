// The number-box parse and the value texts on any text: no crash, and a parsed number formats
// back to texts that parse to the same number.
#include "protocol/failure.h"
#include "protocol/valuetexts.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const qint32 n = dravion::parseNumber(text);
        if (dravion::parseNumber(dravion::decimalText(n)) != n)
            std::abort();
        if (dravion::parseNumber(QStringLiteral("$") + dravion::hexText(quint32(n), 8)) != n)
            std::abort();
    } catch (const dravion::ConversionError&) {
    }

    if (size >= 8) {
        quint64 id = 0;
        std::memcpy(&id, data, sizeof id);
        const QString tag = dravion::tagText(id);
        if (tag.size() != 16 || dravion::tagTextToBytes(tag) != id)
            std::abort();
    }
    try {
        dravion::tagTextToBytes(text);
    } catch (const dravion::ConversionError&) {
    }
    return 0;
}
