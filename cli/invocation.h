#pragma once

#include "cli/formats.h"
#include "protocol/failure.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QStringList>

#include <optional>

namespace dravion::cli {

// A usage or input error, found before anything is sent.
using dravion::UsageError;

// Exit codes: what a script learns from the program's end.
enum ExitCode : int
{
    ExitDone = 0,
    ExitReader = 1,     // the reader refused the password, reported an error, or failed a write
    ExitUsage = 2,      // a usage or input error: nothing was sent
    ExitConnection = 3, // the connection could not be made, broke or timed out
};

enum class Command
{
    Events,
    BufferGet,
    BufferClear,
    Tags,
    FlashRead,
    FlashWrite,
    Capture,
};

enum class FlashFormat
{
    Hex,
    Text,
    Raw,
};

// What `dravion capture` writes: a packet capture (pcap) of both directions, or the tools'
// earlier capture file of what the reader sent (protocol/capture.h).
enum class CaptureFormat
{
    Pcap,
    Dravion,
};

struct ConnectionSettings
{
    QHostAddress address;
    quint16 port = 0;
    // The login message's bytes without its final 0; empty: no login is sent.
    QByteArray password;
    int timeoutMs = 0;
    int keepAliveSeconds = 60; // 0: no keep-alive
    bool reconnect = false;
    bool quiet = false;   // no notes on standard error, only errors
    bool verbose = false; // every record sent and received, in hex, on standard error
};

// Everything one run of the program does, checked in full.
struct Invocation
{
    Command command = Command::Events;
    ConnectionSettings connection;
    RecordFormat recordFormat = RecordFormat::Line;
    FlashFormat flashFormat = FlashFormat::Hex;
    std::optional<qint32> count; // events, tags, capture: stop after this many
    int idleMs = 0;              // buffer get, buffer clear
    bool list = false;           // tags
    bool getBuffer = false;      // capture
    CaptureFormat captureFormat = CaptureFormat::Pcap;
    quint64 tagId = 0; // flash read, flash write
    int byteCount = 0; // flash read, flash write
    QByteArray data;   // flash write: the bytes of the input
    QString file;      // capture
};

// What the command line asks for: a run, or a text to print (help, version).
struct Parsed
{
    std::optional<Invocation> run;
    QString text;
};

// The quiet time of buffer get and buffer clear, as the command table gives it.
inline constexpr int defaultIdleMs = 500;

// The arguments without the program's name. Raises UsageError naming the first thing wrong;
// reads the password file, the password's environment variable and a flash write's --file.
Parsed parseArguments(const QStringList& arguments);

} // namespace dravion::cli
