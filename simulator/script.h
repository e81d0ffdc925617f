#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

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

// Cuts the script's input into lines, as it comes. A line is bounded: one longer than lineLimit
// bytes is not kept but comes back as a line too long (once, as soon as it passes the limit), and
// the rest of it, up to its line feed, is dropped. Each byte is looked at once, however the input
// is cut.
class ScriptLines
{
public:
    static constexpr qsizetype lineLimit = 64 * 1024;

    struct Line
    {
        QByteArray text;
        bool tooLong = false;
    };

    void append(QByteArrayView bytes);
    // The next complete line, if there is one.
    std::optional<Line> next();
    // At the end of the input: the last line, if it had no line feed.
    std::optional<Line> rest();
    // Bytes held of a line that has not ended yet.
    qsizetype heldBytes() const { return pending_.size() - start_; }

private:
    QByteArray pending_;
    qsizetype start_ = 0;   // where the next line starts in pending_
    qsizetype scanned_ = 0; // pending_ holds no line feed from start_ to here
    bool skipping_ = false; // dropping the rest of a line too long
    bool tooLong_ = false;  // a line too long is to be told
};

// The answer to a line too long.
QString scriptLineTooLong();

} // namespace dravion::sim
