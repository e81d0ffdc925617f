#pragma once

#include <QString>
#include <QStringView>

#include <cstdio>

namespace dravion {

// Opens /dev/null on each of descriptors 0 to 2 that is closed. Called first thing in main, before
// anything opens a descriptor of its own: a closed standard output would otherwise be the next
// socket or event descriptor opened, and what the program prints would go there.
void openClosedStandardFiles();

// Text on a standard stream is UTF-8 on every system, except on a Windows console, which would
// read the bytes in its own code page: that is given the text itself.
// Whether descriptor `fd` is a Windows console (never elsewhere).
bool isConsole(int fd);
// `text` onto the Windows console `fd`; false when the console fails, or elsewhere.
bool writeConsole(int fd, QStringView text);
// One line at once, waiting as long as the stream takes (a program's last words, its notes).
void writeTextLine(std::FILE* stream, const QString& line);

} // namespace dravion
