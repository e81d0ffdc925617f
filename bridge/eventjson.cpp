/*
 * Writes the bridge's JSON straight into byte arrays. eventJson() walks the shared table of event
 * fields and adds the reader, the time of receipt and the buffered flag; it expects the reader's
 * name already quoted by jsonString(), so that the escaping is done once per reader and not per
 * event.
 */
#include "bridge/eventjson.h"

#include "protocol/eventfields.h"
#include "protocol/valuetexts.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace dravion::bridge {

namespace {

void appendHex(QByteArray& out, quint64 value, int width)
{
    const qsizetype at = out.size();
    // The array grows first and data() is taken afterwards, since growing may move the buffer.
    out.resize(at + width);
    writeHexDigits(out.data() + at, value, width);
}

} // namespace

QByteArray jsonString(const QString& text)
{
    // QJsonDocument needs an array or object at the top, so the text is wrapped and the brackets
    // cut off: ["gate"] becomes "gate", quotes and escapes kept.
    QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.sliced(1, array.size() - 2);
}

QByteArray isoTime(qint64 msecsSinceEpoch)
{
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC)
        .toString(Qt::ISODateWithMs)
        .toLatin1();
}

QByteArray eventJson(const TagEventRecord& event, const QByteArray& readerJson,
                     qint64 receivedMsecs, bool buffered)
{
    // The client's JSON lines from the same table: counts and the timestamp's value as numbers,
    // codes and IDs as strings of hex digits.
    QByteArray out;
    out.reserve(240 + readerJson.size());
    forEachEventField([&](const EventField& field) {
        if (!hasField(event, field))
            return;
        // An empty out marks the first field present, which opens the object.
        out.append(out.isEmpty() ? "{\"" : ",\"").append(field.name);
        if (field.asNumber) {
            out.append("\":").append(QByteArray::number(field.value(event)));
        } else {
            out.append("\":\"");
            appendHex(out, field.value(event), field.width);
            out.append('"');
        }
        if (field.decimalName)
            out.append(",\"")
                .append(field.decimalName)
                .append("\":")
                .append(QByteArray::number(field.value(event)));
    });
    out.append(",\"reader\":");
    out.append(readerJson);
    out.append(",\"received\":\"");
    out.append(isoTime(receivedMsecs));
    out.append(buffered ? "\",\"buffered\":true}" : "\",\"buffered\":false}");
    return out;
}

QByteArray tagsJson(const std::vector<quint64>& tags)
{
    QByteArray out;
    // Each ID takes 16 digits, two quotes and a comma, hence 19. IDs are strings because many JSON
    // parsers lose digits of integers above 2^53.
    out.reserve(2 + qsizetype(tags.size()) * 19);
    out.append('[');
    for (std::size_t i = 0; i < tags.size(); ++i) {
        out.append(i == 0 ? "\"" : ",\"");
        appendHex(out, tags[i], 16);
        out.append('"');
    }
    out.append(']');
    return out;
}

} // namespace dravion::bridge
