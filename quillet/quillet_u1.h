#pragma once

#include "protocol/connection.h"
#include "protocol/records.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QLabel;
class QListView;

namespace dravion {
struct EventFields;
}

namespace quillet {

namespace Ui {
class TForm1;
}

class EventListModel;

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

protected:
    void closeEvent(QCloseEvent* event) override;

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

    // Shows the records received since the last batch: in the lists, and the last one in the
    // field boxes.
    void endBatch();
    void sendBufferCommand(quint16 cmd);
    // The text of the list's selected line; raises Failure when no line is selected.
    QString selectedLine(const QListView* list, const QLabel* label) const;
    void copyLine(const QListView* list) const;
    void connectListClick(QListView* list, const std::function<void()>& click);

    std::unique_ptr<Ui::TForm1> ui;
    QLabel* statusPanel = nullptr;
    EventListModel* listtagLines = nullptr;
    EventListModel* inpRecElseLines = nullptr;
    dravion::ReaderConnection* ClientSocket1 = nullptr;

    dravion::TagEventRecord TagEventRecord;
    dravion::BufferCommand BufferCommand;
    bool batchReceived = false;
};

} // namespace quillet
