#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringDecoder>

#include <atomic>

namespace dravion::cli {

// Standard output as the client writes it: through a buffer of its own, so that a large answer
// goes out in large writes without a string per record. A reader of the output that goes away
// (`| head`) closes it: every later write is dropped and closed() tells the command to stop.
class Output
{
public:
    explicit Output(int fd, qsizetype capacity = 64 * 1024);
    ~Output();
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;

    // Room for `count` bytes at the end of the buffer (flushing first when it is short); the
    // caller fills them and then calls commit(count). Never null; after a failure the bytes go
    // nowhere.
    char* reserve(qsizetype count)
    {
        if (used_ + count <= buffer_.size() && state_ == State::Open)
            return buffer_.data() + used_;
        return reserveAfterFlush(count);
    }
    void commit(qsizetype count) { used_ += count; }

    void writeBytes(QByteArrayView bytes);
    void writeText(const QString& text) { writeBytes(text.toUtf8()); }

    // Writes what is buffered; false once the output is closed, failed or interrupted.
    bool flush();

    // A signal asks the program to end: from now on only what can be written without blocking
    // is written, the rest is dropped. Safe to call from a signal handler.
    static void interruptWrites() { interrupted_.store(true, std::memory_order_relaxed); }
    static bool writesInterrupted() { return interrupted_.load(std::memory_order_relaxed); }

    // The reader of the output went away (a broken pipe).
    bool closed() const { return state_ == State::Closed; }
    // Writing failed otherwise (e.g. a full disk).
    bool failed() const { return state_ == State::Failed; }
    QString errorString() const { return error_; }

private:
    enum class State
    {
        Open,
        Closed,
        Failed,
        Interrupted
    };

    char* reserveAfterFlush(qsizetype count);
    bool writeAll(const char* data, qsizetype count);
    bool writeWithoutBlocking(const char* data, qsizetype count);
    void fail(int error);

    static inline std::atomic<bool> interrupted_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);

    int fd_;
    QByteArray buffer_;
    qsizetype used_ = 0;
    State state_ = State::Open;
    QString error_;
#ifdef Q_OS_WIN
    // A console is given the text, decoded across writes that end inside a character.
    bool console_ = false;
    QStringDecoder toConsole_{QStringDecoder::Utf8};
#endif
};

} // namespace dravion::cli
