/*
 * Turns lines of text into calls on the simulator and runs them in order as the input arrives.
 * ScriptRunner::append() hands the bytes to ScriptLines, takes out each complete line and gives it
 * to runScriptLine(), which looks up the first word in the command table, checks the number of
 * arguments and runs the handler. A handler throws Failure for arguments it cannot use; that
 * becomes an error reply and the script goes on. A handler that needs a pause returns a
 * ScriptWait, and the runner then holds the answer and the later lines until endWait().
 */
#include "simulator/script.h"

#include "protocol/failure.h"
#include "protocol/valuetexts.h"
#include "simulator/simulator.h"

#include <QStringList>

#include <algorithm>

namespace dravion::sim {

namespace {

// all_of() is true for an empty range, so without the first test an empty text would pass as hex.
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

// The callers ask for at most 14 digits, which is 56 bits, so the conversion cannot overflow.
quint64 parseHexNumber(const QString& text, int maxDigits, const char* what)
{
    if (text.size() > maxDigits || !isHex(text))
        throw Failure(QStringLiteral("'%1' is not a %2 of at most %3 hex digits")
                          .arg(text, QLatin1String(what))
                          .arg(maxDigits));
    return text.toULongLong(nullptr, 16);
}

// Times and counts are decimal, as a person writes them: "sleep 500" is half a second.
quint64 parseDecimal(const QString& text, quint64 max, const char* what)
{
    // Ten digits at most keep the conversion within 64 bits before the value is compared with max.
    // Leading zeros count as digits: "0000000005" is 5, one more zero is refused.
    const bool digits =
        !text.isEmpty() && text.size() <= 10 &&
        std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
    const quint64 value = digits ? text.toULongLong() : 0;
    if (!digits || value > max)
        throw Failure(QStringLiteral("'%1' is not a %2 from 0 to %3 (decimal)")
                          .arg(text, QLatin1String(what))
                          .arg(max));
    return value;
}

// The words may split the bytes anywhere ("0A 1B", "0A1B"), but not inside a byte.
QByteArray parseBytes(const QStringList& words)
{
    const QString hex = words.join(QString());
    // The joined digits are what is checked: "0A 1B" has four and gives two bytes, "0A 1" has
    // three and fails.
    if (!isHex(hex) || hex.size() % 2 != 0)
        throw Failure(QStringLiteral("'%1' is not an even number of hex digits").arg(hex));
    return QByteArray::fromHex(hex.toLatin1());
}

ScriptWait enter(Simulator& simulator, const QStringList& arguments)
{
    // The index is valid because runScriptLine() has checked the table's minimum number of
    // arguments before the call; a lower minimum there would break it.
    const quint64 tag = parseTag(arguments[0]);
    if (!simulator.enterTag(tag))
        throw Failure(QStringLiteral("tag %1 is already in the field").arg(tagText(tag)));
    return {};
}

ScriptWait leave(Simulator& simulator, const QStringList& arguments)
{
    const quint64 tag = parseTag(arguments[0]);
    if (!simulator.leaveTag(tag))
        throw Failure(QStringLiteral("tag %1 is not in the field").arg(tagText(tag)));
    return {};
}

ScriptWait event(Simulator& simulator, const QStringList& arguments)
{
    const quint64 cmd = parseHexNumber(arguments[0], 4, "command");
    const quint64 action = parseHexNumber(arguments[1], 2, "action");
    const quint64 tag = parseTag(arguments[2]);
    // Stays empty when no timestamp is given, which keeps that case apart from a given 0.
    std::optional<quint64> timestamp;
    if (arguments.size() > 3)
        timestamp = parseHexNumber(arguments[3], 14, "timestamp");
    const quint64 filterset =
        arguments.size() > 4 ? parseHexNumber(arguments[4], 2, "filterset") : 0;
    // The digit limits above make the casts lossless: 4 hex digits fit 16 bits, 2 fit 8.
    simulator.sendEvent(quint16(cmd), quint8(action), tag, timestamp, quint8(filterset));
    return {};
}

ScriptWait raw(Simulator& simulator, const QStringList& arguments)
{
    simulator.sendRaw(parseBytes(arguments));
    return {};
}

ScriptWait flash(Simulator& simulator, const QStringList& arguments)
{
    const quint64 tag = parseTag(arguments[0]);
    if (!simulator.setFlash(tag, parseBytes(arguments.mid(1))))
        throw Failure(QStringLiteral("a tag's flash holds %1 bytes").arg(World::flashSize));
    return {};
}

ScriptWait sleepFor(Simulator&, const QStringList& arguments)
{
    // Nothing sleeps here: the time, one hour at most, goes back to the runner, which sets a
    // timer.
    return {std::chrono::milliseconds(parseDecimal(arguments[0], 3'600'000, "time in ms")), 0};
}

ScriptWait waitClients(Simulator&, const QStringList& arguments)
{
    return {std::nullopt, int(parseDecimal(arguments[0], 100'000, "number of clients"))};
}

ScriptWait close(Simulator& simulator, const QStringList&)
{
    simulator.closeClients();
    return {};
}

ScriptWait reset(Simulator& simulator, const QStringList&)
{
    simulator.resetClients();
    return {};
}

// Does nothing itself: the quits flag of its table entry reaches the runner through the reply.
ScriptWait quit(Simulator&, const QStringList&)
{
    return {};
}

QString usage(const ScriptCommand& command)
{
    return command.arguments.isEmpty()
               ? command.name.toString()
               : QStringLiteral("%1 %2").arg(command.name, command.arguments);
}

} // namespace

const QList<ScriptCommand>& scriptCommands()
{
    // Built at the first call and kept from then on. The names and texts are views of string
    // literals, so they stay valid as long.
    static const QList<ScriptCommand> commands = {
        {u"enter", u"TAG", 1, 1, u"the tag enters the field", enter},
        {u"leave", u"TAG", 1, 1, u"the tag leaves the field", leave},
        {u"event", u"CMD ACTION TAG [TIMESTAMP [FILTERSET]]", 3, 5,
         u"a tag event record with any command and action; the clock's time and filterset 00 "
         u"unless given; the field stays as it is",
         event},
        {u"raw", u"HEX...", 1, -1, u"bytes as they are, to every client", raw},
        {u"flash", u"TAG HEX...", 2, -1, u"the tag's flash from its first byte", flash},
        {u"close", u"", 0, 0, u"closes every client once what was sent to it has gone out", close},
        {u"reset", u"", 0, 0, u"resets every client's connection (RST)", reset},
        {u"sleep", u"MS", 1, 1,
         u"the next line runs MS milliseconds later; clients are served meanwhile", sleepFor},
        {u"wait-clients", u"N", 1, 1, u"the next line runs once at least N clients are logged in",
         waitClients},
        {u"quit", u"", 0, 0, u"stops the simulator", quit, true},
    };
    return commands;
}

QString scriptHelp(QStringView indent)
{
    // The first pass finds the widest usage, the second pads to it; a negative width aligns left.
    // The usage of "event" is the widest with 44 characters, so "enter TAG" with 9 gets 35 spaces.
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
    // simplified() trims the ends and makes each run of white space one space, so the split yields
    // no empty words and a carriage return before the line feed does no harm.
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
        const ScriptWait wait = command->run(simulator, arguments);
        // Reached only if the handler has not thrown, so "quit now" is answered with the usage and
        // does not quit.
        return {QStringLiteral("ok"), command->quits, wait};
    } catch (const Failure& failure) {
        return {QStringLiteral("error: ") + failure.text(), false, {}};
    }
}

void ScriptLines::append(QByteArrayView bytes)
{
    // next() merely moves start_ forward; the lines taken are removed here, once per piece instead
    // of once per line.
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
    // The search goes on where the last one stopped: after "ab", a following "c\n" is searched
    // from offset 2.
    if (pending_.indexOf('\n', scanned_) < 0) {
        scanned_ = pending_.size();
        // With no line feed found, pending_ holds a single unfinished line, so clearing it loses
        // no other line.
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
    // Told first, because whatever pending_ holds now came after the line that was dropped.
    if (std::exchange(tooLong_, false))
        return Line{{}, true};
    const qsizetype end = pending_.indexOf('\n', scanned_);
    if (end < 0) {
        scanned_ = pending_.size();
        return std::nullopt;
    }
    Line line;
    // A long line whose line feed is already here was not caught by append(); it is stepped over
    // whole, with nothing left to skip. Exactly lineLimit bytes still pass.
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
    // While skipping, the unfinished line has already been told as too long, so it is not reported
    // again.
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

ScriptRunner::ScriptRunner(Simulator& simulator, QObject* parent)
    : QObject(parent), simulator_(simulator)
{
    sleep_.setSingleShot(true);
    sleep_.setTimerType(Qt::PreciseTimer);
    connect(&sleep_, &QTimer::timeout, this, &ScriptRunner::endWait);
    // Not from within the login: the lines that run next may close or reset that very client.
    connect(
        &simulator_, &Simulator::clientLoggedIn, this,
        [this] {
            // Each login queues a call of its own, and one may arrive after the wait is over;
            // loggedIn_ is 0 then and the call is ignored.
            if (loggedIn_ > 0 && simulator_.loggedInCount() >= loggedIn_)
                endWait();
        },
        Qt::QueuedConnection);
}

void ScriptRunner::append(QByteArrayView bytes)
{
    lines_.append(bytes);
    runLines();
}

void ScriptRunner::finish()
{
    // Remembered, since a wait may be holding lines now: the runLines() in endWait() then takes
    // the last line too.
    ended_ = true;
    runLines();
}

void ScriptRunner::runLines()
{
    // Asked again before each line, because the line just run may have started a wait or quit.
    while (wantsInput()) {
        const std::optional<ScriptLines::Line> line = ended_ ? lines_.rest() : lines_.next();
        if (!line)
            return;
        runLine(*line);
    }
}

void ScriptRunner::runLine(const ScriptLines::Line& line)
{
    if (line.tooLong) {
        emit replied(scriptLineTooLong());
        return;
    }
    const ScriptReply reply = runScriptLine(simulator_, QString::fromUtf8(line.text));
    // Even "sleep 0" goes through the timer, so its answer comes from a later turn of the event
    // loop.
    if (reply.wait.sleep) {
        held_ = reply.text;
        sleep_.start(*reply.wait.sleep);
        return;
    }
    // With two clients logged in, "wait-clients 3" is held, while "wait-clients 2" falls through
    // and is answered at once.
    if (reply.wait.loggedIn > simulator_.loggedInCount()) {
        held_ = reply.text;
        loggedIn_ = reply.wait.loggedIn;
        return;
    }
    if (!reply.text.isEmpty())
        emit replied(reply.text);
    if (reply.quit) {
        // Set before the signal, so that a slot asking wantsInput() already gets false.
        quit_ = true;
        emit quitRequested();
    }
}

void ScriptRunner::endWait()
{
    // Both kinds of wait are cleared before the answer goes out; otherwise isWaiting() would stay
    // true and runLines() would run nothing.
    sleep_.stop();
    loggedIn_ = 0;
    emit replied(std::exchange(held_, {}));
    runLines();
    // The lines just run may have begun another wait, whose own end then asks for input, or may
    // have quit.
    if (wantsInput())
        emit inputWanted();
}

} // namespace dravion::sim
