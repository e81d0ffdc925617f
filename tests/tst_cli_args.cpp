// The command line of `dravion` parsed in-process: every usage error in the project's one-line
// form, and every default, from the command table.
#include "cli/invocation.h"

#include <QTest>

using namespace dravion::cli;

// QTest runs the private slots as tests. A slot whose name ends in _data fills the table for the
// test of the same name, which then runs once per row and reads its columns with QFETCH. Every
// test goes through parseArguments(), which returns a Parsed holding either a run to carry out or
// a text to print, and throws UsageError for a bad command line.
class tst_CliArgs : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this before every test function and every data row. The parser takes the
    // reader's address and port from the environment, so values set in the developer's shell would
    // change the defaults checked here. It also clears what readerFromTheEnvironment() leaves
    // behind: that test ends with a port of 0, which the parser refuses.
    void init()
    {
        qunsetenv("DRAVION_PASSWORD");
        qunsetenv("DRAVION_ADDRESS");
        qunsetenv("DRAVION_PORT");
    }
    void helpAndVersion_data();
    void helpAndVersion();
    void readerFromTheEnvironment();
    void usageErrors_data();
    void usageErrors();
    void defaults_data();
    void defaults();
    void flashWriteBytes_data();
    void flashWriteBytes();
    void helpShowsDefaults();
    void bridgeHelpGivesTheBridgesExitCodes();
};

namespace {
// A TAG argument the parser accepts, shared by the flash rows so that any error they expect comes
// from their other arguments.
const QString tag = QStringLiteral("71605F4E3D2C1B0A");
}

// Each row gives the arguments as they follow the program name, and the whole error text expected
// for them.
void tst_CliArgs::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");

    QTest::newRow("no command") << QStringList{} << "no command given; `dravion --help` lists them";
    QTest::newRow("unknown command")
        << QStringList{"frob"} << "no command 'frob'; `dravion --help` lists them";
    QTest::newRow("buffer alone") << QStringList{"buffer"} << "buffer: say get or clear";
    QTest::newRow("flash alone") << QStringList{"flash", "erase"} << "flash: say read or write";
    // An option that no command knows is reported without a command name. The next rows give
    // options that do exist but belong elsewhere, and there the message starts with the command.
    QTest::newRow("unknown option")
        << QStringList{"buffer", "get", "--frob"} << "Unknown option 'frob'.";
    QTest::newRow("option of another command")
        << QStringList{"events", "--list"} << "events: Unknown option 'list'.";
    QTest::newRow("--idle of events")
        << QStringList{"events", "--idle", "5"} << "events: Unknown option 'idle'.";
    // The list of formats depends on the command: csv is refused here, though `buffer get` takes
    // it in defaults_data().
    QTest::newRow("--format of tags") << QStringList{"tags", "--format", "csv"}
                                      << "--format: 'csv' is not a format; give line or jsonl";
    // This command has no --format at all, so the complaint is about the option and not about its
    // value csv.
    QTest::newRow("--format of buffer clear") << QStringList{"buffer", "clear", "--format", "csv"}
                                              << "buffer clear: Unknown option 'format'.";
    QTest::newRow("missing value")
        << QStringList{"events", "--count"} << "Missing value after '--count'.";
    QTest::newRow("record format") << QStringList{"events", "--format", "xml"}
                                   << "--format: 'xml' is not a format; give line, csv or jsonl";
    QTest::newRow("flash format")
        << QStringList{"flash", "read", tag, "4", "--format", "csv"}
        << "--format: 'csv' is not a format; give hex, text, raw or jsonl";
    QTest::newRow("capture format") << QStringList{"capture", "x.cap", "--format", "csv"}
                                    << "--format: 'csv' is not a format; give pcap or dravion";
    // The first value past the top of the range; the timeout row below tests the first one under
    // the bottom.
    QTest::newRow("port") << QStringList{"events", "--port", "65536"}
                          << "--port: 65536 is outside 1 to 65535";
    QTest::newRow("timeout") << QStringList{"events", "--timeout", "0"}
                             << "--timeout: 0 is outside 1 to 2147483647";
    // Text that is no number gets a longer message than a number out of range, because it also has
    // to say which notations are accepted.
    QTest::newRow("idle") << QStringList{"buffer", "get", "--idle", "x"}
                          << "--idle: 'x' is not a number; give a number from 1 to 2147483647 "
                             "(decimal, or hex behind $, x or 0x)";
    QTest::newRow("count of events")
        << QStringList{"events", "--count", "0"} << "--count: 0 is outside 1 to 2147483647";
    // 113 is one past the limit of 112. The limit applies to --bytes itself, whatever the length
    // of the input, which is a single byte here.
    QTest::newRow("bytes of a write")
        << QStringList{"flash", "write", tag, "--hex", "41", "--bytes", "113"}
        << "--bytes: 113 is outside 0 to 112";
    QTest::newRow("flash read without COUNT")
        << QStringList{"flash", "read", tag} << "flash read: give TAG and COUNT";
    QTest::newRow("stray argument")
        << QStringList{"events", "now"} << "events: unexpected argument 'now'";
    QTest::newRow("capture without FILE") << QStringList{"capture"} << "capture: give FILE";
    QTest::newRow("capture of the earlier format to standard output")
        << QStringList{"capture", "-", "--format", "dravion"}
        << "capture: - (standard output) takes a packet capture only; give a FILE with --format "
           "dravion";
    QTest::newRow("help of no command")
        << QStringList{"help", "frob"} << "help: no command 'frob'; `dravion help` lists them";
    QTest::newRow("write without bytes") << QStringList{"flash", "write", tag}
                                         << "flash write: give the bytes with --hex, --text or "
                                            "--file";
}

// The text is compared whole, so a changed word or comma in a message fails its row. QFAIL is
// reached when parseArguments() accepts the arguments.
void tst_CliArgs::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    try {
        parseArguments(arguments);
        QFAIL("no usage error");
    } catch (const UsageError& e) {
        QCOMPARE(e.text, error);
    }
}

// The enum values travel as int, so a mismatch in defaults() prints as two plain numbers.
void tst_CliArgs::defaults_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("recordFormat");
    QTest::addColumn<int>("flashFormat");
    QTest::addColumn<int>("idleMs");

    const int line = int(RecordFormat::Line);
    const int hex = int(FlashFormat::Hex);
    QTest::newRow("events") << QStringList{"events"} << int(Command::Events) << line << hex << 500;
    QTest::newRow("buffer get") << QStringList{"buffer", "get"} << int(Command::BufferGet) << line
                                << hex << 500;
    // A field the command has no option for still holds its default: `buffer clear` refuses
    // --format, yet its record format is line.
    QTest::newRow("buffer clear") << QStringList{"buffer", "clear"} << int(Command::BufferClear)
                                  << line << hex << 500;
    QTest::newRow("tags") << QStringList{"tags"} << int(Command::Tags) << line << hex << 500;
    QTest::newRow("flash read") << QStringList{"flash", "read", tag, "4"} << int(Command::FlashRead)
                                << line << hex << 500;
    // The options come before the command they belong to, so the parser must settle them after it
    // has found the command. The csv goes to the record format and leaves the flash format at hex.
    QTest::newRow("options before the command")
        << QStringList{"--format", "csv", "buffer", "get", "--idle", "7"} << int(Command::BufferGet)
        << int(RecordFormat::Csv) << hex << 7;
}

// The table holds what differs between rows; the connection settings and the three unset fields
// must be the same for every command listed.
void tst_CliArgs::defaults()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, command);
    QFETCH(int, recordFormat);
    QFETCH(int, flashFormat);
    QFETCH(int, idleMs);

    const Parsed parsed = parseArguments(arguments);
    // A failed QVERIFY returns from the test, so the dereference below is not reached without a
    // run.
    QVERIFY(parsed.run);
    const Invocation& run = *parsed.run;
    QCOMPARE(int(run.command), command);
    QCOMPARE(run.connection.address.toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(run.connection.port, 2683);
    QCOMPARE(run.connection.timeoutMs, 5000);
    QCOMPARE(run.connection.password, QByteArray());
    QCOMPARE(int(run.recordFormat), recordFormat);
    QCOMPARE(int(run.flashFormat), flashFormat);
    QCOMPARE(run.idleMs, idleMs);
    QVERIFY(!run.count);
    QVERIFY(!run.list);
    QVERIFY(!run.getBuffer);
}

void tst_CliArgs::flashWriteBytes_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("byteCount");

    QTest::newRow("the input's length") << QStringList{} << 3;
    QTest::newRow("--bytes") << QStringList{"--bytes", "5"} << 5;
    QTest::newRow("--count, as before") << QStringList{"--count", "1"} << 1;
}

// byteCount and data are separate results. The hex 414243 gives the three bytes ABC, and these
// stay as they are when --bytes asks for 5 or --count for 1: the parser neither pads nor cuts the
// data.
void tst_CliArgs::flashWriteBytes()
{
    QFETCH(QStringList, options);
    QFETCH(int, byteCount);
    const Parsed parsed =
        parseArguments(QStringList{"flash", "write", tag, "--hex", "414243"} + options);
    QVERIFY(parsed.run);
    QCOMPARE(parsed.run->byteCount, byteCount);
    QCOMPARE(parsed.run->data, QByteArray("ABC"));
}

void tst_CliArgs::helpShowsDefaults()
{
    const QString help = parseArguments({"events", "--help"}).text;
    QVERIFY2(help.contains(u"(default: line)"), qPrintable(help));
    QVERIFY2(help.contains(u"(default: 2683)"), qPrintable(help));
    // The help text is wrapped, so a default may be split over two lines. simplified() turns a
    // line break and its indent into one space, which lets the search match wherever the break
    // falls.
    QVERIFY2(parseArguments({"--help"}).text.simplified().contains(u"(default: 127.0.0.1)"),
             "top help");
}

// The bridge has its own exit codes, so its help must not carry the line about a reader refusing
// the password.
void tst_CliArgs::bridgeHelpGivesTheBridgesExitCodes()
{
    const QString help = parseArguments({"help", "bridge"}).text;
    QVERIFY2(help.startsWith(u"Usage: dravion bridge --config FILE\n"), qPrintable(help));
    QVERIFY2(help.contains(u"Exit codes: 0 stopped by SIGTERM or SIGINT; 2 a bad configuration"),
             qPrintable(help));
    QVERIFY2(help.simplified().contains(u"3 the broker refused the bridge"), qPrintable(help));
    QVERIFY2(!help.contains(u"the reader refused the password"), qPrintable(help));
}

void tst_CliArgs::helpAndVersion_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("start");

    QTest::newRow("help") << QStringList{"help"} << "Usage: dravion COMMAND [options]\n";
    QTest::newRow("help buffer get")
        << QStringList{"help", "buffer", "get"} << "Usage: dravion buffer get [options]\n";
    // DRAVION_VERSION is a string literal joined to its neighbours at compile time, so the row
    // follows the version the test is built with.
    QTest::newRow("-V") << QStringList{"-V"} << "dravion " DRAVION_VERSION "\n";
}

void tst_CliArgs::helpAndVersion()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, start);
    const Parsed parsed = parseArguments(arguments);
    // Help and version leave run empty, which tells the caller to print the text and do nothing
    // else.
    QVERIFY(!parsed.run);
    QVERIFY2(parsed.text.startsWith(start), qPrintable(parsed.text));
}

// Shows the order of precedence: a variable replaces the built-in default, and an option replaces
// the variable.
void tst_CliArgs::readerFromTheEnvironment()
{
    qputenv("DRAVION_ADDRESS", "10.0.0.7");
    qputenv("DRAVION_PORT", "4000");
    Parsed parsed = parseArguments({"events"});
    QCOMPARE(parsed.run->connection.address.toString(), QStringLiteral("10.0.0.7"));
    QCOMPARE(parsed.run->connection.port, 4000);
    // Options win.
    parsed = parseArguments({"events", "-a", "10.0.0.8", "--port", "4001"});
    QCOMPARE(parsed.run->connection.address.toString(), QStringLiteral("10.0.0.8"));
    QCOMPARE(parsed.run->connection.port, 4001);
    // A port from the environment passes the same range check as --port, but the message names the
    // variable, since the user typed no option that could be at fault.
    qputenv("DRAVION_PORT", "0");
    try {
        parseArguments({"events"});
        QFAIL("no usage error");
    } catch (const UsageError& e) {
        QCOMPARE(e.text, QStringLiteral("DRAVION_PORT: 0 is outside 1 to 65535"));
    }
}

// Parsing needs no display, so the test runs on a QCoreApplication. The moc file is included after
// the class because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_CliArgs)
#include "tst_cli_args.moc"
