#include "quillet/eventsave.h"

#include "quillet/eventline.h"

namespace quillet {

QByteArray savedHeader(SaveFormat format)
{
    if (format == SaveFormat::Lines)
        return {};
    return QByteArrayLiteral("Struct_init,Struct_Cmd,Struct_Length,Struct_Action,TAG_ID,"
                             "Timestamp,Timestamp (decimal),Filterset\r\n");
}

void appendSaved(QByteArray& out, const dravion::TagEventRecord& record, SaveFormat format)
{
    if (format == SaveFormat::Lines) {
        out += eventLine(record).toLatin1();
        out += '\n';
        return;
    }
    // Every text is hex digits or empty: nothing needs quoting.
    const EventFields fields = eventFields(record);
    const bool full = record.structLength() == dravion::TagEventRecord::length;
    for (int i = 0; i < EventFields::count; ++i) {
        if (i > 0)
            out += ',';
        out += fields.texts[std::size_t(i)].toLatin1();
        if (i == 5) {
            out += ',';
            if (full)
                out += QByteArray::number(record.timestamp());
        }
    }
    out += "\r\n";
}

} // namespace quillet
