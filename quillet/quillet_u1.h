#pragma once

#include "gui/readerconnection.h"
#include "protocol/eventfields.h"
#include "protocol/records.h"

#include <QMainWindow>

#include <array>
#include <functional>
#include <memory>

class QAbstractItemView;
class QLabel;
class QLineEdit;

namespace dravion {
struct EventFields;
}

namespace quillet {

namespace Ui {
class TForm1;
}

class EventListModel;
enum class SaveFormat;

// The event tool's window: the connection controls, every record the reader sends decoded into
// the field boxes and listed (buffered events in the upper list, everything else in the lower
// one), and the commands that fetch and clear the reader's event buffer.
class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    static inline const QString programName = QStringLiteral("quillet");

    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

private:
    void Button1Click();
    void Button2Click();
    void Button3Click();
    void Button4Click();
    void ClientSocket1Read();
    void ClientSocket1Disconnect();
    void listtagClick();
    void inpRecElseClick();
    // The field boxes show the field texts of a line: of the line clicked, or of the line the
    // record just received was listed as.
    void ShowLineFields(const dravion::EventFields& fields);

    // Which controls follow the window's edges when it is made larger.
    void anchorControls();
    // Shows the records received since the last batch: in the lists, and the last one in the
    // field boxes.
    void endBatch();
    void sendBufferCommand(quint16 cmd);
    // The text of the line a click or a key chose in the list: with several lines selected, the
    // one clicked or moved to last. Raises Failure when no line is selected.
    QString selectedLine(const QAbstractItemView* list, const QLabel* label) const;
    // What a list offers beyond its lines: selecting several, copying them, saving the list,
    // its number of lines for the user and screen readers.
    void setUpList(QAbstractItemView* list, EventListModel* lines);
    // The selected lines in the list's order, each with a line end, to the clipboard; the text
    // is made when it is pasted.
    void copyLines(const QAbstractItemView* list, const EventListModel* lines) const;
    // Every line of the list to a file the user chooses, streamed with a progress dialog that
    // can cancel; the file appears only once it is complete. Raises Failure naming the file and
    // the system's reason when it cannot be written.
    void saveLines(const EventListModel* lines, const QString& fileName, SaveFormat format);
    void showLineCount(QAbstractItemView* list, const EventListModel* lines);
    void connectListClick(QAbstractItemView* list, const std::function<void()>& click);

    std::unique_ptr<Ui::TForm1> ui;
    std::array<QLineEdit*, dravion::eventFieldTable.size()> fieldBoxes{}; // in the table's order
    QLabel* statusPanel = nullptr;
    EventListModel* listtagLines = nullptr;
    EventListModel* inpRecElseLines = nullptr;
    dravion::ReaderConnection* ClientSocket1 = nullptr;

    // Once a list cannot take a record (no memory for it, or the most lines a list can hold),
    // no list takes more until "clear lists"; the error box says so once.
    void tellListsFull(const EventListModel* full);

    dravion::TagEventRecord TagEventRecord;
    dravion::BufferCommand BufferCommand;
    bool batchReceived = false;
    const EventListModel* fullList = nullptr; // the list that could take no more, until cleared
    bool toldFull = false;
};

} // namespace quillet
