#include "cli/commands.h"

#include "cli/output.h"
#include "protocol/flashtexts.h"
#include "protocol/records.h"
#include "protocol/valuetexts.h"

#include <QTcpSocket>

#include <algorithm>

namespace dravion::cli {

// ---- events

EventsCommand::EventsCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), format_(run.recordFormat), count_(run.count)
{
}

void EventsCommand::connected()
{
    writeRecordHeader(out, format_);
}

void EventsCommand::record(QByteArrayView record)
{
    writeRecord(out, format_, record);
    if (count_ && ++printed_ >= *count_)
        finish(ExitDone);
}

// ---- buffer get, buffer clear

EventBufferCommand::EventBufferCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), get_(run.command == Command::BufferGet),
      format_(run.recordFormat), count_(run.count), idleMs_(run.idleMs)
{
    quietTimer_.setSingleShot(true);
    connect(&quietTimer_, &QTimer::timeout, this, &EventBufferCommand::checkQuiet);
}

void EventBufferCommand::connected()
{
    if (get_)
        writeRecordHeader(out, format_);
    send(BufferCommand::make(get_ ? CMD_GET_BUFFER : CMD_CLEAR_BUFFER).bytes());
    sinceActivity_.start();
    quietTimer_.start(idleMs_);
}

void EventBufferCommand::record(QByteArrayView record)
{
    const quint16 cmd = structCmdOf(record);
    if (get_ && cmd == CMD_GET_BUFFER) {
        writeRecord(out, format_, record);
        progressed_ = true;
        if (count_ && ++printed_ >= *count_)
            endAnswer();
    } else if (!get_ && cmd == CMD_CLEAR_BUFFER) {
        endAnswer();
    } else {
        skip(record);
    }
}

void EventBufferCommand::batchEnd()
{
    // A record of the answer came, or part of a record: the answer is under way. The quiet is
    // measured from when the records were taken, not from when they arrived, so that time spent
    // writing to a slow output does not count as the reader's silence. Live events alone do
    // not hold the end off.
    if (std::exchange(progressed_, false) || framer().bufferedBytes() > 0)
        sinceActivity_.start();
}

void EventBufferCommand::checkQuiet()
{
    if (isFinished())
        return;
    const qint64 quiet = sinceActivity_.elapsed();
    if (quiet < idleMs_) {
        quietTimer_.start(int(idleMs_ - quiet));
        return;
    }
    if (framer().bufferedBytes() > 0) {
        // A record was begun and not ended: the reader gets the timeout to complete it.
        const int timeout = settings().timeoutMs;
        if (quiet < timeout) {
            quietTimer_.start(int(timeout - quiet));
            return;
        }
        finish(ExitConnection,
               QStringLiteral("the reader stopped inside a record for %1 ms").arg(timeout));
        return;
    }
    if (count_)
        endAnswer(ExitReader, QStringLiteral("the answer held %1 of the %2 records expected")
                                  .arg(printed_)
                                  .arg(*count_));
    else
        endAnswer();
}

void EventBufferCommand::endAnswer(int exitCode, const QString& error)
{
    const QString skipped = skippedNote();
    if (!skipped.isEmpty())
        note(skipped);
    finish(exitCode, error);
}

// ---- tags

TagsCommand::TagsCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), list_(run.list), count_(run.count)
{
}

void TagsCommand::record(QByteArrayView bytes)
{
    if (structCmdOf(bytes) != CMD_TAG_EVENT || structLengthOf(bytes) != TagEventRecord::length)
        return;
    TagEventRecord event;
    event.receive(bytes);
    const quint64 tag = event.tagId();
    const auto listed = std::find(field_.begin(), field_.end(), tag);
    char* line = out.reserve(19);
    if (event.structAction() == 1) {
        line[0] = '+';
        if (listed == field_.end())
            field_.push_back(tag);
    } else if (event.structAction() == 0) {
        line[0] = '-';
        if (listed != field_.end())
            field_.erase(listed);
    } else {
        return; // neither entered nor left
    }
    line[1] = ' ';
    writeHexDigits(line + 2, tag, 16);
    line[18] = '\n';
    out.commit(19);
    if (count_ && ++printed_ >= *count_) {
        printList();
        finish(ExitDone);
    }
}

void TagsCommand::printList()
{
    if (!list_)
        return;
    for (const quint64 tag : field_) {
        char* line = out.reserve(17);
        writeHexDigits(line, tag, 16);
        line[16] = '\n';
        out.commit(17);
    }
}

void TagsCommand::interrupt()
{
    printList();
    finish(ExitDone);
}

void TagsCommand::readerClosed()
{
    printList();
    Session::readerClosed();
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
        note(skipped);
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
        if (answer.size() > 16)
            why = QStringLiteral(" (result code %1: %2)")
                      .arg(quint8(answer[16]))
                      .arg(writeResultText(quint8(answer[16])));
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
    }
    finish(ExitDone);
}

void FlashCommand::showWrite(QByteArrayView answer)
{
    constexpr qsizetype resultOffset = 16;
    if (answer.size() <= resultOffset) {
        finish(ExitReader, QStringLiteral("the reader's writeflash answer is %1 bytes long and "
                                          "holds no result")
                               .arg(answer.size()));
        return;
    }
    const quint8 result = quint8(answer[resultOffset]);
    out.writeText(writeResultText(result) + u'\n');
    if (result == 0)
        finish(ExitDone);
    else
        finish(ExitReader, QStringLiteral("the write failed: result code %1, %2")
                               .arg(result)
                               .arg(writeResultText(result)));
}

// ---- capture

CaptureCommand::CaptureCommand(const Invocation& run, Output& output)
    : Session(run.connection, output), format_(run.captureFormat), name_(run.file), file_(run.file),
      writer_(&file_), getBuffer_(run.getBuffer), count_(run.count)
{
    if (format_ == CaptureFormat::Pcap) {
        // The addresses are known once the connection stands; the file is made now, so that a
        // file that cannot be written is found before anything is sent.
        pcap_ = std::make_unique<PcapWriter>(PcapEndpoint{}, PcapEndpoint{});
        if (!pcap_->open(run.file))
            throw UsageError{QStringLiteral("capture: %1: %2").arg(run.file, pcap_->errorString())};
        return;
    }
    if (!file_.open(QIODevice::WriteOnly | QIODevice::Truncate) || !writer_.writeHeader() ||
        !file_.flush())
        throw UsageError{QStringLiteral("capture: %1: %2").arg(run.file, file_.errorString())};
}

bool CaptureCommand::startPackets()
{
    if (!pcap_ || pcap_->isStarted())
        return pcap_ != nullptr;
    const QTcpSocket* s = socket();
    pcap_->setEndpoints({s->localAddress().toIPv4Address(), s->localPort()},
                        {s->peerAddress().toIPv4Address(), s->peerPort()});
    if (!pcap_->connect(PcapWriter::now())) {
        failPackets();
        return false;
    }
    return true;
}

void CaptureCommand::failPackets()
{
    const QString why = pcap_->errorString();
    pcap_->closeFile();
    finish(ExitUsage, QStringLiteral("capture: cannot write %1: %2").arg(name_, why));
}

void CaptureCommand::packets(PcapWriter::Side from, QByteArrayView bytes)
{
    // Flushed at each piece, so that the file holds what came even if the program is killed.
    if (startPackets() && !pcap_->send(from, PcapWriter::now(), bytes))
        failPackets();
}

void CaptureCommand::connected()
{
    startPackets();
    if (getBuffer_)
        send(BufferCommand::make(CMD_GET_BUFFER).bytes());
}

void CaptureCommand::sentLogin(QByteArrayView login)
{
    // The password stays out of the file: its characters as as many '*', then its 0 byte.
    QByteArray masked(login.size(), '*');
    masked.back() = '\0';
    packets(PcapWriter::Side::Client, masked);
}

void CaptureCommand::sent(QByteArrayView bytes)
{
    packets(PcapWriter::Side::Client, bytes);
}

void CaptureCommand::chunk(QByteArrayView bytes, quint64 microseconds)
{
    if (pcap_) {
        packets(PcapWriter::Side::Reader, bytes);
        return;
    }
    // Flushed at each piece, so that the file holds what came even if the program is killed.
    if (!writer_.writeChunk(microseconds, bytes) || !file_.flush())
        finish(ExitUsage, QStringLiteral("capture: cannot write %1: %2")
                              .arg(file_.fileName(), file_.errorString()));
}

void CaptureCommand::record(QByteArrayView)
{
    if (count_ && ++records_ >= *count_)
        finish(ExitDone);
}

void CaptureCommand::readerClosed()
{
    closedByReader_ = true;
    Session::readerClosed();
}

QString CaptureCommand::ending()
{
    if (!pcap_ || !pcap_->isOpen())
        return {};
    // The connection's end: from the reader when it closed, else from the client, which closes
    // now.
    const bool ok = pcap_->isStarted() ? pcap_->close(closedByReader_ ? PcapWriter::Side::Reader
                                                                      : PcapWriter::Side::Client,
                                                      PcapWriter::now())
                                       : pcap_->closeFile();
    if (!ok)
        return QStringLiteral("capture: cannot write %1: %2").arg(name_, pcap_->errorString());
    return {};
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

bool runsUntilInterrupted(Command command)
{
    return command == Command::Events || command == Command::Tags || command == Command::Capture;
}

} // namespace dravion::cli
