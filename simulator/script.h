#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QTimer>

#include <chrono>
#include <optional>

namespace dravion::sim {

class Simulator;

// What a line asks the script to wait for before its next line runs.
struct ScriptWait
{
    std::optional<std::chrono::milliseconds> sleep;
    int loggedIn = 0; // until at least this many clients are logged in
};

struct ScriptReply
{
    QString text; // "ok", "error: ...", or empty for a blank line or a comment
    bool quit = false;
    ScriptWait wait;
};

// One command of the simulator's command language. Numbers are hex, tags in their 16-digit text;
// a time or a count of clients is decimal.
struct ScriptCommand
{
    QStringView name;
    QStringView arguments; // as the help shows them
    qsizetype minArguments;
    qsizetype maxArguments; // -1: no limit
    QStringView description;
    // Raises Failure for arguments it cannot use.
    ScriptWait (*run)(Simulator& simulator, const QStringList& arguments);
    bool quits = false;
};

// Every command, in the order the help lists them.
const QList<ScriptCommand>& scriptCommands();

// The commands as the help lists them, one per line, each line starting with `indent`.
QString scriptHelp(QStringView indent);

// Runs one line. A line starting with '#' is a comment. A wait the line asks for is only told in
// the reply: ScriptRunner keeps it.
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

// Runs a script as its input comes. A line that waits (sleep, wait-clients) holds the lines after
// it until its wait is over, while the event loop goes on serving the clients; it is answered
// then. While a wait holds lines the runner wants no more input, so that what it holds stays
// bounded: its feeder stops reading until inputWanted().
class ScriptRunner : public QObject
{
    Q_OBJECT

public:
    explicit ScriptRunner(Simulator& simulator, QObject* parent = nullptr);

    // The input as it comes, cut anywhere; the lines in it run as far as no wait holds them.
    void append(QByteArrayView bytes);
    // The input has ended: the last line runs too, if it had no line feed.
    void finish();

    bool isWaiting() const { return sleep_.isActive() || loggedIn_ > 0; }
    bool hasQuit() const { return quit_; }
    // False while a wait holds lines, and once the script has quit.
    bool wantsInput() const { return !isWaiting() && !quit_; }

signals:
    // The answer to each line, in the order of the lines.
    void replied(const QString& text);
    // A wait is over and the lines it held have run: more input is welcome.
    void inputWanted();
    // The script's quit has run; no line runs after it.
    void quitRequested();

private:
    void runLines();
    void runLine(const ScriptLines::Line& line);
    void endWait();

    Simulator& simulator_;
    ScriptLines lines_;
    bool ended_ = false;
    bool quit_ = false;
    QTimer sleep_;
    int loggedIn_ = 0; // clients waited for
    QString held_;     // the answer of the line that waits
};

} // namespace dravion::sim
