#pragma once

#include <QString>
#include <QStringView>

namespace dravion::sim {

class Simulator;

struct ScriptReply
{
    QString text; // "ok", "error: ...", or empty for a blank line or a comment
    bool quit = false;
};

// One line of the simulator's command language; numbers are hex, tags in their 16-digit text:
//   enter TAG | leave TAG          the tag enters or leaves the field
//   event CMD ACTION TAG           a tag event record with any command and action
//   raw HEX...                     bytes as they are, to every client
//   flash TAG HEX...               the tag's flash from its first byte
//   close                          closes every client
//   reset                          resets every client's connection (RST)
//   quit
// A line starting with '#' is a comment.
ScriptReply runScriptLine(Simulator& simulator, QStringView line);

} // namespace dravion::sim
