#include "quillet/quillet_u1.h"

#include "ui_quillet_u1.h"

#include "gui/connectionpanel.h"
#include "gui/dialogs.h"
#include "gui/fonts.h"
#include "gui/framerate.h"
#include "gui/windowsetup.h"
#include "protocol/failure.h"
#include "protocol/valuetexts.h"
#include "quillet/eventline.h"
#include "quillet/eventlistmodel.h"
#include "quillet/eventlistview.h"

#include <QAction>
#include <QClipboard>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QStyledItemDelegate>

namespace quillet {

using namespace dravion;

namespace {

// The shortest time between two paints of the window: a frame of a screen showing 60 a second.
constexpr std::chrono::milliseconds frameInterval(16);

// Rows of the event lists are 16 pixels high whatever the font asks for.
class EventRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), 16};
    }
};

} // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>())
{
    gui::useFontEquivalents();
    ui->setupUi(this);
    statusPanel = gui::finishWindow(this, ui->StatusBar1, programName, QPoint(251, 153));
    gui::useSystemBackground(ui->listtag, QPalette::HighlightedText);
    // The classic scroll-bar grey: the window colour a sixth darker.
    for (QLineEdit* box : {ui->edit_sendinit, ui->edit_sendcmd, ui->edit_sendlength}) {
        QPalette palette = box->palette();
        palette.setColor(QPalette::Base, palette.color(QPalette::Window).darker(120));
        // The boxes take no input, but what they show is to be read.
        palette.setColor(QPalette::Disabled, QPalette::Text,
                         palette.color(QPalette::Active, QPalette::Text));
        box->setPalette(palette);
    }

    // Records can come a thousand a second: the window paints at most once a frame, and the
    // field boxes, which take every record's texts, are cheap to change. Their texts are hex
    // digits, which the fonts draw alike without the shaping meant for complex scripts, and the
    // group box behind them never changes, so a box repaints without it.
    gui::limitFrameRate(this, frameInterval);
    for (QLineEdit* box : {ui->edit_init, ui->edit_cmd, ui->edit_length, ui->edit_action,
                           ui->edit_tag_id, ui->edit_timestamp, ui->edit_filterset}) {
        QFont font = box->font();
        font.setStyleStrategy(QFont::PreferNoShaping);
        box->setFont(font);
        box->ensurePolished(); // the style's polish would take the attribute back
        box->setAttribute(Qt::WA_OpaquePaintEvent);
    }

    listtagLines = new EventListModel(this);
    inpRecElseLines = new EventListModel(this);
    ui->listtag->setModel(listtagLines);
    ui->inpRecElse->setModel(inpRecElseLines);
    for (EventListView* list : {ui->listtag, ui->inpRecElse}) {
        list->setItemDelegate(new EventRowDelegate(list));
        auto* copy = new QAction(QStringLiteral("Copy"), list);
        copy->setShortcut(QKeySequence::Copy);
        copy->setShortcutContext(Qt::WidgetShortcut);
        connect(copy, &QAction::triggered, this, [this, list] { copyLine(list); });
        list->addAction(copy);
    }

    const gui::ConnectionWidgets connectionWidgets{ui->edit_ip, ui->edit_port, ui->edit_pw,
                                                   ui->Button1, statusPanel};
    ClientSocket1 =
        new ReaderConnection(gui::connectionControls(connectionWidgets, programName), this);
    gui::pressOnReturn(connectionWidgets);
    ClientSocket1->setObjectName(QStringLiteral("ClientSocket1"));

    connect(ui->Button1, &QPushButton::clicked, this, handled(&TForm1::Button1Click));
    connect(ui->Button2, &QPushButton::clicked, this, handled(&TForm1::Button2Click));
    connect(ui->Button3, &QPushButton::clicked, this, handled(&TForm1::Button3Click));
    connect(ui->Button4, &QPushButton::clicked, this, handled(&TForm1::Button4Click));
    connectListClick(ui->listtag, handled(&TForm1::listtagClick));
    connectListClick(ui->inpRecElse, handled(&TForm1::inpRecElseClick));
    connect(ClientSocket1, &ReaderConnection::readyRead, this, handled(&TForm1::ClientSocket1Read));
    connect(ClientSocket1, &ReaderConnection::disconnected, this,
            handled(&TForm1::ClientSocket1Disconnect));
}

TForm1::~TForm1() = default;

std::function<void()> TForm1::handled(void (TForm1::*handler)())
{
    return
        [this, handler] { gui::runHandler(programName, [this, handler] { (this->*handler)(); }); };
}

void TForm1::connectListClick(QAbstractItemView* list, const std::function<void()>& click)
{
    // A click on a line (the selected one too) and a line chosen with the keys both run the
    // handler. Appending and clearing change no selection: every change comes from the user.
    connect(list, &QAbstractItemView::clicked, this, click);
    connect(list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            [click](const QItemSelection& selected) {
                if (!selected.isEmpty())
                    click();
            });
}

void TForm1::closeEvent(QCloseEvent* event)
{
    ClientSocket1->abandon();
    event->accept();
}

void TForm1::Button1Click()
{
    ClientSocket1->toggle();
}

void TForm1::Button2Click()
{
    listtagLines->clear();
    inpRecElseLines->clear();
}

void TForm1::Button3Click()
{
    sendBufferCommand(CMD_GET_BUFFER);
}

void TForm1::Button4Click()
{
    sendBufferCommand(CMD_CLEAR_BUFFER);
}

void TForm1::sendBufferCommand(quint16 cmd)
{
    BufferCommand = BufferCommand::make(cmd);
    ui->edit_sendinit->setText(hexText(BufferCommand.structInit(), 8));
    ui->edit_sendcmd->setText(hexText(BufferCommand.structCmd(), 4));
    ui->edit_sendlength->setText(hexText(BufferCommand.structLength(), 4));
    ClientSocket1->send(BufferCommand.bytes());
}

void TForm1::ClientSocket1Read()
{
    // Every record of the notification is listed, in order, and each list takes them in as one
    // insertion; the field boxes end with the last one.
    while (const std::optional<QByteArrayView> message = ClientSocket1->nextRecord()) {
        TagEventRecord.receive(*message);
        batchReceived = true;
        // The 4-digit hex text of Struct_Cmd is "0301" exactly for this code.
        EventListModel* lines =
            TagEventRecord.structCmd() == CMD_GET_BUFFER ? listtagLines : inpRecElseLines;
        lines->append(*message);
    }
    endBatch();
}

void TForm1::ClientSocket1Disconnect()
{
    // A refusal or a reader error closes the connection in the middle of a batch: the records
    // before it are shown before its message box.
    endBatch();
}

void TForm1::endBatch()
{
    listtagLines->commit();
    inpRecElseLines->commit();
    if (std::exchange(batchReceived, false))
        showRecordFields();
}

void TForm1::showRecordFields()
{
    const EventFields fields = eventFields(TagEventRecord);
    QLineEdit* const boxes[] = {ui->edit_init,     ui->edit_cmd,    ui->edit_length,
                                ui->edit_action,   ui->edit_tag_id, ui->edit_timestamp,
                                ui->edit_filterset};
    // A box whose text stays is not set again: records can come a thousand a second.
    for (int i = 0; i < EventFields::count; ++i)
        if (boxes[i]->text() != fields.texts[std::size_t(i)])
            boxes[i]->setText(fields.texts[std::size_t(i)]);
}

void TForm1::listtagClick()
{
    ShowLineFields(selectedLine(ui->listtag, ui->Label11));
}

void TForm1::inpRecElseClick()
{
    ShowLineFields(selectedLine(ui->inpRecElse, ui->Label12));
}

QString TForm1::selectedLine(const QAbstractItemView* list, const QLabel* label) const
{
    const QModelIndexList selected = list->selectionModel()->selectedIndexes();
    if (selected.isEmpty())
        throw Failure(QStringLiteral("No line is selected in the list \"%1\"; click a line to "
                                     "see its fields.")
                          .arg(label->text()));
    return selected.first().data().toString();
}

void TForm1::ShowLineFields(const QString& line)
{
    QLineEdit* const boxes[] = {ui->edit_init,     ui->edit_cmd,    ui->edit_length,
                                ui->edit_action,   ui->edit_tag_id, ui->edit_timestamp,
                                ui->edit_filterset};
    for (QLineEdit* box : boxes)
        box->clear();
    const EventFields fields = lineFields(line);
    for (int i = 0; i < EventFields::count; ++i)
        boxes[i]->setText(fields.texts[std::size_t(i)]);
}

void TForm1::copyLine(const QAbstractItemView* list) const
{
    const QModelIndexList selected = list->selectionModel()->selectedIndexes();
    if (!selected.isEmpty())
        QGuiApplication::clipboard()->setText(selected.first().data().toString());
}

} // namespace quillet
