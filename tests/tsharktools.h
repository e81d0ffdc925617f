#pragma once

// Runs Debian's tshark and capinfos on a capture file, with the dissector in the source tree
// (wireshark/dravion.lua) loaded by tshark's -X lua_script, so that it need not be installed.
// Wireshark loads an installed copy on its own (and then cannot load a second one): the tests
// run where no copy is installed, or where the installed copy is the tree's.

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace dravion::test {

struct ToolRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    bool ok() const { return exitCode == 0; }
};

inline ToolRun runTool(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.start(program, arguments);
    ToolRun run;
    if (!process.waitForStarted(30000)) {
        run.err = process.errorString().toUtf8();
        return run;
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        run.err = "timed out";
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

inline QString tsharkProgram()
{
    return QStringLiteral(DRAVION_TSHARK);
}
inline QString capinfosProgram()
{
    return QStringLiteral(DRAVION_CAPINFOS);
}
inline QString dissectorScript()
{
    return QStringLiteral(DRAVION_DISSECTOR);
}

struct DissectorLoad
{
    QStringList arguments; // what loads the tree's dissector into tshark
    QString unusable;      // or why the tests cannot load it
};

// How tshark gets the tree's dissector: by -X lua_script, or not at all where Wireshark's Lua
// plugin folders hold the same file already.
inline const DissectorLoad& dissectorLoad()
{
    static const DissectorLoad load = [] {
        QFile tree(dissectorScript());
        if (!tree.open(QIODevice::ReadOnly))
            return DissectorLoad{{},
                                 QStringLiteral("%1: %2").arg(tree.fileName(), tree.errorString())};
        const QByteArray own = tree.readAll();
        const QList<QByteArray> folders =
            runTool(tsharkProgram(), {QStringLiteral("-G"), QStringLiteral("folders")})
                .out.split('\n');
        for (const QByteArray& line : folders) {
            if (!line.contains("Lua Plugins:"))
                continue;
            QFile installed(QString::fromLocal8Bit(line.mid(line.indexOf(':') + 1).trimmed()) +
                            QStringLiteral("/dravion.lua"));
            if (!installed.open(QIODevice::ReadOnly))
                continue;
            if (installed.readAll() == own)
                return DissectorLoad{};
            return DissectorLoad{{},
                                 QStringLiteral("another version of the dissector is installed "
                                                "(%1); tshark cannot load the tree's beside it")
                                     .arg(installed.fileName())};
        }
        return DissectorLoad{
            {QStringLiteral("-X"), QStringLiteral("lua_script:") + dissectorScript()}, {}};
    }();
    return load;
}

// tshark reading `file` with the dissector, the reader on `readerPort` (Decode As, unless it is
// the registered port).
inline ToolRun tshark(const QString& file, quint16 readerPort, const QStringList& more)
{
    QStringList arguments =
        QStringList{QStringLiteral("-n"), QStringLiteral("-r"), file} + dissectorLoad().arguments;
    if (readerPort != 2683)
        arguments << QStringLiteral("-d") << QStringLiteral("tcp.port==%1,dravion").arg(readerPort);
    return runTool(tsharkProgram(), arguments + more);
}

// One message as the dissector named it.
struct Message
{
    int frame = 0;
    int direction = -1; // 0 to the reader, 1 from the reader
    int kind = 0;       // 1 login, 2 record, 3 refusal, 4 reader error, 5 client init, 6 not read
    QJsonObject fields;

    QString field(const QString& name) const
    {
        return fields.value(QStringLiteral("dravion.") + name).toString();
    }
    // A value as the tools write it: upper-case hex of `width` digits (tshark gives "0x..." for a
    // hex field and decimal for the others).
    QString hexField(const QString& name, int width) const
    {
        const QString value = field(name);
        bool ok = false;
        const quint64 number = value.startsWith(QLatin1String("0x"))
                                   ? value.mid(2).toULongLong(&ok, 16)
                                   : value.toULongLong(&ok, 10);
        if (!ok)
            return {};
        return QStringLiteral("%1").arg(number, width, 16, QLatin1Char('0')).toUpper();
    }
    // The record as `dravion buffer get --format csv` prints it.
    QString csv() const
    {
        QStringList texts{hexField(QStringLiteral("init"), 8), hexField(QStringLiteral("cmd"), 4),
                          hexField(QStringLiteral("length"), 4)};
        if (fields.contains(QStringLiteral("dravion.tag"))) {
            const QString timestamp = field(QStringLiteral("timestamp"));
            texts << hexField(QStringLiteral("action"), 2) << field(QStringLiteral("tag"))
                  << hexField(QStringLiteral("timestamp"), 14)
                  << QString::number(timestamp.mid(2).toULongLong(nullptr, 16))
                  << hexField(QStringLiteral("filterset"), 2);
        } else {
            texts << QString() << QString() << QString() << QString() << QString();
        }
        return texts.join(QLatin1Char(','));
    }
};

enum class Passes
{
    // As Wireshark lists the packets when it opens a file.
    One,
    // As it shows a packet again, knowing the whole file (tshark -2): the dissector runs on each
    // packet once more, with what the first pass learnt.
    Two,
};

// Every Dravion message in the file, in order.
inline QList<Message> dissect(const QString& file, quint16 readerPort, QString* error = nullptr,
                              Passes passes = Passes::One)
{
    QStringList arguments{QStringLiteral("-Y"),
                          QStringLiteral("dravion"),
                          QStringLiteral("-T"),
                          QStringLiteral("json"),
                          QStringLiteral("--no-duplicate-keys"),
                          QStringLiteral("-j"),
                          QStringLiteral("frame dravion")};
    if (passes == Passes::Two)
        arguments << QStringLiteral("-2");
    const ToolRun run = tshark(file, readerPort, arguments);
    QList<Message> messages;
    if (!run.ok()) {
        if (error)
            *error = QString::fromUtf8(run.err);
        return messages;
    }
    const QJsonArray packets = QJsonDocument::fromJson(run.out).array();
    for (const QJsonValue& packet : packets) {
        const QJsonObject layers =
            packet[QStringLiteral("_source")][QStringLiteral("layers")].toObject();
        const int frame =
            layers[QStringLiteral("frame")][QStringLiteral("frame.number")].toString().toInt();
        const QJsonValue value = layers[QStringLiteral("dravion")];
        const QJsonArray items = value.isArray() ? value.toArray() : QJsonArray{value};
        for (const QJsonValue& item : items) {
            Message message;
            message.frame = frame;
            message.fields = item.toObject();
            message.direction = message.field(QStringLiteral("direction")).toInt();
            message.kind = message.field(QStringLiteral("kind")).toInt();
            messages.append(message);
        }
    }
    return messages;
}

} // namespace dravion::test
