#include "pelorin/pelorin_u1.h"

#include "ui_pelorin_u1.h"

#include "gui/anchors.h"
#include "gui/connectionpanel.h"
#include "gui/dialogs.h"
#include "gui/fonts.h"
#include "gui/windowsetup.h"
#include "pelorin/taglistmodel.h"
#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/flashtexts.h"
#include "protocol/valuetexts.h"

#include <QLabel>
#include <QMouseEvent>

namespace pelorin {

using namespace dravion;

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>())
{
    gui::useFontEquivalents();
    ui->setupUi(this);
    statusPanel = gui::finishWindow(this, ui->StatusBar1, programName, QPoint(275, 156));
    gui::useSystemBackground(ui->taglist, QPalette::ToolTipBase);
    gui::useSystemBackground(ui->hexout, QPalette::ToolTipBase);
    gui::useSystemBackground(ui->asciiout, QPalette::ToolTipBase);
    anchorControls();

    tags = new TagListModel(this);
    ui->taglist->setModel(tags);
    showTagCount();

    ClientSocket1 = gui::connectWindow(
        this, {ui->edit_ip, ui->edit_port, ui->edit_pw, ui->Button1, statusPanel},
        &TForm1::ClientSocket1Read, &TForm1::ClientSocket1Disconnect);

    ui->edit_input->installEventFilter(this);

    connect(ui->Button1, &QPushButton::clicked, this, gui::asHandler(this, &TForm1::Button1Click));
    connect(ui->Button2, &QPushButton::clicked, this, gui::asHandler(this, &TForm1::Button2Click));
    connect(ui->Button3, &QPushButton::clicked, this, gui::asHandler(this, &TForm1::Button3Click));
    connect(ui->edit_input, &QLineEdit::textChanged, this,
            gui::asHandler(this, &TForm1::edit_inputChange));
}

TForm1::~TForm1() = default;

void TForm1::anchorControls()
{
    // The window grows from its form's size: the tag list in height, the output boxes in width
    // and height (half the extra height each), the write group moves down with the window's
    // bottom and grows in width, and so does its input box. The connection group spans the
    // window; everything else keeps its place.
    const gui::EdgeShares wider{0, 0, 1, 0};
    gui::anchorToEdges(this, {
                                 {ui->GroupBox1, wider},
                                 {ui->GroupBox2, {0, 0, 1, 1}},
                                 {ui->taglist, {0, 0, 0, 1}},
                                 {ui->hexout, {0, 0, 1, 0.5}},
                                 {ui->Label5, {0, 0.5, 0, 0.5}},
                                 {ui->asciiout, {0, 0.5, 1, 1}},
                                 {ui->GroupBox3, {0, 1, 1, 1}},
                                 {ui->edit_input, wider},
                             });
}

int TForm1::selectedTag() const
{
    const QModelIndexList selected = ui->taglist->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    // A click is the left button's; a right click opens the box's menu and a middle click
    // pastes, neither of them recomputes the count.
    if (watched == ui->edit_input && event->type() == QEvent::MouseButtonPress &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton)
        gui::asHandler(this, &TForm1::edit_inputClick)();
    return QMainWindow::eventFilter(watched, event);
}

void TForm1::Button1Click()
{
    tags->clear();
    showTagCount();
    ClientSocket1->toggle();
}

void TForm1::ClientSocket1Read()
{
    while (const std::optional<QByteArrayView> message = ClientSocket1->nextRecord()) {
        // Each record is handled on its own: a failure (a read answer that finds "Bytes to read:"
        // unusable) ends the handling of that record only, and the records after it are still
        // taken.
        gui::runHandler(programName, [&] {
            // Live events keep coming while an answer is awaited; they are never the answer.
            const Operation operation = isLiveEvent(*message) ? Operation::None : PendingOperation;
            switch (operation) {
            case Operation::None:
                TagEventRecord.receive(*message);
                statusPanel->setText(QStringLiteral("TAG found!"));
                HandleTagEvent();
                break;
            case Operation::ReadFlash:
                ReadFlashAnswer.receive(*message);
                ShowReadResult();
                break;
            case Operation::WriteFlash:
                WriteFlashAnswer.receive(*message);
                ShowWriteResult();
                break;
            }
        });
    }
    showTagCount();
}

void TForm1::ClientSocket1Disconnect()
{
    // An answer can no longer come: the next message after a reconnect is not one.
    PendingOperation = Operation::None;
}

void TForm1::HandleTagEvent()
{
    if (TagEventRecord.structCmd() != CMD_TAG_EVENT)
        return;
    if (TagEventRecord.structAction() == 1)
        tags->append(TagEventRecord.tagId());
    else if (TagEventRecord.structAction() == 0)
        tags->removeAll(TagEventRecord.tagId()); // the view selects no neighbour (TagListView)
}

namespace {

// What the flash records can hold.
constexpr qint32 maxFlashBytes = qint32(FLASH_DATA_SIZE);

qint32 parseByteCount(const QString& label, const QString& text)
{
    qint32 count = 0;
    try {
        count = parseNumber(text);
    } catch (const ConversionError& e) {
        throw ConversionError(QStringLiteral("%1 %2").arg(label, e.text()));
    }
    if (count < 0 || count > maxFlashBytes)
        throw Failure(QStringLiteral("%1 %2 is outside the allowed range; enter a number from 0 "
                                     "to %3.")
                          .arg(label)
                          .arg(count)
                          .arg(maxFlashBytes));
    return count;
}

} // namespace

std::optional<quint64> TForm1::selectedTagId(const QString& warning)
{
    const int row = selectedTag();
    if (row < 0) {
        statusPanel->setText(warning);
        return std::nullopt;
    }
    return tagTextToBytes(tags->data(tags->index(row)).toString());
}

bool TForm1::checkConnected()
{
    if (ClientSocket1->isActive())
        return true;
    statusPanel->setText(QStringLiteral("NOT CONNECTED!"));
    return false;
}

void TForm1::Button2Click()
{
    const std::optional<quint64> tagId = selectedTagId(QStringLiteral("SELECT TAG TO READ!"));
    if (!tagId || !checkConnected())
        return;
    const qint32 count = parseByteCount(QStringLiteral("Bytes to read:"), ui->bytes_read->text());

    PendingOperation = Operation::ReadFlash;
    ui->asciiout->clear();
    ui->hexout->clear();
    showOutputSource(QString());
    ReadFlashRequest = dravion::ReadFlashRequest::make(*tagId, quint16(count));
    ClientSocket1->send(ReadFlashRequest.bytes());
    statusPanel->setText(QStringLiteral("reading ..."));
}

void TForm1::ShowReadResult()
{
    // The read ends here whatever follows: nothing stays pending.
    PendingOperation = Operation::None;
    statusPanel->setText(QStringLiteral("read OK!"));
    // The box is read now, not when the request went out.
    const qint32 count = parseByteCount(QStringLiteral("Bytes to read:"), ui->bytes_read->text());

    QByteArray data(count, '\0');
    for (qint32 i = 0; i < count; ++i)
        data[i] = char(ReadFlashAnswer.dataByte(i));
    ui->asciiout->appendPlainText(flashText(data));
    ui->hexout->appendPlainText(flashHexText(data));
    // What the output is stays said after the tag has left the field.
    showOutputSource(
        QStringLiteral("%1 read from tag %2")
            .arg(count == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(count),
                 tagText(ReadFlashRequest.tagId())));
}

void TForm1::showOutputSource(const QString& source)
{
    for (QWidget* box : {static_cast<QWidget*>(ui->hexout), static_cast<QWidget*>(ui->asciiout)}) {
        box->setToolTip(source);
        box->setAccessibleDescription(source);
    }
}

void TForm1::showTagCount()
{
    gui::tellCount(ui->taglist, tags->rowCount(), QStringLiteral("tag"), QStringLiteral("tags"));
}

void TForm1::edit_inputChange()
{
    const QString input = ui->edit_input->text();
    if (ui->writemode_ascii->isChecked()) {
        ui->bytes_write->setText(decimalText(input.size()));
        return;
    }
    // Hex: a pair of digits per byte; an odd number of digits keeps the count.
    const qsizetype digits = hexDigitCount(input);
    if (digits % 2 == 0)
        ui->bytes_write->setText(decimalText(digits / 2));
}

void TForm1::edit_inputClick()
{
    edit_inputChange();
}

QByteArray TForm1::inputBytes() const
{
    const QString input = ui->edit_input->text();
    QByteArray bytes;
    if (ui->writemode_hex->isChecked()) {
        bytes = hexInputBytes(input, QStringLiteral("Input ASCII or hex"));
    } else {
        bytes = encodeCodePage(input, QStringLiteral("Input ASCII or hex"));
    }
    if (bytes.size() > maxFlashBytes)
        throw Failure(QStringLiteral("Input ASCII or hex: the input gives %1 bytes; at most %2 "
                                     "bytes can be written.")
                          .arg(bytes.size())
                          .arg(maxFlashBytes));
    return bytes;
}

void TForm1::Button3Click()
{
    const std::optional<quint64> tagId = selectedTagId(QStringLiteral("SELECT TAG TO WRITE TO!"));
    if (!tagId || !checkConnected())
        return;
    // Everything is checked before anything changes.
    const QByteArray bytes = inputBytes();
    const qint32 count = parseByteCount(QStringLiteral("Bytes to write:"), ui->bytes_write->text());

    PendingOperation = Operation::WriteFlash;
    for (qsizetype i = 0; i < bytes.size(); ++i)
        WriteFlashRequest.setDataByte(i, quint8(bytes[i]));
    for (qsizetype i = bytes.size(); i < count; ++i)
        WriteFlashRequest.setDataByte(i, 0);
    WriteFlashRequest.setHeadPart(*tagId, quint16(count));
    // The head part, the data bytes and the 12 data_area bytes after them (input past the count
    // or what an earlier write left there; zero past the data_area).
    ClientSocket1->send(WriteFlashRequest.message());
    statusPanel->setText(QStringLiteral("writing ..."));
}

void TForm1::ShowWriteResult()
{
    PendingOperation = Operation::None;
    statusPanel->setText(writeResultText(WriteFlashAnswer.result()));
}

} // namespace pelorin
