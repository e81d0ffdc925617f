#include "protocol/eventline.h"

#include "protocol/valuetexts.h"

#include <cstring>

namespace dravion {

EventFields eventFields(const TagEventRecord& record)
{
    EventFields fields;
    fields.texts[0] = hexText(record.structInit(), 8);
    fields.texts[1] = hexText(record.structCmd(), 4);
    fields.texts[2] = hexText(record.structLength(), 4);
    if (record.structLength() == TagEventRecord::length) {
        fields.texts[3] = hexText(record.structAction(), 2);
        fields.texts[4] = tagText(record.tagId());
        fields.texts[5] = timestampText(record.timestamp());
        fields.texts[6] = hexText(record.filterset(), 2);
    }
    return fields;
}

void writeEventLine(const TagEventRecord& record, char* out)
{
    // Every field's text has the full width of its place, so the places are filled exactly; the
    // line of a head alone keeps spaces in the four places it has no field for.
    std::memset(out, ' ', eventLineLength);
    const auto put = [out](int field, quint64 value) {
        const FieldPlace place = eventLinePlaces[std::size_t(field)];
        writeHexDigits(out + place.start, value, place.width);
    };
    put(0, record.structInit());
    put(1, record.structCmd());
    put(2, record.structLength());
    if (record.structLength() == TagEventRecord::length) {
        put(3, record.structAction());
        put(4, record.tagId());
        put(5, record.timestamp());
        put(6, record.filterset());
    }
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
