/*
 * Gets a password as one line from a file, a FIFO or standard input, or as bytes already at hand,
 * and refuses what cannot be sent. readPasswordFile() reads a bounded first line, cuts its line
 * end and hands the rest to checkedPassword(), which decodes it and tries the encoding. Refusals
 * raise Failure through refuse(), so a returned text has passed the checks.
 */
#include "protocol/passwordfile.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QStringDecoder>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace dravion {

namespace {

// The password, a line end of up to two bytes, and one byte more tell a line that is too long.
constexpr qsizetype readLimit = PASSWORD_LIMIT + 3;

[[noreturn]] void refuse(const QString& source, const QString& why)
{
    throw Failure(QStringLiteral("%1: %2").arg(source, why));
}

#ifdef Q_OS_UNIX
// Reads errno, so no other system call may come between the failed one and this.
QString systemReason()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// Up to readLimit bytes, ending after the first line end.
QByteArray readFirstLine(const QString& name, int timeoutMs, const QString& source)
{
    const bool standardInput = name == u"-";
    const QString shown = standardInput ? QStringLiteral("standard input") : name;
    // Not blocking: opening a FIFO waits for its writer, and so would each read.
    const int fd = standardInput ? STDIN_FILENO
                                 : ::open(QFile::encodeName(name).constData(),
                                          O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        refuse(source, QStringLiteral("%1: %2").arg(shown, systemReason()));
    // refuse() throws, so a guard closes the file on every way out; standard input was not opened
    // here and stays open.
    const auto closeFile = qScopeGuard([&] {
        if (!standardInput)
            ::close(fd);
    });
    // One deadline covers the whole line: a writer sending single bytes cannot stretch the wait.
    const QDeadlineTimer deadline(timeoutMs);
    QByteArray bytes;
    char piece[256];
    while (bytes.size() < readLimit && !bytes.contains('\n')) {
        pollfd ready{fd, POLLIN, 0};
        // The wait must precede the read: a FIFO without a writer reads as 0 bytes, just like the
        // end of a file.
        const int polled = ::poll(&ready, 1, int(deadline.remainingTime()));
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0)
            refuse(source,
                   QStringLiteral("%1: no password came within %2 ms").arg(shown).arg(timeoutMs));
        // Never asks past readLimit: with 1024 bytes held, at most 3 more. A piece may still hold
        // bytes after the line end, which readPasswordFile() cuts off.
        const ssize_t got = ::read(
            fd, piece, std::size_t(std::min<qsizetype>(sizeof piece, readLimit - bytes.size())));
        if (got == 0)
            break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            refuse(source, QStringLiteral("%1: %2").arg(shown, systemReason()));
        }
        bytes.append(piece, got);
    }
    return bytes;
}
#else
QByteArray readFirstLine(const QString& name, int, const QString& source)
{
    QFile file;
    const bool opened = name == u"-" ? file.open(stdin, QIODevice::ReadOnly)
                                     : (file.setFileName(name), file.open(QIODevice::ReadOnly));
    if (!opened)
        refuse(source, QStringLiteral("%1: %2").arg(name, file.errorString()));
    const QByteArray bytes = file.readLine(readLimit + 1);
    // An empty result can mean an empty file or a failed read; only error() tells them apart.
    if (file.error() != QFileDevice::NoError)
        refuse(source, QStringLiteral("%1: %2").arg(name, file.errorString()));
    return bytes;
}
#endif

} // namespace

QString checkedPassword(QByteArrayView utf8, const QString& source)
{
    // A character takes at most 4 bytes in UTF-8, so more than 4096 bytes cannot fit the limit and
    // need no decoding.
    if (utf8.size() > 4 * PASSWORD_LIMIT)
        refuse(source, QStringLiteral("the password is longer than %1 bytes").arg(PASSWORD_LIMIT));
    // Stateless makes a sequence cut off at the end an error instead of keeping it for a next
    // call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString password = decoder.decode(utf8);
    if (decoder.hasError())
        refuse(source, QStringLiteral("the password is not valid UTF-8"));
    if (password.contains(QChar(0)))
        refuse(source, QStringLiteral("the password holds a NUL character, which cannot be sent "
                                      "(the login ends at the first 0 byte)"));
    QByteArray bytes;
    try {
        bytes = encodeCodePage(password, QStringLiteral("the password"));
    } catch (const Failure&) {
        // The caught text is not passed on, so that the message holds none of the password's
        // characters.
        refuse(source, QStringLiteral("the password holds a character outside the Windows-1252 "
                                      "code page, which cannot be sent"));
    }
    // Counts encoded bytes: 1024 euro signs are 3072 bytes of UTF-8 but 1024 here, and pass.
    if (bytes.size() > PASSWORD_LIMIT)
        refuse(source, QStringLiteral("the password is longer than %1 bytes").arg(PASSWORD_LIMIT));
    return password;
}

QString readPasswordFile(const QString& name, int timeoutMs, const QString& source)
{
    QByteArray line = readFirstLine(name, timeoutMs, source);
    const QString shown = name == u"-" ? QStringLiteral("standard input") : name;
    const qsizetype end = line.indexOf('\n');
    if (end < 0 && line.size() > PASSWORD_LIMIT)
        refuse(source, QStringLiteral("%1: the first line is longer than %2 bytes, more than a "
                                      "password can be")
                           .arg(shown)
                           .arg(PASSWORD_LIMIT));
    if (end >= 0)
        line.truncate(end);
    // Comes after the cut at the newline, so "ab\r\n" gives "ab".
    if (line.endsWith('\r'))
        line.chop(1);
    if (line.size() > PASSWORD_LIMIT)
        refuse(source, QStringLiteral("%1: the first line is longer than %2 bytes, more than a "
                                      "password can be")
                           .arg(shown)
                           .arg(PASSWORD_LIMIT));
    // Refused here because checkedPassword() accepts an empty text.
    if (line.isEmpty())
        refuse(source, QStringLiteral("%1: the first line is empty; a password file holds the "
                                      "password")
                           .arg(shown));
    return checkedPassword(line, QStringLiteral("%1: %2").arg(source, shown));
}

} // namespace dravion
