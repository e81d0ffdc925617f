#include "pelorin_u1.h"

#include "ui_pelorin_u1.h"

#include "connectionpanel.h"
#include "dialogs.h"
#include "taglistmodel.h"
#include "valuetexts.h"

#include <QCloseEvent>
#include <QIcon>
#include <QLabel>

namespace pelorin {

using namespace dravion;

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>())
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icons/pelorin.xpm")));
    move(275, 156); // the outer top-left corner on the screen
    statusPanel = ui::addStatusPanel(ui->StatusBar1);
    ui::useSystemBackground(ui->taglist, QPalette::ToolTipBase);
    ui::useSystemBackground(ui->hexout, QPalette::ToolTipBase);
    ui::useSystemBackground(ui->asciiout, QPalette::ToolTipBase);
    ui::nameAfterLabels(this);

    tags = new TagListModel(this);
    ui->taglist->setModel(tags);

    ClientSocket1 = new ReaderConnection(
        ui::connectionControls({ui->edit_ip, ui->edit_port, ui->edit_pw, ui->Button1, statusPanel},
                               programName),
        this);

    connect(ui->Button1, &QPushButton::clicked, this, &TForm1::Button1Click);
    connect(ClientSocket1, &ReaderConnection::readyRead, this, &TForm1::ClientSocket1Read);
    connect(ClientSocket1, &ReaderConnection::disconnected, this,
            &TForm1::ClientSocket1Disconnect);
}

TForm1::~TForm1() = default;

int TForm1::selectedTag() const
{
    const QModelIndexList selected = ui->taglist->selectionModel()->selectedIndexes();
    return selected.isEmpty() ? -1 : selected.first().row();
}

void TForm1::closeEvent(QCloseEvent* event)
{
    ClientSocket1->abandon();
    event->accept();
}

void TForm1::Button1Click()
{
    tags->clear();
    ui::runHandler(programName, [this] { ClientSocket1->toggle(); });
}

void TForm1::ClientSocket1Read()
{
    while (const std::optional<QByteArrayView> message = ClientSocket1->nextRecord()) {
        ui::runHandler(programName, [&] {
            switch (PendingOperation) {
            case Operation::None:
                TagEventRecord.receive(*message);
                statusPanel->setText(QStringLiteral("TAG found!"));
                HandleTagEvent();
                break;
            case Operation::ReadFlash:
            case Operation::WriteFlash:
                break;
            }
        });
    }
}

void TForm1::ClientSocket1Disconnect() {}

void TForm1::HandleTagEvent()
{
    if (TagEventRecord.structCmd() != CMD_TAG_EVENT)
        return;
    if (TagEventRecord.structAction() == 1)
        tags->append(TagEventRecord.tagId());
    else if (TagEventRecord.structAction() == 0)
        tags->removeAll(TagEventRecord.tagId());
}

} // namespace pelorin
