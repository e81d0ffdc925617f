#include "protocol/codepage.h"

#include "protocol/failure.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace dravion {

namespace {
constexpr const char* codePageName = "windows-1252";
}

QByteArray encodeCodePage(QStringView text, const QString& what)
{
    QStringEncoder encoder(codePageName);
    QByteArray bytes = encoder.encode(text);
    if (encoder.hasError() || !encoder.isValid()) {
        // Find the first character that has no byte of its own, to name it.
        for (qsizetype i = 0; i < text.size(); ++i) {
            QStringEncoder probe(codePageName);
            const QByteArray one = probe.encode(text.mid(i, text[i].isHighSurrogate() ? 2 : 1));
            if (probe.hasError())
                throw Failure(QStringLiteral("%1: the character '%2' cannot be sent; only "
                                             "characters of the Windows-1252 code page can.")
                                  .arg(what, text.mid(i, text[i].isHighSurrogate() ? 2 : 1)));
        }
        throw Failure(
            QStringLiteral("%1 cannot be encoded in the Windows-1252 code page.").arg(what));
    }
    return bytes;
}

QString decodeCodePage(QByteArrayView bytes)
{
    QStringDecoder decoder(codePageName);
    return decoder.decode(bytes);
}

} // namespace dravion
