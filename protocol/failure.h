#pragma once

#include <QString>

#include <exception>

namespace dravion {

// A failure raised inside a handler: it ends the handler where it is raised, and the window shows
// its text in the program's error box.
class Failure : public std::exception
{
public:
    explicit Failure(QString text) : text_(std::move(text)), utf8_(text_.toUtf8()) {}
    const QString& text() const noexcept { return text_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString text_;
    QByteArray utf8_;
};

// A text that the number-box parse (or a hex pair) does not accept.
class ConversionError : public Failure
{
public:
    using Failure::Failure;
};

// A command line, or an input it names, that a program cannot use, found before it does anything:
// the program prints the text in one line and ends with exit code 2.
struct UsageError
{
    QString text;
};

} // namespace dravion
