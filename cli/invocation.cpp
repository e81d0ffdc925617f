#include "cli/invocation.h"

#include "protocol/codepage.h"
#include "protocol/connection.h"
#include "protocol/failure.h"
#include "protocol/flashtexts.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

#include <QCommandLineParser>
#include <QFile>
#include <QStringDecoder>

#include <limits>

namespace dravion::cli {

namespace {

const QString exitCodes = QStringLiteral(
    "Exit codes: 0 done; 1 the reader refused the password, reported an error, or\n"
    "gave a write result other than OK; 2 a usage or input error (nothing was\n"
    "sent), or the output could not be written; 3 the connection could not be made,\n"
    "broke or timed out.\n");

struct CommandInfo
{
    Command command;
    QStringList words;
    QString usage;
    QString description;
    QStringList options;                      // besides the common ones
    QList<std::pair<QString, QString>> named; // positional arguments after the words
};

const QList<CommandInfo>& commandTable()
{
    static const QList<CommandInfo> table = {
        {Command::Events,
         {QStringLiteral("events")},
         QStringLiteral("dravion events [options]"),
         QStringLiteral(
             "Prints every record the reader sends on its own, one per line, as it comes: the "
             "live events of tags entering and leaving its field (command 0300), and any other "
             "record. Runs until interrupted (Ctrl+C or SIGTERM: exit code 0), until --count "
             "records, or until the connection ends (exit code 3)."),
         {QStringLiteral("format"), QStringLiteral("count")},
         {}},
        {Command::BufferGet,
         {QStringLiteral("buffer"), QStringLiteral("get")},
         QStringLiteral("dravion buffer get [options]"),
         QStringLiteral(
             "Asks the reader for its event buffer and prints every buffered record (command "
             "0301), one per line. The reader does not say how many records it holds: the answer "
             "is complete once no record of it has come for --idle milliseconds, or with --count "
             "once N records came (fewer by then: exit code 1). Live events that come meanwhile "
             "are not printed; a line on standard error counts them."),
         {QStringLiteral("format"), QStringLiteral("buffer-count"), QStringLiteral("idle")},
         {}},
        {Command::BufferClear,
         {QStringLiteral("buffer"), QStringLiteral("clear")},
         QStringLiteral("dravion buffer clear [options]"),
         QStringLiteral(
             "Asks the reader to empty its event buffer. Ends when the reader answers (command "
             "0302), or after --idle milliseconds without an answer: a reader need not answer."),
         {QStringLiteral("idle")},
         {}},
        {Command::Tags,
         {QStringLiteral("tags")},
         QStringLiteral("dravion tags [options]"),
         QStringLiteral(
             "Prints a line per tag entering the reader's field (\"+ \" and the tag's text) and "
             "leaving it (\"- \" and the tag's text), as the reader reports them. Runs until "
             "interrupted (exit code 0), until --count lines, or until the connection ends "
             "(exit code 3). With --list the tags in the field follow at the end, one per line: "
             "the reader reports changes only, so these are the tags that entered since the "
             "start and have not left."),
         {QStringLiteral("list"), QStringLiteral("count")},
         {}},
        {Command::FlashRead,
         {QStringLiteral("flash"), QStringLiteral("read")},
         QStringLiteral("dravion flash read TAG COUNT [options]"),
         QStringLiteral(
             "Reads COUNT bytes of the tag's flash, from its first byte, and prints them. An "
             "answer that holds fewer bytes than asked for (e.g. the tag is not in the field) "
             "prints nothing and ends with exit code 1. Live events that come while waiting for "
             "the answer are skipped; a line on standard error counts them."),
         {QStringLiteral("flash-format")},
         {{QStringLiteral("TAG"),
           QStringLiteral("The tag's 16-digit text as the tools show it (E00401001A2B3C01).")},
          {QStringLiteral("COUNT"),
           QStringLiteral("Bytes to read, 0 to 112: decimal, or hex behind $, x or 0x.")}}},
        {Command::FlashWrite,
         {QStringLiteral("flash"), QStringLiteral("write")},
         QStringLiteral(
             "dravion flash write TAG (--hex HEX | --text TEXT | --file FILE) [options]"),
         QStringLiteral(
             "Writes bytes into the tag's flash, from its first byte, and prints the reader's "
             "result: \"Write process OK!\" (exit code 0), or \"No answer!\", \"Write error!\", "
             "\"TAG busy!\" or \"unknown error!\" (exit code 1). Live events that come while "
             "waiting for the answer are skipped; a line on standard error counts them."),
         {QStringLiteral("hex"), QStringLiteral("text"), QStringLiteral("file"),
          QStringLiteral("write-count")},
         {{QStringLiteral("TAG"),
           QStringLiteral("The tag's 16-digit text as the tools show it (E00401001A2B3C01).")}}},
        {Command::Capture,
         {QStringLiteral("capture")},
         QStringLiteral("dravion capture FILE [options]"),
         QStringLiteral(
             "Writes everything the reader sends into FILE, a capture file: the bytes as each "
             "read from the connection gave them, each piece with its time in microseconds since "
             "the connection stood. Runs until interrupted (exit code 0), until --count records, "
             "or until the connection ends (exit code 3). `dravion-sim --replay FILE` plays the "
             "capture back."),
         {QStringLiteral("capture-count"), QStringLiteral("get-buffer")},
         {{QStringLiteral("FILE"),
           QStringLiteral("The capture file; an existing one is replaced.")}}},
    };
    return table;
}

QString topHelp()
{
    return QStringLiteral(
               "Usage: dravion COMMAND [options]\n"
               "\n"
               "A command-line client of the Dravion network RFID reader, for scripts, test\n"
               "rigs and captures.\n"
               "\n"
               "Commands:\n"
               "  events                 Print the records the reader sends, as they come.\n"
               "  buffer get             Print every record of the reader's event buffer.\n"
               "  buffer clear           Empty the reader's event buffer.\n"
               "  tags                   Print the tags entering (+) and leaving (-) the field.\n"
               "  flash read TAG COUNT   Print COUNT bytes of a tag's flash.\n"
               "  flash write TAG (--hex HEX | --text TEXT | --file FILE)\n"
               "                         Write bytes into a tag's flash, print the result.\n"
               "  capture FILE           Write everything the reader sends, timed, into FILE.\n"
               "\n"
               "Options of every command:\n"
               "  -a, --address ADDRESS  The reader's IPv4 address (127.0.0.1).\n"
               "  -p, --port PORT        The reader's port (2683).\n"
               "  --password-file FILE   The password is the first line of FILE; without it, the\n"
               "                         DRAVION_PASSWORD environment variable; neither: none.\n"
               "  --timeout MS           Longest wait for the connection and for each answer, in\n"
               "                         milliseconds (5000).\n"
               "  -h, --help             This help; after a command, the command's help.\n"
               "  --version              The program's version.\n"
               "\n") +
           exitCodes +
           QStringLiteral("\n`dravion COMMAND --help` describes a command, `man dravion` all.\n");
}

QCommandLineOption makeOption(const QString& key)
{
    using O = QCommandLineOption;
    if (key == u"address")
        return O({QStringLiteral("a"), QStringLiteral("address")},
                 QStringLiteral("The reader's IPv4 address (127.0.0.1)."),
                 QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    if (key == u"port")
        return O({QStringLiteral("p"), QStringLiteral("port")},
                 QStringLiteral("The reader's port (2683)."), QStringLiteral("PORT"),
                 QStringLiteral("2683"));
    if (key == u"password-file")
        return O(QStringLiteral("password-file"),
                 QStringLiteral("The password is the first line of FILE; without it, the "
                                "DRAVION_PASSWORD environment variable; neither: no password."),
                 QStringLiteral("FILE"));
    if (key == u"timeout")
        return O(QStringLiteral("timeout"),
                 QStringLiteral("Longest wait for the connection and for each answer, in "
                                "milliseconds (5000)."),
                 QStringLiteral("MS"));
    if (key == u"help")
        return O({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("This help."));
    if (key == u"version")
        return O(QStringLiteral("version"), QStringLiteral("The program's version."));
    if (key == u"format")
        return O(QStringLiteral("format"),
                 QStringLiteral("How each record is printed: line (the event tool's 62-character "
                                "line), csv (a header, then the fields; the timestamp also as a "
                                "decimal number) or jsonl (one JSON object per record). line."),
                 QStringLiteral("FORMAT"));
    if (key == u"flash-format")
        return O(QStringLiteral("format"),
                 QStringLiteral("hex (two digits and a space per byte, as the flash tool shows "
                                "them), text (a character per non-zero byte in Windows-1252, "
                                "control codes as their visible symbols) or raw (the bytes as they "
                                "are). hex."),
                 QStringLiteral("FORMAT"));
    if (key == u"count")
        return O(QStringLiteral("count"), QStringLiteral("Stop after N lines."),
                 QStringLiteral("N"));
    if (key == u"buffer-count")
        return O(QStringLiteral("count"),
                 QStringLiteral("The records the buffer holds, where they are known: the answer "
                                "is complete once N came. Fewer before --idle ends it: exit "
                                "code 1."),
                 QStringLiteral("N"));
    if (key == u"capture-count")
        return O(QStringLiteral("count"), QStringLiteral("Stop after N complete records."),
                 QStringLiteral("N"));
    if (key == u"write-count")
        return O(QStringLiteral("count"),
                 QStringLiteral("Bytes to write, 0 to 112 (the input's length). More than the "
                                "input: zeros follow it; fewer: only the first N are written."),
                 QStringLiteral("N"));
    if (key == u"idle")
        return O(QStringLiteral("idle"),
                 QStringLiteral("Milliseconds without a record of the answer after which it is "
                                "complete (500)."),
                 QStringLiteral("MS"));
    if (key == u"list")
        return O(QStringLiteral("list"),
                 QStringLiteral("At the end, print the tags in the field."));
    if (key == u"get-buffer")
        return O(QStringLiteral("get-buffer"),
                 QStringLiteral("Ask for the event buffer once connected, to capture its answer."));
    if (key == u"hex")
        return O(QStringLiteral("hex"),
                 QStringLiteral("The bytes as pairs of hex digits (48656C6C6F); an odd last digit "
                                "is a byte of its own."),
                 QStringLiteral("HEX"));
    if (key == u"text")
        return O(QStringLiteral("text"), QStringLiteral("The bytes of the text in Windows-1252."),
                 QStringLiteral("TEXT"));
    if (key == u"file")
        return O(QStringLiteral("file"), QStringLiteral("The bytes of the file as they are."),
                 QStringLiteral("FILE"));
    Q_UNREACHABLE();
    return O(key, key);
}

const QStringList commonOptions = {QStringLiteral("address"),       QStringLiteral("port"),
                                   QStringLiteral("password-file"), QStringLiteral("timeout"),
                                   QStringLiteral("help"),          QStringLiteral("version")};

void addOptions(QCommandLineParser& parser, const QStringList& keys)
{
    for (const QString& key : keys)
        parser.addOption(makeOption(key));
}

// The text in lines of at most 79 characters, broken at spaces.
QString wrapped(const QString& text)
{
    constexpr qsizetype width = 79;
    QString out;
    qsizetype lineStart = 0;
    for (const QString& word : text.split(u' ', Qt::SkipEmptyParts)) {
        if (out.size() > lineStart && out.size() - lineStart + 1 + word.size() > width) {
            out += u'\n';
            lineStart = out.size();
        } else if (out.size() > lineStart) {
            out += u' ';
        }
        out += word;
    }
    return out;
}

QString commandHelp(const CommandInfo& info)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(wrapped(info.description));
    addOptions(parser, info.options + commonOptions);
    for (const auto& [name, text] : info.named)
        parser.addPositionalArgument(name, text);
    QString help = parser.helpText();
    // Qt's first line names the executable and puts the options first.
    help = help.mid(help.indexOf(u'\n'));
    return QStringLiteral("Usage: ") + info.usage + u'\n' + help + u'\n' + exitCodes;
}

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

QHostAddress address(const QString& text)
{
    // Only the plain dotted form, as in the tools' address box.
    const std::optional<QHostAddress> address = dottedIPv4(text);
    if (!address)
        throw UsageError{QStringLiteral("--address: '%1' is not an IPv4 address; give four "
                                        "numbers from 0 to 255 separated by dots")
                             .arg(text)};
    return *address;
}

// The password's characters are never shown, in no message: only what is wrong with them.
QByteArray passwordBytes(const QByteArray& utf8, const QString& source)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString password = decoder.decode(utf8);
    if (decoder.hasError())
        throw UsageError{QStringLiteral("%1: the password is not valid UTF-8").arg(source)};
    if (password.contains(QChar(0)))
        throw UsageError{QStringLiteral("%1: the password holds a NUL character, which cannot "
                                        "be sent (the login ends at the first 0 byte)")
                             .arg(source)};
    try {
        return encodeCodePage(password, QString());
    } catch (const Failure&) {
        throw UsageError{QStringLiteral("%1: the password holds a character outside the "
                                        "Windows-1252 code page, which cannot be sent")
                             .arg(source)};
    }
}

QByteArray readPassword(const QCommandLineParser& parser)
{
    if (parser.isSet(QStringLiteral("password-file"))) {
        const QString name = parser.value(QStringLiteral("password-file"));
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            throw UsageError{
                QStringLiteral("--password-file: %1: %2").arg(name, file.errorString())};
        QByteArray line = file.readLine();
        if (file.error() != QFileDevice::NoError)
            throw UsageError{
                QStringLiteral("--password-file: %1: %2").arg(name, file.errorString())};
        while (line.endsWith('\n') || line.endsWith('\r'))
            line.chop(1);
        return passwordBytes(line, QStringLiteral("--password-file"));
    }
#ifdef Q_OS_WIN
    // Windows keeps the environment in UTF-16; qgetenv() gives it in the ANSI code page, where
    // a character outside it has become another one.
    const QByteArray password = qEnvironmentVariable("DRAVION_PASSWORD").toUtf8();
#else
    const QByteArray password = qgetenv("DRAVION_PASSWORD");
#endif
    return passwordBytes(password, QStringLiteral("DRAVION_PASSWORD"));
}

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
        QString text = failure.text();
        if (text.endsWith(u'.'))
            text.chop(1);
        throw UsageError{text};
    }
    if (source == u"file") {
        QFile file(value);
        if (!file.open(QIODevice::ReadOnly))
            throw UsageError{QStringLiteral("--file: %1: %2").arg(value, file.errorString())};
        // One byte more than can be written tells a file that is too long.
        data = file.read(FLASH_DATA_SIZE + 1);
        if (file.error() != QFileDevice::NoError)
            throw UsageError{QStringLiteral("--file: %1: %2").arg(value, file.errorString())};
        if (data.size() > FLASH_DATA_SIZE)
            throw UsageError{QStringLiteral("--file: %1 holds more than %2 bytes, more than can be "
                                            "written")
                                 .arg(value)
                                 .arg(FLASH_DATA_SIZE)};
    }
    if (data.size() > FLASH_DATA_SIZE)
        throw UsageError{QStringLiteral("--%1: the input gives %2 bytes; at most %3 bytes can be "
                                        "written")
                             .arg(source)
                             .arg(data.size())
                             .arg(FLASH_DATA_SIZE)};
    return data;
}

} // namespace

Parsed parseArguments(const QStringList& arguments)
{
    const QStringList withProgram = QStringList{QStringLiteral("dravion")} + arguments;
    constexpr qint64 maxInt = std::numeric_limits<qint32>::max();

    // Every option of every command: finds the command's words wherever the options stand.
    QCommandLineParser any;
    QStringList allKeys = commonOptions;
    for (const CommandInfo& info : commandTable())
        for (const QString& key : info.options)
            if (!allKeys.contains(key) && !(key.endsWith(u"-count") || key == u"flash-format"))
                allKeys << key;
    addOptions(any, allKeys);
    if (!any.parse(withProgram))
        throw UsageError{any.errorText()};

    const QStringList positional = any.positionalArguments();
    const CommandInfo* info = nullptr;
    for (const CommandInfo& candidate : commandTable())
        if (positional.mid(0, candidate.words.size()) == candidate.words)
            info = &candidate;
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

    QCommandLineParser parser;
    addOptions(parser, info->options + commonOptions);
    if (!parser.parse(withProgram))
        throw UsageError{QStringLiteral("%1: %2").arg(info->words.join(u' '), parser.errorText())};
    if (parser.isSet(QStringLiteral("help")))
        return {std::nullopt, commandHelp(*info)};
    if (parser.isSet(QStringLiteral("version")))
        return {std::nullopt, QStringLiteral("dravion %1\n").arg(QStringLiteral(DRAVION_VERSION))};

    const QStringList rest = positional.mid(info->words.size());
    if (rest.size() != info->named.size()) {
        QStringList names;
        for (const auto& named : info->named)
            names << named.first;
        if (rest.size() > info->named.size())
            throw UsageError{QStringLiteral("%1: unexpected argument '%2'")
                                 .arg(info->words.join(u' '), rest.at(info->named.size()))};
        throw UsageError{QStringLiteral("%1: give %2")
                             .arg(info->words.join(u' '), names.join(QStringLiteral(" and ")))};
    }

    Invocation run;
    run.command = info->command;
    ConnectionSettings& c = run.connection;
    c.address = address(parser.value(QStringLiteral("address")));
    c.port =
        quint16(number(QStringLiteral("--port"), parser.value(QStringLiteral("port")), 1, 65535));
    c.timeoutMs = parser.isSet(QStringLiteral("timeout"))
                      ? number(QStringLiteral("--timeout"), parser.value(QStringLiteral("timeout")),
                               1, maxInt)
                      : defaultTimeoutMs;
    c.password = readPassword(parser);

    const auto isSet = [&](const char* name) { return parser.isSet(QLatin1StringView(name)); };
    const auto value = [&](const char* name) { return parser.value(QLatin1StringView(name)); };

    if (info->options.contains(u"format")) {
        const std::optional<RecordFormat> format =
            recordFormatNamed(isSet("format") ? value("format") : QStringLiteral("line"));
        if (!format)
            throw UsageError{
                QStringLiteral("--format: '%1' is not a format; give line, csv or jsonl")
                    .arg(value("format"))};
        run.recordFormat = *format;
    }
    if (info->options.contains(u"flash-format") && isSet("format")) {
        const QString name = value("format");
        if (name == u"hex")
            run.flashFormat = FlashFormat::Hex;
        else if (name == u"text")
            run.flashFormat = FlashFormat::Text;
        else if (name == u"raw")
            run.flashFormat = FlashFormat::Raw;
        else
            throw UsageError{
                QStringLiteral("--format: '%1' is not a format; give hex, text or raw").arg(name)};
    }
    if ((info->options.contains(u"count") || info->options.contains(u"buffer-count") ||
         info->options.contains(u"capture-count")) &&
        isSet("count"))
        run.count = number(QStringLiteral("--count"), value("count"), 1, maxInt);
    run.idleMs = info->options.contains(u"idle") && isSet("idle")
                     ? number(QStringLiteral("--idle"), value("idle"), 1, maxInt)
                     : defaultIdleMs;
    run.list = info->options.contains(u"list") && isSet("list");
    run.getBuffer = info->options.contains(u"get-buffer") && isSet("get-buffer");

    switch (info->command) {
    case Command::FlashRead:
        run.tagId = tagOf(rest.at(0));
        run.byteCount = number(QStringLiteral("COUNT"), rest.at(1), 0, FLASH_DATA_SIZE);
        break;
    case Command::FlashWrite:
        run.tagId = tagOf(rest.at(0));
        run.data = writeData(parser);
        run.byteCount = isSet("count")
                            ? number(QStringLiteral("--count"), value("count"), 0, FLASH_DATA_SIZE)
                            : int(run.data.size());
        break;
    case Command::Capture:
        run.file = rest.at(0);
        if (run.file.isEmpty())
            throw UsageError{QStringLiteral("capture: FILE is empty")};
        break;
    default:
        break;
    }
    return {run, QString()};
}

} // namespace dravion::cli
