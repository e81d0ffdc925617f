#include "simulator/script.h"

#include "protocol/failure.h"
#include "protocol/valuetexts.h"
#include "simulator/simulator.h"

#include <QStringList>

#include <algorithm>

namespace dravion::sim {

namespace {

bool isHexDigit(QChar c)
{
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

bool isHex(QStringView text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), isHexDigit);
}

quint64 parseTag(const QString& text)
{
    if (text.size() != 16 || !isHex(text))
        throw Failure(QStringLiteral("'%1' is not a tag of 16 hex digits").arg(text));
    return tagTextToBytes(text);
}

quint32 parseHexNumber(const QString& text, int maxDigits, const char* what)
{
    if (text.size() > maxDigits || !isHex(text))
        throw Failure(QStringLiteral("'%1' is not a %2 of at most %3 hex digits")
                          .arg(text, QLatin1String(what))
                          .arg(maxDigits));
    return text.toUInt(nullptr, 16);
}

// The words may split the bytes anywhere ("0A 1B", "0A1B"), but not inside a byte.
QByteArray parseBytes(const QStringList& words)
{
    const QString hex = words.join(QString());
    if (!isHex(hex) || hex.size() % 2 != 0)
        throw Failure(QStringLiteral("'%1' is not an even number of hex digits").arg(hex));
    return QByteArray::fromHex(hex.toLatin1());
}

void expectWords(const QStringList& words, qsizetype count, const char* usage)
{
    if (words.size() != count)
        throw Failure(QStringLiteral("usage: %1").arg(QLatin1String(usage)));
}

} // namespace

ScriptReply runScriptLine(Simulator& simulator, QStringView line)
{
    const QString simplified = line.toString().simplified();
    if (simplified.isEmpty() || simplified.startsWith(u'#'))
        return {};
    const QStringList words = simplified.split(u' ');
    const QString& command = words.front();
    const auto ok = [] { return ScriptReply{QStringLiteral("ok")}; };
    try {
        if (command == u"enter" || command == u"leave") {
            expectWords(words, 2, "enter|leave TAG");
            const quint64 tag = parseTag(words[1]);
            const bool entering = command == u"enter";
            if (!(entering ? simulator.enterTag(tag) : simulator.leaveTag(tag)))
                throw Failure(QStringLiteral("tag %1 is %2 the field")
                                  .arg(tagText(tag), entering ? u"already in" : u"not in"));
            return ok();
        }
        if (command == u"event") {
            expectWords(words, 4, "event CMD ACTION TAG");
            const quint32 cmd = parseHexNumber(words[1], 4, "command");
            const quint32 action = parseHexNumber(words[2], 2, "action");
            simulator.sendEvent(quint16(cmd), quint8(action), parseTag(words[3]));
            return ok();
        }
        if (command == u"raw") {
            if (words.size() < 2)
                throw Failure(QStringLiteral("usage: raw HEX..."));
            simulator.sendRaw(parseBytes(words.mid(1)));
            return ok();
        }
        if (command == u"flash") {
            if (words.size() < 3)
                throw Failure(QStringLiteral("usage: flash TAG HEX..."));
            const quint64 tag = parseTag(words[1]);
            if (!simulator.setFlash(tag, parseBytes(words.mid(2))))
                throw Failure(QStringLiteral("a tag's flash holds %1 bytes").arg(World::flashSize));
            return ok();
        }
        if (command == u"close") {
            expectWords(words, 1, "close");
            simulator.closeClients();
            return ok();
        }
        if (command == u"reset") {
            expectWords(words, 1, "reset");
            simulator.resetClients();
            return ok();
        }
        if (command == u"quit") {
            expectWords(words, 1, "quit");
            return {QStringLiteral("ok"), true};
        }
        throw Failure(QStringLiteral("unknown command '%1'").arg(command));
    } catch (const Failure& failure) {
        return {QStringLiteral("error: ") + failure.text()};
    }
}

} // namespace dravion::sim
