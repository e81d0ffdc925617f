#include "protocol/eventline.h"

#include "protocol/valuetexts.h"

#include <cstring>

namespace dravion {

EventFields eventFields(const TagEventRecord& record)
{
    EventFields fields;
    std::size_t i = 0;
    forEachEventField([&](const EventField& field) {
        if (hasField(record, field))
            fields.texts[i] = hexText(field.value(record), field.width);
        ++i;
    });
    return fields;
}

void writeEventLine(const TagEventRecord& record, char* out)
{
    // Every field's text has the full width of its place, so the places are filled exactly; the
    // line of a head alone keeps spaces in the four places it has no field for.
    std::memset(out, ' ', eventLineLength);
    char* at = out;
    forEachEventField([&](const EventField& field) {
        if (hasField(record, field))
            writeHexDigits(at, field.value(record), field.width);
        at += field.width + 2;
    });
}

QString eventLine(const TagEventRecord& record)
{
    char line[eventLineLength];
    writeEventLine(record, line);
    return QString::fromLatin1(line, eventLineLength);
}

EventFields lineFields(QStringView line)
{
    EventFields fields;
    for (int i = 0; i < EventFields::count; ++i) {
        const FieldPlace place = eventLinePlaces[std::size_t(i)];
        fields.texts[std::size_t(i)] = line.mid(place.start, place.width).toString();
    }
    return fields;
}

} // namespace dravion
