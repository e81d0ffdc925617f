/*
 * Turns the program's argument list into either a filled Invocation or a help or version text to
 * print; usage and input errors found on the way are thrown as UsageError. The command table
 * drives it: its entries supply the parser's options, the help pages and the number of positional
 * arguments. Arguments are parsed twice, first with every command's options to find the command's
 * words, then with only that command's options to judge them. The connection settings are filled
 * next, the timeout before the password that is read under it, then the formats and the command's
 * own arguments.
 */
#include "cli/invocation.h"

#include "cli/commandtable.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/flashtexts.h"
#include "protocol/passwordfile.h"
#include "protocol/records.h"
#include "protocol/transport.h"
#include "protocol/valuetexts.h"

#include <QCommandLineParser>
#include <QFile>

#include <limits>

namespace dravion::cli {

namespace {

const QString exitCodes = QStringLiteral(
    "Exit codes: 0 done; 1 the reader refused the password, reported an error, or\n"
    "gave a write result other than OK; 2 a usage or input error (nothing was\n"
    "sent), or the output could not be written; 3 the connection could not be made,\n"
    "broke or timed out. SIGINT, SIGTERM or SIGHUP ends the program by that signal.\n");

// The bridge's own (bridge/bridge.h).
const QString bridgeExitCodes =
    QStringLiteral("Exit codes: 0 stopped by SIGTERM or SIGINT; 2 a bad configuration or usage\n"
                   "(nothing was connected); 3 the broker refused the bridge (its user name,\n"
                   "password or client id). A broker that cannot be reached is no error: the\n"
                   "bridge waits.\n");

using table::CommandSpec;
using table::OptionSpec;

// The view carries its own length and need not end in a null byte, so the size is always handed on
// with the pointer.
QString text(std::string_view view)
{
    return QString::fromUtf8(view.data(), qsizetype(view.size()));
}

// The command a table entry stands for.
Command commandOf(table::CommandBit bit)
{
    // Entries without a case of their own end up as Capture, so a new command bit needs a case
    // here before parseArguments can tell it apart.
    switch (bit) {
    case table::EventsBit:
        return Command::Events;
    case table::BufferGetBit:
        return Command::BufferGet;
    case table::BufferClearBit:
        return Command::BufferClear;
    case table::TagsBit:
        return Command::Tags;
    case table::FlashReadBit:
        return Command::FlashRead;
    case table::FlashWriteBit:
        return Command::FlashWrite;
    case table::BridgeBit: // run by the bridge before the parser sees it
    case table::CaptureBit:
    default:
        return Command::Capture;
    }
}

// Fills lines greedily up to `width`. Splitting at spaces drops runs of them, and a word longer
// than the width gets a line to itself, uncut.
QString wrapped(const QString& text, qsizetype width = 79)
{
    QString out;
    qsizetype lineStart = 0;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        // `lineStart` is where the current line begins in `out`; the 1 is the space before the
        // word. With width 10, "alpha beta gamma" puts beta on the first line (5 + 1 + 4 = 10, not
        // above 10) and gamma on the next (10 + 1 + 5 = 16).
        if (out.size() > lineStart && out.size() - lineStart + 1 + word.size() > width) {
            out += u'\n';
            lineStart = out.size();
        } else if (out.size() > lineStart) {
            // Just after a break `out` ends at `lineStart`, so neither branch runs and the new
            // line starts without a space.
            out += u' ';
        }
        out += word;
    }
    return out;
}

// The default goes inside the sentence: the full stop is taken off and put back behind the
// bracket, so "Port." with a default of 5 becomes "Port (default: 5)." A help text without a
// default stays as the table has it.
QString optionHelp(const OptionSpec& option)
{
    QString help = text(option.help);
    if (!option.defaultValue.empty()) {
        if (help.endsWith(u'.'))
            help.chop(1);
        help += QStringLiteral(" (default: %1).").arg(text(option.defaultValue));
    }
    return help;
}

QCommandLineOption makeOption(const OptionSpec& option)
{
    QStringList names;
    if (option.shortName)
        names << QString(QLatin1Char(option.shortName));
    names << text(option.name);
    if (!option.alias.empty())
        names << text(option.alias);
    // With a default value set, value() returns it while isSet() stays false. parseArguments
    // counts on both: it reads the timeout without asking whether it was given, and lets the
    // environment step in where isSet() is false. An empty value name makes the option a plain
    // switch that takes no value.
    return QCommandLineOption(names, optionHelp(option), text(option.value),
                              text(option.defaultValue));
}

// The options a command takes: its own first, then those of every command.
void addOptions(QCommandLineParser& parser, unsigned commands)
{
    // The parser lists options in the order they were added, so two passes over the table put the
    // shared ones last in the help. Only an option whose mask equals EveryCommand counts as
    // shared; one that several commands take still comes in the first pass.
    for (const bool common : {false, true})
        for (const OptionSpec& option : table::options)
            if ((option.commands & commands) && (option.commands == table::EveryCommand) == common)
                parser.addOption(makeOption(option));
}

// Every option of any command, each name once: finds the command's words wherever the options
// stand.
void addEveryOption(QCommandLineParser& parser)
{
    QStringList added;
    for (const OptionSpec& option : table::options) {
        QCommandLineOption made = makeOption(option);
        QStringList names = made.names();
        // Several table entries may carry the same name for different commands, and
        // QCommandLineParser refuses an option with a name it already knows. The names seen before
        // are taken out, and an entry with none left is skipped; the first entry thus decides
        // whether a name takes a value.
        names.removeIf([&](const QString& name) { return added.contains(name); });
        if (names.isEmpty())
            continue;
        added += names;
        // The value name must stay, or the parser would take an option's value for a positional
        // word and miss the command. Defaults are left out, since this parser is asked only for
        // positional words, help and version.
        parser.addOption(QCommandLineOption(names, made.description(), made.valueName()));
    }
}

QString topHelp()
{
    QString help = QStringLiteral(
        "Usage: dravion COMMAND [options]\n"
        "\n"
        "A command-line client of the Dravion network RFID reader, for scripts, test\n"
        "rigs and captures.\n"
        "\n"
        "Commands:\n");
    constexpr qsizetype column = 25;
    const auto entry = [&](QString left, const QString& right) {
        // The right-hand text starts at `column`, with at least one space before it. With the
        // indent of 2, a left part of 22 characters still fits (24 + 1 = 25) and is padded; one of
        // 23 stands on its own line and the text begins on the next.
        left = QStringLiteral("  ") + left;
        if (left.size() + 1 > column)
            left += u'\n' + QString(column, u' ');
        else
            left = left.leftJustified(column);
        // Wrapping to the 54 characters that remain comes first, then each break gets the indent;
        // the other way round, wrapped() would swallow the indent's spaces.
        help += left + wrapped(right, 79 - column).replace(u'\n', u'\n' + QString(column, u' ')) +
                u'\n';
    };
    for (const CommandSpec& command : table::commands) {
        QString usage = text(command.usage);
        usage.remove(QStringLiteral(" [options]"));
        entry(usage, text(command.summary));
    }
    help += QStringLiteral("\nOptions of every command:\n");
    for (const OptionSpec& option : table::options) {
        if (option.commands != table::EveryCommand)
            continue;
        QString left = option.shortName ? QStringLiteral("-%1, ").arg(QLatin1Char(option.shortName))
                                        : QString();
        left += QStringLiteral("--") + text(option.name);
        if (!option.value.empty())
            left += u' ' + text(option.value);
        entry(left, optionHelp(option));
    }
    return help + u'\n' + exitCodes +
           QStringLiteral("\n`dravion COMMAND --help` describes a command, `man dravion` all.\n");
}

// The parser here never parses anything: it is filled from the table for the layout of its help
// text alone.
QString commandHelp(const CommandSpec& command)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(wrapped(text(command.description)));
    addOptions(parser, command.bit);
    for (const table::ArgumentSpec& argument : command.arguments)
        if (!argument.name.empty())
            parser.addPositionalArgument(text(argument.name), text(argument.help));
    QString help = parser.helpText();
    // Qt's first line names the executable and puts the options first.
    help = help.mid(help.indexOf(u'\n'));
    // The cut above keeps the line break it found, so together with the one added here a blank
    // line follows the usage.
    return QStringLiteral("Usage: dravion ") + text(command.usage) + u'\n' + help + u'\n' +
           (command.bit == table::BridgeBit ? bridgeExitCodes : exitCodes);
}

// Looks for one entry with both the name and the command's bit, as a name can occur in several
// entries. Callers ask this before isSet() or value(), because Qt prints a warning when asked
// about an option the parser was never given. Only the long name is compared, not the short name
// or the alias.
bool takes(const CommandSpec& command, std::string_view option)
{
    for (const OptionSpec& entry : table::options)
        if (entry.name == option && (entry.commands & command.bit))
            return true;
    return false;
}

// Both bounds are allowed values. `what` says where the text came from and opens the message: a 0
// from DRAVION_PORT gives "DRAVION_PORT: 0 is outside 1 to 65535".
qint32 number(const QString& what, const QString& text, qint64 min, qint64 max)
{
    qint32 value = 0;
    try {
        value = parseNumber(text);
    } catch (const ConversionError&) {
        throw UsageError{QStringLiteral("%1: '%2' is not a number; give a number from %3 to %4 "
                                        "(decimal, or hex behind $, x or 0x)")
                             .arg(what, text)
                             .arg(min)
                             .arg(max)};
    }
    if (value < min || value > max)
        throw UsageError{
            QStringLiteral("%1: %2 is outside %3 to %4").arg(what).arg(value).arg(min).arg(max)};
    return value;
}

// `source` is the option or the environment variable that supplied the text, so the message points
// at the one to correct.
QHostAddress address(const QString& text, const QString& source)
{
    // Only the plain dotted form, as in the tools' address box.
    const std::optional<QHostAddress> address = dottedIPv4(text);
    if (!address)
        throw UsageError{QStringLiteral("%1: '%2' is not an IPv4 address; give four "
                                        "numbers from 0 to 255 separated by dots")
                             .arg(source, text)};
    return *address;
}

// The environment's password as bytes. Windows keeps the environment in UTF-16, where qgetenv()
// would give it in the ANSI code page, a character outside that replaced by another one.
QByteArray passwordVariable()
{
#ifdef Q_OS_WIN
    return qEnvironmentVariable("DRAVION_PASSWORD").toUtf8();
#else
    // An unset variable gives an empty array here, so checkedPassword() gets the same input as for
    // an empty one.
    return qgetenv("DRAVION_PASSWORD");
#endif
}

// The password's characters are never shown, in no message: only what is wrong with them.
QByteArray readPassword(const QCommandLineParser& parser, int timeoutMs)
{
    try {
        // A password file named on the command line goes before the environment, which is then not
        // looked at.
        const QString password =
            parser.isSet(QStringLiteral("password-file"))
                ? readPasswordFile(parser.value(QStringLiteral("password-file")), timeoutMs,
                                   QStringLiteral("--password-file"))
                : checkedPassword(passwordVariable(), QStringLiteral("DRAVION_PASSWORD"));
        // The conversion stays inside the try so that a Failure from it also reaches the caller as
        // a UsageError.
        return encodeCodePage(password, QStringLiteral("the password"));
    } catch (const Failure& failure) {
        throw UsageError{failure.text()};
    }
}

// The exception is turned into a UsageError here because parseArguments does not catch
// ConversionError itself.
quint64 tagOf(const QString& text)
{
    try {
        return tagTextToBytes(text);
    } catch (const ConversionError&) {
        throw UsageError{QStringLiteral("TAG: '%1' is not a tag's text; give its 16 hex digits "
                                        "as the tools show them (e.g. E00401001A2B3C01)")
                             .arg(text)};
    }
}

QByteArray writeData(const QCommandLineParser& parser)
{
    // These names serve as option names, as the choice of how to read the value, and as the source
    // in the messages; exactly one must be set. An option given with an empty value still counts
    // as given.
    const QStringList sources = {QStringLiteral("hex"), QStringLiteral("text"),
                                 QStringLiteral("file")};
    QStringList given;
    for (const QString& source : sources)
        if (parser.isSet(source))
            given << source;
    if (given.isEmpty())
        throw UsageError{
            QStringLiteral("flash write: give the bytes with --hex, --text or --file")};
    if (given.size() > 1)
        throw UsageError{
            QStringLiteral("flash write: --hex, --text and --file exclude each other")};

    const QString& source = given.first();
    const QString value = parser.value(source);
    QByteArray data;
    try {
        if (source == u"hex")
            data = hexInputBytes(value, QStringLiteral("--hex"));
        else if (source == u"text")
            data = encodeCodePage(value, QStringLiteral("--text"));
    } catch (const Failure& failure) {
        // The final full stop is dropped to match the other usage messages, which end without one.
        QString text = failure.text();
        if (text.endsWith(u'.'))
            text.chop(1);
        throw UsageError{text};
    }
    if (source == u"file") {
        // "-": standard input.
        QFile file(value);
        const bool opened =
            value == u"-" ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
        if (!opened)
            throw UsageError{QStringLiteral("--file: %1: %2").arg(value, file.errorString())};
        // One byte more than can be written tells a file that is too long.
        data = file.read(FLASH_DATA_SIZE + 1);
        // A read that fails part way may still have returned bytes, so the error is checked before
        // the data is used.
        if (file.error() != QFileDevice::NoError)
            throw UsageError{QStringLiteral("--file: %1: %2").arg(value, file.errorString())};
        if (data.size() > FLASH_DATA_SIZE)
            throw UsageError{QStringLiteral("--file: %1 holds more than %2 bytes, more than can be "
                                            "written")
                                 .arg(value)
                                 .arg(FLASH_DATA_SIZE)};
    }
    // Catches --hex and --text; data from a file has already passed the same limit above, with a
    // message that does not claim to know the file's whole size.
    if (data.size() > FLASH_DATA_SIZE)
        throw UsageError{QStringLiteral("--%1: the input gives %2 bytes; at most %3 bytes can be "
                                        "written")
                             .arg(source)
                             .arg(data.size())
                             .arg(FLASH_DATA_SIZE)};
    return data;
}

} // namespace

// The result holds either an Invocation with an empty text, or no Invocation and a text to print.
// Help and version return before the environment, the password or the command's arguments are
// looked at, so they work without any of them.
Parsed parseArguments(const QStringList& arguments)
{
    // QCommandLineParser takes the first entry for the program's name and skips it; without one,
    // the command's first word would be lost.
    const QStringList withProgram = QStringList{QStringLiteral("dravion")} + arguments;
    constexpr qint64 maxInt = std::numeric_limits<qint32>::max();

    // Every option of every command: finds the command's words wherever the options stand.
    QCommandLineParser any;
    addEveryOption(any);
    // parse() reports a failure by its return value, where process() would print the message and
    // end the program.
    if (!any.parse(withProgram))
        throw UsageError{any.errorText()};

    const QStringList positional = any.positionalArguments();
    const CommandSpec* info = nullptr;
    QStringList words;
    for (const CommandSpec& candidate : table::commands) {
        const QStringList candidateWords = text(candidate.words).split(u' ');
        // A command can have more than one word: for "flash read" the first two positional words
        // are compared. mid() gives a shorter list when there are too few, which then does not
        // match.
        if (positional.mid(0, candidateWords.size()) == candidateWords) {
            info = &candidate;
            words = candidateWords;
        }
    }
    // This word is handled before the missing-command errors below, since `help` need not be a
    // table entry. The words after it must equal a command's words completely; part of a command
    // is an error.
    if (!positional.isEmpty() && positional.first() == u"help") {
        // dravion help [COMMAND]
        const QStringList asked = positional.mid(1);
        if (asked.isEmpty())
            return {std::nullopt, topHelp()};
        for (const CommandSpec& candidate : table::commands)
            if (asked == text(candidate.words).split(u' '))
                return {std::nullopt, commandHelp(candidate)};
        throw UsageError{QStringLiteral("help: no command '%1'; `dravion help` lists them")
                             .arg(asked.join(u' '))};
    }
    // No command matched. The help option is looked at before the errors, so an unknown word
    // together with --help still shows the general help.
    if (!info) {
        if (any.isSet(QStringLiteral("help")))
            return {std::nullopt, topHelp()};
        if (any.isSet(QStringLiteral("version")))
            return {std::nullopt,
                    QStringLiteral("dravion %1\n").arg(QStringLiteral(DRAVION_VERSION))};
        if (positional.isEmpty())
            throw UsageError{QStringLiteral("no command given; `dravion --help` lists them")};
        if (positional.first() == u"buffer")
            throw UsageError{QStringLiteral("buffer: say get or clear")};
        if (positional.first() == u"flash")
            throw UsageError{QStringLiteral("flash: say read or write")};
        throw UsageError{QStringLiteral("no command '%1'; `dravion --help` lists them")
                             .arg(positional.join(u' '))};
    }

    const QString name = text(info->words);
    QCommandLineParser parser;
    // Only this command's options are known from here on, so an option that belongs to another
    // command passes the first parse and is refused by this one.
    addOptions(parser, info->bit);
    if (!parser.parse(withProgram))
        throw UsageError{QStringLiteral("%1: %2").arg(name, parser.errorText())};
    if (parser.isSet(QStringLiteral("help")))
        return {std::nullopt, commandHelp(*info)};
    if (parser.isSet(QStringLiteral("version")))
        return {std::nullopt, QStringLiteral("dravion %1\n").arg(QStringLiteral(DRAVION_VERSION))};

    const QStringList rest = positional.mid(words.size());
    QStringList names;
    for (const table::ArgumentSpec& argument : info->arguments)
        if (!argument.name.empty())
            names << text(argument.name);
    // The count must match exactly. The switch at the end indexes `rest` without checking its
    // size, so the table's arguments for a command must agree with the positions read there.
    if (rest.size() != names.size()) {
        if (rest.size() > names.size())
            throw UsageError{
                QStringLiteral("%1: unexpected argument '%2'").arg(name, rest.at(names.size()))};
        throw UsageError{
            QStringLiteral("%1: give %2").arg(name, names.join(QStringLiteral(" and ")))};
    }

    Invocation run;
    run.command = commandOf(info->bit);
    ConnectionSettings& c = run.connection;
    // The environment's reader, where no option names one.
    const auto given = [&](const char* option, const char* variable) {
        const QString name = QLatin1StringView(option);
        // The order is option, then variable, then the option's default; a variable set to nothing
        // counts as unset. The second value names the origin for messages: with no --port and
        // DRAVION_PORT=abc the error begins with "DRAVION_PORT", while a default is reported under
        // the option's name.
        if (parser.isSet(name) || qEnvironmentVariableIsEmpty(variable))
            return std::pair{parser.value(name), QStringLiteral("--") + name};
        return std::pair{qEnvironmentVariable(variable), QString::fromLatin1(variable)};
    };
    const auto [addressText, addressSource] = given("address", "DRAVION_ADDRESS");
    c.address = address(addressText, addressSource);
    const auto [portText, portSource] = given("port", "DRAVION_PORT");
    // The range check comes before the cast, so narrowing to 16 bits loses nothing.
    c.port = quint16(number(portSource, portText, 1, 65535));
    c.timeoutMs =
        number(QStringLiteral("--timeout"), parser.value(QStringLiteral("timeout")), 1, maxInt);
    // Zero is accepted here, unlike for the timeout, whose lowest value is 1.
    c.keepAliveSeconds =
        number(QStringLiteral("--keepalive"), parser.value(QStringLiteral("keepalive")), 0, 86'400);
    c.quiet = parser.isSet(QStringLiteral("quiet"));
    c.verbose = parser.isSet(QStringLiteral("verbose"));
    if (c.quiet && c.verbose)
        throw UsageError{QStringLiteral("%1: --quiet and --verbose exclude each other").arg(name)};
    c.reconnect = takes(*info, "reconnect") && parser.isSet(QStringLiteral("reconnect"));
    // Must follow the timeout's line, as reading a password file uses it.
    c.password = readPassword(parser, c.timeoutMs);

    const auto isSet = [&](const char* name) { return parser.isSet(QLatin1StringView(name)); };
    const auto value = [&](const char* name) { return parser.value(QLatin1StringView(name)); };

    // Tags takes two of the three record formats; "line" is accepted but leaves the Invocation's
    // initial format alone, and "csv" is an error.
    if (run.command == Command::Tags && isSet("format")) {
        const QString name = value("format");
        if (name == u"jsonl")
            run.recordFormat = RecordFormat::Jsonl;
        else if (name != u"line")
            throw UsageError{
                QStringLiteral("--format: '%1' is not a format; give line or jsonl").arg(name)};
    }
    if (run.command == Command::Events || run.command == Command::BufferGet) {
        const std::optional<RecordFormat> format =
            recordFormatNamed(isSet("format") ? value("format") : QStringLiteral("line"));
        // Without the option the name is "line", which is known, so this error can only come from
        // a format that was given.
        if (!format)
            throw UsageError{
                QStringLiteral("--format: '%1' is not a format; give line, csv or jsonl")
                    .arg(value("format"))};
        run.recordFormat = *format;
    }
    if (run.command == Command::Capture && isSet("format")) {
        const QString name = value("format");
        if (name == u"pcap")
            run.captureFormat = CaptureFormat::Pcap;
        else if (name == u"dravion")
            run.captureFormat = CaptureFormat::Dravion;
        else
            throw UsageError{
                QStringLiteral("--format: '%1' is not a format; give pcap or dravion").arg(name)};
    }
    // Has to stand after the capture format is settled: --reconnect may come with the format left
    // at its initial value, and the check covers that as well.
    if (c.reconnect && run.command == Command::Capture && run.captureFormat == CaptureFormat::Pcap)
        throw UsageError{QStringLiteral("capture: --reconnect needs --format dravion; a packet "
                                        "capture holds one connection")};
    if (run.command == Command::FlashRead && isSet("format")) {
        const QString name = value("format");
        if (name == u"hex")
            run.flashFormat = FlashFormat::Hex;
        else if (name == u"text")
            run.flashFormat = FlashFormat::Text;
        else if (name == u"raw")
            run.flashFormat = FlashFormat::Raw;
        else if (name == u"jsonl")
            run.flashFormat = FlashFormat::Jsonl;
        else
            throw UsageError{
                QStringLiteral("--format: '%1' is not a format; give hex, text, raw or jsonl")
                    .arg(name)};
    }
    if (takes(*info, "count") && isSet("count"))
        run.count = number(QStringLiteral("--count"), value("count"), 1, maxInt);
    // isSet() is not asked, so without the option the table's default goes through the same number
    // check and must lie in its range. Commands without the option get defaultIdleMs.
    run.idleMs = takes(*info, "idle") ? number(QStringLiteral("--idle"), value("idle"), 1, maxInt)
                                      : defaultIdleMs;
    run.list = takes(*info, "list") && isSet("list");
    run.bufferFirst = takes(*info, "buffer-first") && isSet("buffer-first");
    run.lineTime = takes(*info, "time") && isSet("time");
    run.getBuffer = takes(*info, "get-buffer") && isSet("get-buffer");

    switch (run.command) {
    case Command::FlashRead:
        run.tagId = tagOf(rest.at(0));
        run.byteCount = number(QStringLiteral("COUNT"), rest.at(1), 0, FLASH_DATA_SIZE);
        break;
    case Command::FlashWrite:
        run.tagId = tagOf(rest.at(0));
        run.data = writeData(parser);
        // Without --bytes the count is the data's size, so 3 bytes give 3. With it the given
        // number stands, whatever the data's size, bounded only by FLASH_DATA_SIZE.
        run.byteCount = isSet("bytes")
                            ? number(QStringLiteral("--bytes"), value("bytes"), 0, FLASH_DATA_SIZE)
                            : int(run.data.size());
        break;
    case Command::Capture:
        run.file = rest.at(0);
        if (run.file.isEmpty())
            throw UsageError{QStringLiteral("capture: FILE is empty")};
        // The earlier format is written to a file only: it takes FILE's name once it is whole.
        if (run.file == u"-" && run.captureFormat == CaptureFormat::Dravion)
            throw UsageError{QStringLiteral("capture: - (standard output) takes a packet capture "
                                            "only; give a FILE with --format dravion")};
        break;
    default:
        break;
    }
    return {run, QString()};
}

} // namespace dravion::cli
