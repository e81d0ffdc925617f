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

void enter(Simulator& simulator, const QStringList& arguments)
{
    const quint64 tag = parseTag(arguments[0]);
    if (!simulator.enterTag(tag))
        throw Failure(QStringLiteral("tag %1 is already in the field").arg(tagText(tag)));
}

void leave(Simulator& simulator, const QStringList& arguments)
{
    const quint64 tag = parseTag(arguments[0]);
    if (!simulator.leaveTag(tag))
        throw Failure(QStringLiteral("tag %1 is not in the field").arg(tagText(tag)));
}

void event(Simulator& simulator, const QStringList& arguments)
{
    const quint32 cmd = parseHexNumber(arguments[0], 4, "command");
    const quint32 action = parseHexNumber(arguments[1], 2, "action");
    simulator.sendEvent(quint16(cmd), quint8(action), parseTag(arguments[2]));
}

void raw(Simulator& simulator, const QStringList& arguments)
{
    simulator.sendRaw(parseBytes(arguments));
}

void flash(Simulator& simulator, const QStringList& arguments)
{
    const quint64 tag = parseTag(arguments[0]);
    if (!simulator.setFlash(tag, parseBytes(arguments.mid(1))))
        throw Failure(QStringLiteral("a tag's flash holds %1 bytes").arg(World::flashSize));
}

void close(Simulator& simulator, const QStringList&)
{
    simulator.closeClients();
}

void reset(Simulator& simulator, const QStringList&)
{
    simulator.resetClients();
}

void quit(Simulator&, const QStringList&) {}

QString usage(const ScriptCommand& command)
{
    return command.arguments.isEmpty()
               ? command.name.toString()
               : QStringLiteral("%1 %2").arg(command.name, command.arguments);
}

} // namespace

const QList<ScriptCommand>& scriptCommands()
{
    static const QList<ScriptCommand> commands = {
        {u"enter", u"TAG", 1, 1, u"the tag enters the field", enter},
        {u"leave", u"TAG", 1, 1, u"the tag leaves the field", leave},
        {u"event", u"CMD ACTION TAG", 3, 3,
         u"a tag event record with any command and action; the field stays as it is", event},
        {u"raw", u"HEX...", 1, -1, u"bytes as they are, to every client", raw},
        {u"flash", u"TAG HEX...", 2, -1, u"the tag's flash from its first byte", flash},
        {u"close", u"", 0, 0, u"closes every client once what was sent to it has gone out", close},
        {u"reset", u"", 0, 0, u"resets every client's connection (RST)", reset},
        {u"quit", u"", 0, 0, u"stops the simulator", quit, true},
    };
    return commands;
}

QString scriptHelp(QStringView indent)
{
    qsizetype width = 0;
    for (const ScriptCommand& command : scriptCommands())
        width = std::max(width, usage(command).size());
    QStringList lines;
    for (const ScriptCommand& command : scriptCommands())
        lines << QStringLiteral("%1%2  %3")
                     .arg(indent)
                     .arg(usage(command), -int(width))
                     .arg(command.description);
    return lines.join(u'\n');
}

ScriptReply runScriptLine(Simulator& simulator, QStringView line)
{
    const QString simplified = line.toString().simplified();
    if (simplified.isEmpty() || simplified.startsWith(u'#'))
        return {};
    const QStringList words = simplified.split(u' ');
    const QStringList arguments = words.mid(1);
    const auto& commands = scriptCommands();
    const auto command =
        std::find_if(commands.begin(), commands.end(),
                     [&](const ScriptCommand& c) { return c.name == words.front(); });
    try {
        if (command == commands.end())
            throw Failure(QStringLiteral("unknown command '%1'").arg(words.front()));
        if (arguments.size() < command->minArguments ||
            (command->maxArguments >= 0 && arguments.size() > command->maxArguments))
            throw Failure(QStringLiteral("usage: %1").arg(usage(*command)));
        command->run(simulator, arguments);
        return {QStringLiteral("ok"), command->quits};
    } catch (const Failure& failure) {
        return {QStringLiteral("error: ") + failure.text()};
    }
}

void ScriptLines::append(QByteArrayView bytes)
{
    if (start_ > 0) {
        pending_.remove(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    if (skipping_) {
        const qsizetype end = bytes.indexOf('\n');
        if (end < 0)
            return;
        skipping_ = false;
        bytes = bytes.sliced(end + 1);
    }
    pending_.append(bytes);
    if (pending_.indexOf('\n', scanned_) < 0) {
        scanned_ = pending_.size();
        if (pending_.size() > lineLimit) {
            pending_.clear();
            scanned_ = 0;
            skipping_ = true;
            tooLong_ = true;
        }
    }
}

std::optional<ScriptLines::Line> ScriptLines::next()
{
    if (std::exchange(tooLong_, false))
        return Line{{}, true};
    const qsizetype end = pending_.indexOf('\n', scanned_);
    if (end < 0) {
        scanned_ = pending_.size();
        return std::nullopt;
    }
    Line line;
    if (end - start_ > lineLimit)
        line.tooLong = true;
    else
        line.text = pending_.sliced(start_, end - start_);
    start_ = end + 1;
    scanned_ = start_;
    return line;
}

std::optional<ScriptLines::Line> ScriptLines::rest()
{
    if (std::optional<Line> line = next())
        return line;
    if (skipping_ || heldBytes() == 0)
        return std::nullopt;
    Line line{pending_.sliced(start_)};
    pending_.clear();
    start_ = scanned_ = 0;
    return line;
}

QString scriptLineTooLong()
{
    return QStringLiteral("error: a line longer than %1 bytes; skipped up to its end")
        .arg(ScriptLines::lineLimit);
}

} // namespace dravion::sim
