#include "quillet/eventsave.h"

#include <QtEndian>

namespace quillet {

using dravion::TagEventRecord;

namespace {

// Upper-case hex digits of the value, zero-filled to `width`: the value texts' form, made
// straight into the file's bytes (a save of millions of lines makes no text object per line).
void appendHex(QByteArray& out, quint64 value, int width)
{
    char digits[16];
    for (int i = width - 1; i >= 0; --i, value >>= 4)
        digits[i] = "0123456789ABCDEF"[value & 0xF];
    out.append(digits, width);
}

bool isFullEventRecord(const TagEventRecord& record)
{
    return record.structLength() == TagEventRecord::length;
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
    // The fields' texts as the event line and the field boxes show them: Struct_init 8 hex
    // digits, Struct_Cmd and Struct_Length 4, Struct_Action 2, TAG_ID as its TagText (16 digits,
    // most significant byte first), Timestamp 14 digits, Filterset 2. A record that is not a
    // full event record has the head's three only.
    const bool full = isFullEventRecord(record);
    const bool lines = format == SaveFormat::Lines;
    const char* const separator = lines ? "  " : ",";
    appendHex(out, record.structInit(), 8);
    out += separator;
    appendHex(out, record.structCmd(), 4);
    out += separator;
    appendHex(out, record.structLength(), 4);
    if (lines) {
        if (full) {
            out += "  ";
            appendHex(out, record.structAction(), 2);
            out += "  ";
            appendHex(out, record.tagId(), 16);
            out += "  ";
            appendHex(out, record.timestamp(), 14);
            out += "  ";
            appendHex(out, record.filterset(), 2);
        } else {
            out.append(42, ' '); // the line keeps its 62 characters
        }
        out += '\n';
        return;
    }
    // Every text is hex digits, a number or empty: nothing needs quoting.
    out += ',';
    if (full) {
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
