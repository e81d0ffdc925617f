#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

namespace dravion::sim {

class Simulator;

struct ScriptReply
{
    QString text; // "ok", "error: ...", or empty for a blank line or a comment
    bool quit = false;
};

// One command of the simulator's command language. Numbers are hex, tags in their 16-digit text.
struct ScriptCommand
{
    QStringView name;
    QStringView arguments; // as the help shows them
    qsizetype minArguments;
    qsizetype maxArguments; // -1: no limit
    QStringView description;
    // Raises Failure for arguments it cannot use.
    void (*run)(Simulator& simulator, const QStringList& arguments);
    bool quits = false;
};

// Every command, in the order the help lists them.
const QList<ScriptCommand>& scriptCommands();

// The commands as the help lists them, one per line, each line starting with `indent`.
QString scriptHelp(QStringView indent);

// Runs one line. A line starting with '#' is a comment.
ScriptReply runScriptLine(Simulator& simulator, QStringView line);

} // namespace dravion::sim
