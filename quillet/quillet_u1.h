#pragma once

#include "protocol/connection.h"
#include "protocol/records.h"

#include <QMainWindow>

#include <functional>
#include <memory>

class QLabel;
class QAbstractItemView;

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
    void ShowLineFields(const QString& line);

    // The field boxes from TagEventRecord.
    void showRecordFields();
    // Shows the records received since the last batch: in the lists, and the last one in the
    // field boxes.
    void endBatch();
    void sendBufferCommand(quint16 cmd);
    // The text of the list's selected line; raises Failure when no line is selected.
    QString selectedLine(const QAbstractItemView* list, const QLabel* label) const;
    void copyLine(const QAbstractItemView* list) const;
    // A handler run so that a failure it raises ends it and shows in the error box.
    std::function<void()> handled(void (TForm1::*handler)());
    void connectListClick(QAbstractItemView* list, const std::function<void()>& click);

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
