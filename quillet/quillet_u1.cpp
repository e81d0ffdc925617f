#include "quillet/quillet_u1.h"

#include "ui_quillet_u1.h"

#include "gui/anchors.h"
#include "gui/connectionpanel.h"
#include "gui/dialogs.h"
#include "gui/fonts.h"
#include "gui/framerate.h"
#include "gui/windowsetup.h"
#include "protocol/eventline.h"
#include "protocol/failure.h"
#include "protocol/valuetexts.h"
#include "quillet/copiedlines.h"
#include "quillet/eventlistmodel.h"
#include "quillet/eventlistview.h"
#include "quillet/eventsave.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QProgressDialog>
#include <QSaveFile>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QStyledItemDelegate>

#include <algorithm>
#include <vector>

namespace quillet {

using namespace dravion;

namespace {

// The shortest time between two paints of the window: a frame of a screen showing 60 a second.
constexpr std::chrono::milliseconds frameInterval(16);

// Rows of the event lists are as high as their view places them, whatever the font asks for.
class EventRowDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        return {QStyledItemDelegate::sizeHint(option, index).width(), EventListView::rowHeight};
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
    anchorControls();

    // Records can come a thousand a second: the window paints at most once a frame, and the
    // field boxes, which take every record's texts, are cheap to change. Their texts are hex
    // digits, which the fonts draw alike without the shaping meant for complex scripts, and the
    // group box behind them never changes, so a box repaints without it.
    gui::limitFrameRate(this, frameInterval);
    // The field boxes in the order of a record's fields.
    for (std::size_t i = 0; i < fieldBoxes.size(); ++i)
        fieldBoxes[i] = findChild<QLineEdit*>(QLatin1StringView(eventFieldTable[i].box));
    for (QLineEdit* box : fieldBoxes) {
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
    for (EventListView* list : {ui->listtag, ui->inpRecElse})
        list->setItemDelegate(new EventRowDelegate(list));
    setUpList(ui->listtag, listtagLines);
    setUpList(ui->inpRecElse, inpRecElseLines);

    ClientSocket1 = gui::connectWindow(
        this, {ui->edit_ip, ui->edit_port, ui->edit_pw, ui->Button1, statusPanel},
        &TForm1::ClientSocket1Read, &TForm1::ClientSocket1Disconnect);

    connect(ui->Button1, &QPushButton::clicked, this, gui::asHandler(this, &TForm1::Button1Click));
    connect(ui->Button2, &QPushButton::clicked, this, gui::asHandler(this, &TForm1::Button2Click));
    connect(ui->Button3, &QPushButton::clicked, this, gui::asHandler(this, &TForm1::Button3Click));
    connect(ui->Button4, &QPushButton::clicked, this, gui::asHandler(this, &TForm1::Button4Click));
    connectListClick(ui->listtag, gui::asHandler(this, &TForm1::listtagClick));
    connectListClick(ui->inpRecElse, gui::asHandler(this, &TForm1::inpRecElseClick));
}

TForm1::~TForm1() = default;

void TForm1::anchorControls()
{
    // The window grows from its form's size: the lists take the extra width, and the extra
    // height split between them in the proportion of their heights; "clear lists" stays at the
    // upper list's right end, the lower list's label on its top edge. The connection group spans
    // the window; the field boxes and the command group keep their places.
    const double upperShare = 145.0 / (145 + 97);
    gui::anchorToEdges(this, {
                                 {ui->GroupBox1, {0, 0, 1, 0}},
                                 {ui->GroupBox2, {0, 0, 1, 1}},
                                 {ui->listtag, {0, 0, 1, upperShare}},
                                 {ui->Button2, {1, 0, 1, 0}},
                                 {ui->Label12, {0, upperShare, 0, upperShare}},
                                 {ui->inpRecElse, {0, upperShare, 1, 1}},
                             });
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

void TForm1::Button1Click()
{
    ClientSocket1->toggle();
}

void TForm1::Button2Click()
{
    listtagLines->clear();
    inpRecElseLines->clear();
    fullList = nullptr;
    toldFull = false;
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
    BufferCommand = dravion::BufferCommand::make(cmd);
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
        if (!fullList && !lines->append(*message))
            fullList = lines;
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
    // The last record's line was listed: the boxes show the texts it is made of.
    if (std::exchange(batchReceived, false))
        ShowLineFields(eventFields(TagEventRecord));
    if (fullList && !std::exchange(toldFull, true))
        tellListsFull(fullList);
}

void TForm1::tellListsFull(const EventListModel* full)
{
    const QLocale english(QLocale::English);
    const QString held =
        english.toString(qint64(listtagLines->rowCount()) + inpRecElseLines->rowCount());
    const QString reason =
        full->full() == EventListModel::Full::RowLimit
            ? QStringLiteral("The list \"%1\" holds %2 lines, the most a list can hold.")
                  .arg(gui::withoutMnemonics(full == listtagLines ? ui->Label11->text()
                                                                  : ui->Label12->text()),
                       english.toString(full->rowCount()))
            : QStringLiteral("There is no memory for more lines.");
    gui::showError(programName,
                   QStringLiteral("%1 The lists hold the %2 lines received so far; records "
                                  "received from now on are not listed. \"clear lists\" makes "
                                  "room for new ones.")
                       .arg(reason, held));
}

void TForm1::listtagClick()
{
    ShowLineFields(lineFields(selectedLine(ui->listtag, ui->Label11)));
}

void TForm1::inpRecElseClick()
{
    ShowLineFields(lineFields(selectedLine(ui->inpRecElse, ui->Label12)));
}

QString TForm1::selectedLine(const QAbstractItemView* list, const QLabel* label) const
{
    const QItemSelectionModel* selection = list->selectionModel();
    if (!selection->hasSelection())
        throw Failure(QStringLiteral("No line is selected in the list \"%1\"; click a line to "
                                     "see its fields.")
                          .arg(gui::withoutMnemonics(label->text())));
    const QModelIndex current = selection->currentIndex();
    const QModelIndex line =
        current.isValid() ? current : QModelIndex(selection->selection().first().topLeft());
    return line.data().toString();
}

void TForm1::ShowLineFields(const EventFields& fields)
{
    // A box whose text stays is not set again: records can come a thousand a second.
    for (std::size_t i = 0; i < fieldBoxes.size(); ++i)
        if (fieldBoxes[i]->text() != fields.texts[i])
            fieldBoxes[i]->setText(fields.texts[i]);
}

void TForm1::setUpList(QAbstractItemView* list, EventListModel* lines)
{
    // Shift and Ctrl with a click or the arrow keys select several lines, Ctrl+A all of them.
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);

    const auto addAction = [list](const QString& text, const QKeySequence& shortcut = {}) {
        auto* action = new QAction(text, list);
        action->setShortcut(shortcut);
        action->setShortcutContext(Qt::WidgetShortcut);
        list->addAction(action);
        return action;
    };
    connect(addAction(QStringLiteral("Copy"), QKeySequence::Copy), &QAction::triggered, this,
            [this, list, lines] { copyLines(list, lines); });
    connect(addAction(QStringLiteral("Select all"), QKeySequence::SelectAll), &QAction::triggered,
            list, &QAbstractItemView::selectAll);
    addAction(QString())->setSeparator(true);
    const QString name =
        list == ui->listtag ? QStringLiteral("buffered-events") : QStringLiteral("other-messages");
    connect(addAction(QStringLiteral("Save lines...")), &QAction::triggered, this,
            [this, lines, name] {
                gui::runHandler(programName, [&] { saveLines(lines, name, SaveFormat::Lines); });
            });
    connect(addAction(QStringLiteral("Save as CSV...")), &QAction::triggered, this,
            [this, lines, name] {
                gui::runHandler(programName, [&] { saveLines(lines, name, SaveFormat::Csv); });
            });

    // Lines arrive in one insertion per read and leave all at once: the count follows at that
    // pace, not per line.
    const auto showCount = [this, list, lines] { showLineCount(list, lines); };
    connect(lines, &QAbstractItemModel::rowsInserted, list, showCount);
    connect(lines, &QAbstractItemModel::modelReset, list, showCount);
    showCount();
}

void TForm1::showLineCount(QAbstractItemView* list, const EventListModel* lines)
{
    gui::tellCount(list, lines->rowCount(), QStringLiteral("line"), QStringLiteral("lines"));
}

void TForm1::copyLines(const QAbstractItemView* list, const EventListModel* lines) const
{
    // The selection's ranges (one for Ctrl+A, however many lines), in row order, overlaps
    // taken once.
    std::vector<std::pair<qint64, qint64>> rows;
    const QItemSelection selection = list->selectionModel()->selection();
    for (const QItemSelectionRange& range : selection)
        if (range.isValid())
            rows.emplace_back(range.top(), range.bottom());
    if (rows.empty())
        return;
    std::sort(rows.begin(), rows.end());
    std::vector<std::pair<qint64, qint64>> runs;
    for (const auto& [top, bottom] : rows) {
        if (!runs.empty() && top <= runs.back().second + 1)
            runs.back().second = std::max(runs.back().second, bottom);
        else
            runs.emplace_back(top, bottom);
    }
    QGuiApplication::clipboard()->setMimeData(new CopiedLines(*lines, std::move(runs)));
}

void TForm1::saveLines(const EventListModel* lines, const QString& fileName, SaveFormat format)
{
    const bool csv = format == SaveFormat::Csv;
    const QString suggested =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            .filePath(fileName + (csv ? QStringLiteral(".csv") : QStringLiteral(".txt")));
    const QString path = gui::askSavePath(
        this, csv ? QStringLiteral("Save as CSV") : QStringLiteral("Save lines"), suggested,
        csv ? QStringLiteral("CSV files (*.csv);;All files (*)")
            : QStringLiteral("Text files (*.txt);;All files (*)"));
    if (path.isEmpty())
        return;
    const QString shownPath = QDir::toNativeSeparators(path);

    // Written to a temporary file beside the target, which takes the target's name only once
    // every line is written: a cancel or a failure leaves no part of a file behind, and a file
    // that was there before stays as it was.
    QSaveFile file(path);
    // The lines there are now; lines that arrive during the save are not in it.
    const qint64 count = lines->rowCount();
    const auto failed = [&](const QString& reason) {
        file.cancelWriting();
        return Failure(QStringLiteral("Saving %1 lines to \"%2\" failed: %3. Nothing was saved.")
                           .arg(QLocale(QLocale::English).toString(count), shownPath, reason));
    };
    if (!file.open(csv ? QIODevice::WriteOnly : QIODevice::WriteOnly | QIODevice::Text))
        throw failed(file.errorString());
    bool cleared = false;
    const QMetaObject::Connection clearing =
        connect(lines, &QAbstractItemModel::modelAboutToBeReset, this, [&] { cleared = true; });
    const auto disconnectClearing = qScopeGuard([&] { disconnect(clearing); });

    QProgressDialog progress(
        QStringLiteral("Saving %1 lines to %2 ...")
            .arg(QLocale(QLocale::English).toString(count), QFileInfo(path).fileName()),
        QStringLiteral("Cancel"), 0, int(count), this);
    progress.setWindowTitle(programName);
    progress.setWindowModality(Qt::WindowModal);
    progress.setMinimumDuration(500);
    progress.setAutoReset(false);
    progress.setAutoClose(false);

    // A chunk at a time: the file is never held whole.
    QByteArray chunk = savedHeader(format);
    chunk.reserve(savedChunkRows * 128);
    qint64 row = 0;
    while (true) {
        const qint64 end = savedChunkEnd(row, count);
        for (; row < end; ++row)
            appendSaved(chunk, lines->recordAt(int(row)), format);
        // A write cut short (the disk filled up) is tried on from where it stopped: the next
        // attempt fails with the system's reason.
        for (qsizetype done = 0; done < chunk.size();) {
            const qint64 written = file.write(chunk.constData() + done, chunk.size() - done);
            if (written <= 0)
                throw failed(file.errorString());
            done += written;
        }
        chunk.clear();
        if (row == count)
            break;
        progress.setValue(int(row));
        // The Cancel button, and the reader's records, which go on being listed.
        QCoreApplication::processEvents();
        if (progress.wasCanceled()) {
            file.cancelWriting();
            return;
        }
        if (cleared)
            throw failed(QStringLiteral("the list was cleared while it was saved"));
    }
    if (!file.commit())
        throw failed(file.errorString());
}

} // namespace quillet
