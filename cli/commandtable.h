/*
 * Holds the command line as constant data: one table of commands, one of options, and the structs
 * that give both their shape. A command is identified by a single bit, and an option carries the
 * set of bits of the commands it belongs to, so finding the options of a command means masking
 * that set with the command's bit. A small compile-time converter turns a numeric constant into
 * text for the option table, which keeps the shown port equal to the number it comes from. Nothing
 * here runs or changes at run time, and the texts are views of characters with static storage, so
 * no one has to free or copy them.
 */
#pragma once

// The commands of `dravion` and their options, as data: the parser, every help text and the bash
// completion are made from these two tables. Plain C++ without Qt, so that the completion's
// generator, a tool run at build time, needs nothing but this header.
#include "protocol/defaultport.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace dravion::cli::table {

// The decimal digits of a number, made at compile time: a default the program has as a number is
// shown from that number.
template <unsigned Value>
inline constexpr auto decimalDigits = [] {
    // The digit count must be known before the array is declared, as it is part of the array's
    // type. Hence the number is walked twice: here to count, below to fill. The inner lambda needs
    // no capture, since it reads only the template parameter.
    constexpr std::size_t count = [] {
        // Starts at 1, not 0, so that the value 0 still gets one digit and gives "0" instead of an
        // empty text.
        std::size_t digits = 1;
        // Each division that leaves something adds a digit. With 502: 502 becomes 50 (two digits),
        // 50 becomes 5 (three digits), and 5 is below 10, so the count is 3.
        for (unsigned rest = Value; rest >= 10; rest /= 10)
            ++digits;
        return digits;
    }();
    // Exactly as long as the number, with no terminating zero: the array must not be handed on as
    // a C string.
    std::array<char, count> digits{};
    unsigned rest = Value;
    // Fills from the last place to the first, because the remainder by 10 gives the lowest digit.
    // With 502: index 2 gets '2', index 1 gets '0', index 0 gets '5'. The test compares before it
    // decrements, so the body sees count - 1 down to 0; a test for i >= 0 would never end the
    // loop, as the index is unsigned.
    for (std::size_t i = count; i-- > 0; rest /= 10)
        digits[i] = char('0' + rest % 10);
    return digits;
}();

// A view of the digits above. They are a variable with static storage, one for each Value, so the
// view stays valid for the whole run and may be kept in the tables. Take its length along with its
// data: no zero follows the last digit. Value has to be a constant that converts to unsigned
// without narrowing.
template <unsigned Value>
inline constexpr std::string_view decimalText{decimalDigits<Value>.data(),
                                              decimalDigits<Value>.size()};

// A set of commands, one bit each.
enum CommandBit : unsigned
{
    // Each command needs a bit of its own, since options combine them with |: EventsBit |
    // BufferGetBit is 3, and masking 3 with TagsBit (8) gives 0, so such an option is not one of
    // tags. The enum is unscoped on unsigned, so these combinations are plain unsigned numbers and
    // need no cast.
    EventsBit = 1u << 0,
    BufferGetBit = 1u << 1,
    BufferClearBit = 1u << 2,
    TagsBit = 1u << 3,
    FlashReadBit = 1u << 4,
    FlashWriteBit = 1u << 5,
    CaptureBit = 1u << 6,
    // Takes none of the reader options below: its readers are in its configuration.
    BridgeBit = 1u << 7,
    // The seven bits below BridgeBit: 128 - 1 = 127, bits 0 to 6. It therefore leaves bridge out
    // in spite of its name. Those bits are all taken, so a further command that shares the reader
    // options gets a higher bit, and this mask must then be changed to include it.
    EveryCommand = (1u << 7) - 1,
};

// What completes an option's value or a command's argument.
enum class Completion
{
    // Also what an entry has when it gives no completion at all.
    Nothing, // a number or a text of the user's
    File,
    // An entry that chooses this has to fill the words too; nothing in the types enforces it.
    Words, // the words of OptionSpec::words
};

// One option as one group of commands sees it. The entries are filled by position, and several
// neighbouring fields have the same type, so two texts swapped, or a field inserted between them,
// can still compile and put a text in the wrong place. Add new fields at the end with a default,
// as the last two have, and the existing entries stay right.
struct OptionSpec
{
    // Without the leading dashes. It is not unique in the table: only the name together with a
    // command's bit picks out one entry.
    std::string_view name;
    // Has to be free of clashes for the entry's own commands only: "count" is the second name of
    // "bytes" for flash write, while other commands have a "count" of their own.
    std::string_view alias; // a second long name, or empty
    // Upper and lower case are different options: 'v' is verbose, 'V' is version.
    char shortName;         // or 0
    std::string_view value; // the value's name; empty: a switch
    std::string_view help;
    // Text for display, not the value itself. Apart from the port, whose text is made from its
    // constant, these are literals, so a default changed elsewhere in the program has to be
    // changed here as well.
    std::string_view defaultValue; // shown as "(default: ...)"; empty: none shown
    // A combination of CommandBit values, hence unsigned and not CommandBit, which names a single
    // one.
    unsigned commands;
    Completion completion = Completion::Nothing;
    // Where the entry has a default value too, that value is one of these words, as "line" is in
    // "line csv jsonl".
    std::string_view words = {}; // the values, separated by blanks
};

// An argument given by its place after the command, not by a name with dashes. Limits such as 0 to
// 112 stand only in the help text; no field carries them, so a changed limit has to be changed in
// the text too.
struct ArgumentSpec
{
    std::string_view name;
    std::string_view help;
    Completion completion = Completion::Nothing;
};

// One command with its texts. Usage is written out by hand and repeats both the command's words
// and its argument names, so renaming either means changing it in each place. Rules between
// options, such as flash write taking one of --hex, --text and --file, are likewise only in the
// usage text: no field expresses them.
struct CommandSpec
{
    // Exactly one bit, the one that options test against; never a combination.
    CommandBit bit;
    // One word or two with a single blank between them, so whoever matches the command line has to
    // be ready to take two arguments for one command.
    std::string_view words; // "buffer get"
    std::string_view usage; // after "dravion "
    std::string_view summary;
    std::string_view description;
    // Filled from the front: flash read uses both places, flash write one, events none. The places
    // left over are value-initialized, so the first empty name ends the list. A command with three
    // arguments needs a larger array here.
    std::array<ArgumentSpec, 2> arguments; // empty names: none
};

// The array's length and element type are deduced from the entries, so a new command needs no
// count changed, but every entry must name CommandSpec. The entries stand in the order of their
// bits, the first with bit 0. Long texts are joined from adjacent literals: each piece carries its
// own blank at the end, or two words run together.
inline constexpr std::array commands = {
    CommandSpec{EventsBit,
                "events",
                "events [options]",
                "Print the records the reader sends, as they come.",
                "Prints every record the reader sends on its own, one per line, as it comes: the "
                "live events of tags entering and leaving its field (command 0300), and any other "
                "record. Runs until interrupted (Ctrl+C or SIGTERM), until --count records, or "
                "until the connection ends (exit code 3).",
                {}},
    CommandSpec{BufferGetBit,
                "buffer get",
                "buffer get [options]",
                "Print every record of the reader's event buffer.",
                "Asks the reader for its event buffer and prints every buffered record (command "
                "0301), one per line. The reader does not say how many records it holds: the "
                "answer is complete once no record of it has come for --idle milliseconds, or with "
                "--count once N records came (fewer by then: exit code 1). Live events that come "
                "meanwhile are not printed; a line on standard error counts them.",
                {}},
    CommandSpec{BufferClearBit,
                "buffer clear",
                "buffer clear [options]",
                "Empty the reader's event buffer.",
                "Asks the reader to empty its event buffer. Ends when the reader answers (command "
                "0302), or after --idle milliseconds without an answer: a reader need not answer.",
                {}},
    CommandSpec{TagsBit,
                "tags",
                "tags [options]",
                "Print the tags entering (+) and leaving (-) the field.",
                "Prints a line per tag entering the reader's field (\"+ \" and the tag's text) and "
                "leaving it (\"- \" and the tag's text), as the reader reports them. Runs until "
                "interrupted, until --count lines, or until the connection ends (exit code 3). "
                "With --list the tags in the field follow at the end, one per line: the reader "
                "reports changes only, so these are the tags that entered since the start and "
                "have not left.",
                {}},
    CommandSpec{FlashReadBit,
                "flash read",
                "flash read TAG COUNT [options]",
                "Print COUNT bytes of a tag's flash.",
                "Reads COUNT bytes of the tag's flash, from its first byte, and prints them. An "
                "answer that holds fewer bytes than asked for (e.g. the tag is not in the field) "
                "prints nothing and ends with exit code 1. Live events that come while waiting for "
                "the answer are skipped; a line on standard error counts them.",
                {ArgumentSpec{"TAG", "The tag's 16-digit text as the tools show it "
                                     "(E00401001A2B3C01)."},
                 ArgumentSpec{"COUNT", "Bytes to read, 0 to 112: decimal, or hex behind $, x or "
                                       "0x."}}},
    CommandSpec{FlashWriteBit,
                "flash write",
                "flash write TAG (--hex HEX | --text TEXT | --file FILE) [options]",
                "Write bytes into a tag's flash, print the result.",
                "Writes bytes into the tag's flash, from its first byte, and prints the reader's "
                "result \"Write process OK!\" (exit code 0); any other result (\"No answer!\", "
                "\"Write error!\", \"TAG busy!\", \"unknown error!\") is a line on standard error "
                "alone (exit code 1). Live events that come while waiting for the answer are "
                "skipped; a line on standard error counts them.",
                {ArgumentSpec{"TAG", "The tag's 16-digit text as the tools show it "
                                     "(E00401001A2B3C01)."}}},
    CommandSpec{CaptureBit,
                "capture",
                "capture FILE [options]",
                "Write everything the reader sends, timed, into FILE.",
                "Writes the session into FILE, a packet capture (pcap) that Wireshark, tshark and "
                "tcpdump open: the login (its password as *), every request and everything the "
                "reader sends, each piece as it went, with its time, as the TCP packets between "
                "the client and the reader. Runs until interrupted, until --count records, or "
                "until the connection ends (exit code 3). `dravion-sim --replay FILE` plays the "
                "capture back.",
                {ArgumentSpec{"FILE",
                              "The capture file; an existing one is replaced once the connection "
                              "stood and the password was not refused; - (pcap only): standard "
                              "output.",
                              Completion::File}}},
    CommandSpec{BridgeBit,
                "bridge",
                "bridge --config FILE",
                "Publish the events of a fleet of readers to an MQTT broker.",
                "Connects to every reader the configuration FILE names and to its MQTT broker, "
                "and publishes each reader's events, status and tags there, keeping events in a "
                "spool on disk while the broker cannot be reached. Runs until SIGTERM. See "
                "/usr/share/doc/dravion-tools/fleet.md.",
                {}},
};

// A name may come several times, each time for other commands: "format" has four entries, with the
// sets 3 (events, buffer get), 16 (flash read), 64 (capture) and 8 (tags). These sets must not
// overlap, or one command would have two meanings for the same option. A search by name alone
// would stop at the first "format" and offer csv to flash read, so the command's bit has to be
// tested as well. The same holds for "count", including where it is an alias.
inline constexpr std::array options = {
    OptionSpec{"address",
               {},
               'a',
               "ADDRESS",
               "The reader's IPv4 address; without it, the DRAVION_ADDRESS environment variable.",
               "127.0.0.1",
               EveryCommand},
    OptionSpec{"port",
               {},
               'p',
               "PORT",
               "The reader's port; without it, the DRAVION_PORT environment variable.",
               decimalText<DEFAULT_PORT>,
               EveryCommand},
    OptionSpec{"password-file",
               {},
               0,
               "FILE",
               "The password is the first line of FILE (- reads standard input); without it, the "
               "DRAVION_PASSWORD environment variable; neither: no password, and if the reader "
               "refuses the client and standard input is a terminal, it is asked for there.",
               {},
               EveryCommand,
               Completion::File},
    OptionSpec{"timeout",
               {},
               0,
               "MS",
               "Longest wait for the connection and for each answer, in milliseconds.",
               "5000",
               EveryCommand},
    OptionSpec{"format",
               {},
               0,
               "FORMAT",
               "How each record is printed: line (the event tool's 62-character line), csv (a "
               "header, then the fields: hex behind 0x, counts and the timestamp's value as "
               "numbers, the moment received) or jsonl (one JSON object per record; "
               "docs/formats.md gives both schemas).",
               "line",
               EventsBit | BufferGetBit,
               Completion::Words,
               "line csv jsonl"},
    OptionSpec{
        "format",
        {},
        0,
        "FORMAT",
        "hex (two digits and a space per byte, as the flash tool shows them), text (a "
        "character per non-zero byte in Windows-1252, control codes as their visible "
        "symbols), raw (the bytes as they are) or jsonl (one JSON object: tag, count, hex, text, "
        "result).",
        "hex",
        FlashReadBit,
        Completion::Words,
        "hex text raw jsonl"},
    OptionSpec{"format",
               {},
               0,
               "FORMAT",
               "pcap (a packet capture of both directions) or dravion (the tools' earlier capture "
               "file: what the reader sent, timed from the connection).",
               "pcap",
               CaptureBit,
               Completion::Words,
               "pcap dravion"},
    OptionSpec{"format",
               {},
               0,
               "FORMAT",
               "line (\"+ \" or \"- \" and the tag's text) or jsonl (one JSON object per change: "
               "kind entered or left, tag, received; with --list, kind \"in field\").",
               "line",
               TagsBit,
               Completion::Words,
               "line jsonl"},
    OptionSpec{"count", {}, 0, "N", "Stop after N lines.", {}, EventsBit | TagsBit},
    OptionSpec{"count",
               {},
               0,
               "N",
               "The records the buffer holds, where they are known: the answer is complete once N "
               "came. Fewer before --idle ends it: exit code 1.",
               {},
               BufferGetBit},
    OptionSpec{"count", {}, 0, "N", "Stop after N complete records.", {}, CaptureBit},
    OptionSpec{"idle",
               {},
               0,
               "MS",
               "Milliseconds without a record of the answer after which it is complete.",
               "500",
               BufferGetBit | BufferClearBit},
    OptionSpec{"list", {}, 0, {}, "At the end, print the tags in the field.", {}, TagsBit},
    OptionSpec{"get-buffer",
               {},
               0,
               {},
               "Ask for the event buffer once connected, to capture its answer.",
               {},
               CaptureBit},
    OptionSpec{"hex",
               {},
               0,
               "HEX",
               "The bytes as pairs of hex digits (48656C6C6F); an odd last digit is a byte of its "
               "own.",
               {},
               FlashWriteBit},
    OptionSpec{"text", {}, 0, "TEXT", "The bytes of the text in Windows-1252.", {}, FlashWriteBit},
    OptionSpec{"file",
               {},
               0,
               "FILE",
               "The bytes of the file as they are; - reads standard input.",
               {},
               FlashWriteBit,
               Completion::File},
    OptionSpec{"bytes",
               "count",
               0,
               "N",
               "Bytes to write, 0 to 112 (default: the input's length). More than the input: "
               "zeros follow it; fewer: only the first N are written. --count is the same.",
               {},
               FlashWriteBit},
    OptionSpec{"time",
               {},
               0,
               {},
               "With --format line: each line begins with the moment the client received the "
               "record (UTC, ISO 8601, milliseconds); CSV and JSON always have it.",
               {},
               EventsBit | BufferGetBit},
    OptionSpec{"buffer-first",
               {},
               0,
               {},
               "On every connection, ask for the reader's buffer first and print what it holds, "
               "then the live events; an event printed before (same tag, action, timestamp and "
               "filterset) is not printed again.",
               {},
               EventsBit},
    OptionSpec{"reconnect",
               {},
               0,
               {},
               "After a drop (closed, reset, timed out, refused at connect), connect again after "
               "a pause growing from 0.5 s to 30 s, and go on writing to the same output; a note "
               "on standard error says each drop and each return. A refused password ends it.",
               {},
               EventsBit | TagsBit | CaptureBit},
    OptionSpec{"keepalive",
               {},
               0,
               "SECONDS",
               "TCP keep-alive: a reader gone without a word (power cut, cable) is noticed within "
               "about this time; 0 turns it off.",
               "60",
               EveryCommand},
    OptionSpec{"quiet",
               {},
               'q',
               {},
               "No notes on standard error (skipped live events, reconnects); errors still.",
               {},
               EveryCommand},
    OptionSpec{"verbose",
               {},
               'v',
               {},
               "Every record sent and received, in hex with its time, on standard error.",
               {},
               EveryCommand},
    OptionSpec{"config",
               {},
               0,
               "FILE",
               "The bridge's configuration: its broker, its readers and its spool (an INI file).",
               {},
               BridgeBit,
               Completion::File},
    OptionSpec{
        "help", {}, 'h', {}, "This help; after a command, the command's help.", {}, EveryCommand},
    OptionSpec{"version", {}, 'V', {}, "The program's version.", {}, EveryCommand},
};

} // namespace dravion::cli::table
