#include "quillet/eventsave.h"

#include "protocol/eventline.h"
#include "protocol/valuetexts.h"

namespace quillet {

using dravion::TagEventRecord;

namespace {

// The value's hex digits straight into the file's bytes (a save of millions of lines makes no
// text object per line).
void appendHex(QByteArray& out, quint64 value, int width)
{
    char digits[16];
    dravion::writeHexDigits(digits, value, width);
    out.append(digits, width);
}

} // namespace

QByteArray savedHeader(SaveFormat format)
{
    if (format == SaveFormat::Lines)
        return {};
    return QByteArrayLiteral("Struct_init,Struct_Cmd,Struct_Length,Struct_Action,TAG_ID,"
                             "Timestamp,Timestamp (decimal),Filterset\r\n");
}

void appendSaved(QByteArray& out, const TagEventRecord& record, SaveFormat format)
{
    if (format == SaveFormat::Lines) {
        char line[dravion::eventLineLength];
        dravion::writeEventLine(record, line);
        out.append(line, dravion::eventLineLength);
        out += '\n';
        return;
    }
    // The fields' texts as the event line and the field boxes show them, the timestamp also as
    // a number. A record that is not a full event record has the head's three only. Every text
    // is hex digits, a number or empty: nothing needs quoting.
    appendHex(out, record.structInit(), 8);
    out += ',';
    appendHex(out, record.structCmd(), 4);
    out += ',';
    appendHex(out, record.structLength(), 4);
    out += ',';
    if (record.structLength() == TagEventRecord::length) {
        appendHex(out, record.structAction(), 2);
        out += ',';
        appendHex(out, record.tagId(), 16);
        out += ',';
        appendHex(out, record.timestamp(), 14);
        out += ',';
        out += QByteArray::number(record.timestamp());
        out += ',';
        appendHex(out, record.filterset(), 2);
    } else {
        out += ",,,,";
    }
    out += "\r\n";
}

} // namespace quillet
