#include "cli/commands.h"

#include "cli/output.h"
#include "protocol/flashtexts.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

#include <QDir>

#include <unistd.h>
#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace dravion::cli {

// ---- events

EventsCommand::EventsCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), format_(run.recordFormat), count_(run.count),
      bufferFirst_(run.bufferFirst), lineTime_(run.lineTime)
{
}

void EventsCommand::connected()
{
    // On every connection: what the reader buffered meanwhile (a reconnect) comes first.
    if (bufferFirst_)
        send(BufferCommand::make(CMD_GET_BUFFER).bytes());
}

bool EventsCommand::seenBefore(QByteArrayView bytes)
{
    const quint16 cmd = structCmdOf(bytes);
    if ((cmd != CMD_TAG_EVENT && cmd != CMD_GET_BUFFER) ||
        structLengthOf(bytes) != TagEventRecord::length)
        return false;
    TagEventRecord event;
    event.receive(bytes);
    const EventKey key{event.tagId(), event.timestamp(), event.structAction(), event.filterset()};
    if (!seen_.insert(key).second)
        return true;
    seenOrder_.push_back(key);
    if (seenOrder_.size() > seenLimit) {
        seen_.erase(seenOrder_.front());
        seenOrder_.pop_front();
    }
    return false;
}

void EventsCommand::record(QByteArrayView record)
{
    if (bufferFirst_ && seenBefore(record))
        return;
    // The header waits for the first record: a command that fails prints nothing.
    if (!std::exchange(headerWritten_, true))
        writeRecordHeader(out, format_);
    writeRecord(out, format_, record, receivedText(), lineTime_);
    if (count_ && ++printed_ >= *count_)
        finish(ExitDone);
}

void EventsCommand::ending(int& exitCode, QString&)
{
    if (exitCode == ExitDone && !std::exchange(headerWritten_, true))
        writeRecordHeader(out, format_);
}

// ---- buffer get, buffer clear

EventBufferCommand::EventBufferCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), get_(run.command == Command::BufferGet),
      format_(run.recordFormat), lineTime_(run.lineTime), count_(run.count), idleMs_(run.idleMs)
{
    quietTimer_.setSingleShot(true);
    connect(&quietTimer_, &QTimer::timeout, this, &EventBufferCommand::checkQuiet);
}

void EventBufferCommand::connected()
{
    send(BufferCommand::make(get_ ? CMD_GET_BUFFER : CMD_CLEAR_BUFFER).bytes());
    sinceAnswer_.start();
    quietTimer_.start(idleMs_);
}

void EventBufferCommand::record(QByteArrayView record)
{
    tookRecord_ = true;
    const quint16 cmd = structCmdOf(record);
    if (get_ && cmd == CMD_GET_BUFFER) {
        if (!std::exchange(headerWritten_, true))
            writeRecordHeader(out, format_);
        writeRecord(out, format_, record, receivedText(), lineTime_);
        answered_ = true;
        ++printed_;
        if (count_ && printed_ >= *count_)
            endAnswer();
    } else if (!get_ && cmd == CMD_CLEAR_BUFFER) {
        endAnswer();
    } else {
        skip(record);
    }
}

void EventBufferCommand::batchEnd()
{
    // The reader's quiet is counted from the last record of the answer: live events alone do not
    // hold the end off, nor do the bytes of a record that does not complete.
    if (std::exchange(answered_, false))
        sinceAnswer_.start();
    const bool began = transport().bufferedBytes() > 0;
    if (began && (std::exchange(tookRecord_, false) || !recordBegun_.isValid())) {
        recordBegun_.start();
    } else if (!began && recordBegun_.isValid()) {
        recordBegun_.invalidate();
        quietTimer_.start(0); // the wait for the record's end may be longer than the quiet's
    }
    tookRecord_ = false;
}

void EventBufferCommand::checkQuiet()
{
    if (isFinished())
        return;
    if (transport().readerHasSent()) {
        // The reader sent while the program was busy (a slow output): not quiet. The bytes are
        // taken first.
        quietTimer_.start(1);
        return;
    }
    if (recordBegun_.isValid()) {
        // A record was begun and not ended: the reader gets the timeout to complete it.
        const int timeout = settings().timeoutMs;
        const qint64 waited = recordBegun_.elapsed();
        if (waited < timeout) {
            quietTimer_.start(int(timeout - waited));
            return;
        }
        finish(ExitConnection,
               QStringLiteral("the reader did not complete a record within %1 ms").arg(timeout));
        return;
    }
    const qint64 quiet = sinceAnswer_.elapsed();
    if (quiet < idleMs_) {
        quietTimer_.start(int(idleMs_ - quiet));
        return;
    }
    if (count_) {
        endAnswer(ExitReader, QStringLiteral("the answer held %1 of the %2 records expected")
                                  .arg(printed_)
                                  .arg(*count_));
        return;
    }
    // The reader's answer has no end mark: nothing at all may be an empty buffer, or no answer.
    if (get_ && printed_ == 0)
        notice(QStringLiteral("no record came within %1 ms: the buffer is empty, or the reader "
                              "did not answer")
                   .arg(idleMs_));
    else if (!get_)
        notice(QStringLiteral("no answer to the clear buffer within %1 ms (a reader need not "
                              "answer)")
                   .arg(idleMs_));
    endAnswer();
}

void EventBufferCommand::endAnswer(int exitCode, const QString& error)
{
    const QString skipped = skippedNote();
    if (!skipped.isEmpty())
        notice(skipped);
    finish(exitCode, error);
}

void EventBufferCommand::ending(int& exitCode, QString&)
{
    // An empty buffer in CSV: the header alone.
    if (get_ && exitCode == ExitDone && !std::exchange(headerWritten_, true))
        writeRecordHeader(out, format_);
}

// ---- tags

TagsCommand::TagsCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), list_(run.list),
      jsonl_(run.recordFormat == RecordFormat::Jsonl), count_(run.count)
{
}

void TagsCommand::record(QByteArrayView bytes)
{
    if (structCmdOf(bytes) != CMD_TAG_EVENT || structLengthOf(bytes) != TagEventRecord::length)
        return;
    TagEventRecord event;
    event.receive(bytes);
    const quint64 tag = event.tagId();
    const quint8 action = event.structAction();
    if (action == 1) {
        if (const auto [at, entered] = entryOf_.try_emplace(tag, entries_); entered)
            byEntry_.emplace(entries_++, tag);
    } else if (action == 0) {
        if (const auto at = entryOf_.find(tag); at != entryOf_.end()) {
            byEntry_.erase(at->second);
            entryOf_.erase(at);
        }
    } else {
        return; // neither entered nor left
    }
    if (jsonl_) {
        const QByteArrayView received = receivedText();
        char* line = out.reserve(80);
        qsizetype at = 0;
        const auto put = [&](std::string_view text) {
            std::memcpy(line + at, text.data(), text.size());
            at += qsizetype(text.size());
        };
        put(action == 1 ? R"({"kind":"entered","tag":")" : R"({"kind":"left","tag":")");
        writeHexDigits(line + at, tag, 16);
        at += 16;
        put(R"(","received":")");
        put(std::string_view(received.data(), std::size_t(received.size())));
        put("\"}\n");
        out.commit(at);
    } else {
        char* line = out.reserve(19);
        line[0] = action == 1 ? '+' : '-';
        line[1] = ' ';
        writeHexDigits(line + 2, tag, 16);
        line[18] = '\n';
        out.commit(19);
    }
    if (count_ && ++printed_ >= *count_)
        finish(ExitDone);
}

void TagsCommand::printList()
{
    if (!list_)
        return;
    for (const auto& [entry, tag] : byEntry_) {
        if (jsonl_) {
            constexpr std::string_view head = R"({"kind":"in field","tag":")";
            char* line = out.reserve(qsizetype(head.size()) + 19);
            std::memcpy(line, head.data(), head.size());
            writeHexDigits(line + head.size(), tag, 16);
            std::memcpy(line + head.size() + 16, "\"}\n", 3);
            out.commit(qsizetype(head.size()) + 19);
            continue;
        }
        char* line = out.reserve(17);
        writeHexDigits(line, tag, 16);
        line[16] = '\n';
        out.commit(17);
    }
}

void TagsCommand::ending(int& exitCode, QString&)
{
    // At any end but a refused password or a reader error: counted, interrupted, or the
    // connection gone.
    if (exitCode != ExitReader)
        printList();
}

// ---- flash read, flash write

FlashCommand::FlashCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), run_(run),
      answerCmd_(run.command == Command::FlashRead ? CMD_READFLASH : CMD_WRITEFLASH)
{
}

void FlashCommand::connected()
{
    if (run_.command == Command::FlashRead) {
        send(ReadFlashRequest::make(run_.tagId, quint16(run_.byteCount)).bytes());
        expectAnswer(QStringLiteral("readflash request"));
        return;
    }
    WriteFlashRequest request;
    for (qsizetype i = 0; i < run_.data.size(); ++i)
        request.setDataByte(i, quint8(run_.data[i]));
    request.setHeadPart(run_.tagId, quint16(run_.byteCount));
    // The head part, the data bytes and the 12 data_area bytes after them: input past the
    // count, or zero.
    send(request.message());
    expectAnswer(QStringLiteral("writeflash request"));
}

void FlashCommand::record(QByteArrayView record)
{
    if (structCmdOf(record) != answerCmd_) {
        skip(record);
        return;
    }
    answerArrived();
    const QString skipped = skippedNote();
    if (!skipped.isEmpty())
        notice(skipped);
    if (answerCmd_ == CMD_READFLASH)
        showRead(record);
    else
        showWrite(record);
}

void FlashCommand::showRead(QByteArrayView answer)
{
    const qsizetype held =
        std::max<qsizetype>(0, answer.size() - qsizetype(ReadFlashAnswer::dataOffset));
    if (held < run_.byteCount) {
        // Zeros in place of the missing bytes would pass for flash contents.
        QString why;
        if (answer.size() > ReadFlashAnswer::resultOffset) {
            ReadFlashAnswer held;
            held.receive(answer);
            why = QStringLiteral(" (result code %1: %2)")
                      .arg(held.result())
                      .arg(readResultText(held.result()));
        }
        finish(ExitReader, QStringLiteral("the reader's readflash answer holds %1 of the %2 bytes "
                                          "asked for%3")
                               .arg(held)
                               .arg(run_.byteCount)
                               .arg(why));
        return;
    }
    const QByteArrayView data = answer.sliced(ReadFlashAnswer::dataOffset, run_.byteCount);
    switch (run_.flashFormat) {
    case FlashFormat::Hex:
        out.writeText(flashHexText(data) + u'\n');
        break;
    case FlashFormat::Text:
        out.writeText(flashText(data) + u'\n');
        break;
    case FlashFormat::Raw:
        out.writeBytes(data);
        break;
    case FlashFormat::Jsonl: {
        const QJsonObject object{{QStringLiteral("tag"), tagText(run_.tagId)},
                                 {QStringLiteral("count"), run_.byteCount},
                                 {QStringLiteral("hex"), flashHexText(data).trimmed()},
                                 {QStringLiteral("text"), flashText(data)},
                                 {QStringLiteral("result"), QStringLiteral("read OK")}};
        out.writeBytes(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
        break;
    }
    }
    finish(ExitDone);
}

void FlashCommand::showWrite(QByteArrayView answer)
{
    if (answer.size() <= WriteFlashAnswer::resultOffset) {
        finish(ExitReader, QStringLiteral("the reader's writeflash answer is %1 bytes long and "
                                          "holds no result")
                               .arg(answer.size()));
        return;
    }
    WriteFlashAnswer held;
    held.receive(answer);
    const quint8 result = held.result();
    // A failed write says so on standard error only.
    if (result == 0) {
        out.writeText(writeResultText(result) + u'\n');
        finish(ExitDone);
    } else
        finish(ExitReader, QStringLiteral("the write failed: result code %1, %2")
                               .arg(result)
                               .arg(writeResultText(result)));
}

// ---- capture

CaptureCommand::CaptureCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), format_(run.captureFormat), name_(run.file),
      toStandardOutput_(run.file == QLatin1StringView("-")),
      file_(run.file + QStringLiteral(".XXXXXX")), writer_(&chunkBytes_), getBuffer_(run.getBuffer),
      count_(run.count)
{
    if (format_ == CaptureFormat::Pcap) {
        // The addresses are known once the connection stands; the file is made now, so that a
        // file that cannot be written is found before anything is sent. libpcap writes the new
        // file by its name; the temporary file keeps it until it takes FILE's name.
        pcap_ = std::make_unique<PcapWriter>();
        if (toStandardOutput_) {
            if (!pcap_->open(run.file))
                throw UsageError{
                    QStringLiteral("capture: %1: %2").arg(run.file, pcap_->errorString())};
            return;
        }
        if (!file_.open())
            throw UsageError{QStringLiteral("capture: %1: %2").arg(run.file, file_.errorString())};
        // Named now, where the system made it without a name: a capture killed before its end
        // leaves what it wrote beside FILE.
        if (file_.fileName().isEmpty())
            throw UsageError{QStringLiteral("capture: %1: %2").arg(run.file, file_.errorString())};
        // Through a descriptor of the temporary file itself: opened again by its name, the file
        // would be truncated, and a file system that sees a file truncated and written anew
        // (ext4) writes it to the disk as it is closed, which the command would wait for.
        const int descriptor = ::dup(file_.handle());
        std::FILE* stream = descriptor >= 0 ? ::fdopen(descriptor, "wb") : nullptr;
        if (!stream) {
            const QString why = QString::fromLocal8Bit(std::strerror(errno));
            if (descriptor >= 0)
                ::close(descriptor);
            throw UsageError{QStringLiteral("capture: %1: %2").arg(run.file, why)};
        }
        if (!pcap_->open(stream))
            throw UsageError{QStringLiteral("capture: %1: %2").arg(run.file, pcap_->errorString())};
        return;
    }
    chunkBytes_.open(QIODevice::WriteOnly);
    // Named at once, as the packet capture's: a capture killed before its end leaves what it
    // wrote beside FILE.
    if (!file_.open() || file_.fileName().isEmpty() || !writer_.writeHeader() ||
        file_.write(chunkBytes_.buffer()) < 0 || !file_.flush())
        throw UsageError{QStringLiteral("capture: %1: %2").arg(run.file, file_.errorString())};
}

bool CaptureCommand::startPackets()
{
    if (!pcap_ || pcap_->isStarted())
        return pcap_ != nullptr;
    const ReaderTransport::Endpoint client = transport().localEnd();
    const ReaderTransport::Endpoint reader = transport().peerEnd();
    pcap_->setEndpoints({client.address.toIPv4Address(), client.port},
                        {reader.address.toIPv4Address(), reader.port});
    if (!pcap_->connect(PcapWriter::now()))
        return fail(pcap_->errorString());
    return true;
}

bool CaptureCommand::fail(const QString& why)
{
    if (writeError_.isEmpty()) {
        writeError_ = why;
        if (pcap_)
            pcap_->closeFile();
    }
    return false;
}

bool CaptureCommand::writeEarlierFormat(quint64 microseconds, QByteArrayView bytes)
{
    chunkBytes_.buffer().clear();
    chunkBytes_.seek(0);
    writer_.writeChunk(microseconds, bytes);
    const QByteArray& chunk = chunkBytes_.buffer();
    qsizetype done = 0;
    while (done < chunk.size()) {
        const ssize_t written =
            ::write(file_.handle(), chunk.constData() + done, std::size_t(chunk.size() - done));
        if (written > 0)
            done += written;
        else if (written < 0 && errno != EINTR)
            return fail(QString::fromLocal8Bit(std::strerror(errno)));
    }
    return true;
}

bool CaptureCommand::write(PcapWriter::Side from, qint64 wallMicroseconds, quint64 microseconds,
                           QByteArrayView bytes)
{
    if (!writeError_.isEmpty())
        return false;
    // Each piece goes out as it came, so that the file holds what came even if the program is
    // killed. A piece that does not fit (a full disk, `ulimit -f`) is taken out again: the file
    // ends on a whole piece and plays back up to there.
    const qint64 before = toStandardOutput_ ? 0 : file_.size();
    const bool written = pcap_ ? (startPackets() && pcap_->send(from, wallMicroseconds, bytes)) ||
                                     fail(pcap_->errorString())
                               : writeEarlierFormat(microseconds, bytes);
    if (written)
        return true;
    if (!toStandardOutput_)
        file_.resize(before);
    finish(ExitUsage, QStringLiteral("capture: cannot write %1: %2").arg(name_, writeError_));
    return false;
}

void CaptureCommand::connected()
{
    if (!startPackets() && pcap_) {
        finish(ExitUsage, QStringLiteral("capture: cannot write %1: %2").arg(name_, writeError_));
        return;
    }
    if (getBuffer_)
        send(BufferCommand::make(CMD_GET_BUFFER).bytes());
}

void CaptureCommand::sentLogin(QByteArrayView login)
{
    if (!pcap_)
        return;
    // The password stays out of the file: its characters as as many '*', then its 0 byte.
    QByteArray masked(login.size(), '*');
    masked.back() = '\0';
    write(PcapWriter::Side::Client, PcapWriter::now(), 0, masked);
}

void CaptureCommand::sent(QByteArrayView bytes)
{
    if (pcap_)
        write(PcapWriter::Side::Client, PcapWriter::now(), 0, bytes);
}

void CaptureCommand::chunk(QByteArrayView bytes, quint64 microseconds)
{
    if (!count_) {
        write(PcapWriter::Side::Reader, PcapWriter::now(), microseconds, bytes);
        return;
    }
    // Written once its records are counted: the file ends with the N-th record.
    held_ = bytes.toByteArray();
    heldTime_ = microseconds;
    heldWall_ = PcapWriter::now();
}

void CaptureCommand::record(QByteArrayView record)
{
    recordBytes_ += record.size();
    if (!count_ || ++records_ < *count_)
        return;
    write(PcapWriter::Side::Reader, heldWall_, heldTime_,
          QByteArrayView(held_).first(recordBytes_ - streamBytes_));
    held_.clear();
    finish(ExitDone);
}

void CaptureCommand::batchEnd()
{
    if (held_.isEmpty())
        return;
    streamBytes_ += held_.size();
    write(PcapWriter::Side::Reader, heldWall_, heldTime_, std::exchange(held_, {}));
}

void CaptureCommand::interrupt()
{
    finish(ExitDone);
}

void CaptureCommand::readerClosed()
{
    closedByReader_ = true;
    Session::readerClosed();
}

void CaptureCommand::ending(int& exitCode, QString& error)
{
    // A read whose records were still being counted when the stream ended (a reader error, a
    // close): fewer than N records came, so all of it belongs in the file.
    if (!held_.isEmpty() &&
        !write(PcapWriter::Side::Reader, heldWall_, heldTime_, std::exchange(held_, {}))) {
        exitCode = ExitUsage;
        error = QStringLiteral("capture: cannot write %1: %2").arg(name_, writeError_);
    }
    if (pcap_ && pcap_->isOpen()) {
        // The connection's end: from the reader when it closed, else from the client, which
        // closes now.
        const bool closed = pcap_->isStarted()
                                ? pcap_->close(closedByReader_ ? PcapWriter::Side::Reader
                                                               : PcapWriter::Side::Client,
                                               PcapWriter::now())
                                : pcap_->closeFile();
        if (!closed && exitCode == ExitDone) {
            exitCode = ExitUsage;
            error = QStringLiteral("capture: cannot write %1: %2").arg(name_, pcap_->errorString());
        }
    }
    if (toStandardOutput_)
        return;
    if (!loggedIn()) {
        // Nothing was captured: FILE stays as it was.
        file_.remove();
        return;
    }
    file_.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                         QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const QString temporary = file_.fileName();
    file_.close();
#ifdef Q_OS_WIN
    // The temporary file stays open until it is renamed by its own object, and Windows renames
    // no open file: renamed so (which closes it), then moved over FILE in one step.
    const QString done = temporary + QStringLiteral(".done");
    if (!file_.rename(done) ||
        !MoveFileExW(reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(done).utf16()),
                     reinterpret_cast<const wchar_t*>(QDir::toNativeSeparators(name_).utf16()),
                     MOVEFILE_REPLACE_EXISTING)) {
        const QString why =
            file_.error() != QFileDevice::NoError ? file_.errorString() : qt_error_string();
        file_.remove();
        exitCode = ExitUsage;
        error = QStringLiteral("capture: cannot replace %1: %2").arg(name_, why);
        return;
    }
#else
    std::error_code failed;
    std::filesystem::rename(QFile::encodeName(temporary).toStdString(),
                            QFile::encodeName(name_).toStdString(), failed);
    if (failed) {
        file_.remove();
        exitCode = ExitUsage;
        error = QStringLiteral("capture: cannot replace %1: %2")
                    .arg(name_, QString::fromLocal8Bit(failed.message()));
        return;
    }
#endif
    file_.setAutoRemove(false);
}

// ----

std::unique_ptr<Session> makeSession(const Invocation& run, Output& out)
{
    switch (run.command) {
    case Command::Events:
        return std::make_unique<EventsCommand>(run, out);
    case Command::BufferGet:
    case Command::BufferClear:
        return std::make_unique<EventBufferCommand>(run, out);
    case Command::Tags:
        return std::make_unique<TagsCommand>(run, out);
    case Command::FlashRead:
    case Command::FlashWrite:
        return std::make_unique<FlashCommand>(run, out);
    case Command::Capture:
        return std::make_unique<CaptureCommand>(run, out);
    }
    return nullptr;
}

} // namespace dravion::cli
