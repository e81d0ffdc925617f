#include "bridge/eventjson.h"

#include "protocol/valuetexts.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

namespace dravion::bridge {

namespace {

void appendHex(QByteArray& out, quint64 value, int width)
{
    const qsizetype at = out.size();
    out.resize(at + width);
    writeHexDigits(out.data() + at, value, width);
}

} // namespace

QByteArray jsonString(const QString& text)
{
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
    QByteArray out;
    out.reserve(240 + readerJson.size());
    out.append("{\"init\":\"");
    appendHex(out, event.structInit(), 8);
    out.append("\",\"cmd\":\"");
    appendHex(out, event.structCmd(), 4);
    out.append("\",\"length\":\"");
    appendHex(out, event.structLength(), 4);
    out.append("\",\"action\":\"");
    appendHex(out, event.structAction(), 2);
    out.append("\",\"tag\":\"");
    appendHex(out, event.tagId(), 16);
    out.append("\",\"timestamp\":\"");
    appendHex(out, event.timestamp(), 14);
    out.append("\",\"timestamp_value\":");
    out.append(QByteArray::number(event.timestamp()));
    out.append(",\"filterset\":\"");
    appendHex(out, event.filterset(), 2);
    out.append("\",\"reader\":");
    out.append(readerJson);
    out.append(",\"received\":\"");
    out.append(isoTime(receivedMsecs));
    out.append(buffered ? "\",\"buffered\":true}" : "\",\"buffered\":false}");
    return out;
}

QByteArray tagsJson(const std::vector<quint64>& tags)
{
    QByteArray out;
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
