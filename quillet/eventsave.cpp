#include "quillet/eventsave.h"

#include "protocol/eventfields.h"
#include "protocol/eventline.h"
#include "protocol/valuetexts.h"

#include <utility>

namespace quillet {

using dravion::EventField;
using dravion::forEachEventField;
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
    // The fields' captions, as the window's labels name them.
    QByteArray header;
    forEachEventField([&](const EventField& field) {
        if (!header.isEmpty())
            header += ',';
        header += field.caption;
        if (field.decimalCaption)
            header.append(',').append(field.decimalCaption);
    });
    return header + "\r\n";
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
    // a number. A record that is not a full event record has the head's three only, the other
    // columns empty. Every text is hex digits, a number or empty: nothing needs quoting.
    bool first = true;
    forEachEventField([&](const EventField& field) {
        if (!std::exchange(first, false))
            out += ',';
        const bool has = dravion::hasField(record, field);
        if (has)
            appendHex(out, field.value(record), field.width);
        if (field.decimalCaption) {
            out += ',';
            if (has)
                out += QByteArray::number(field.value(record));
        }
    });
    out += "\r\n";
}

} // namespace quillet
