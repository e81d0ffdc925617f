#pragma once

#include "gui/readerconnection.h"
#include "protocol/records.h"

#include <QMainWindow>

#include <memory>
#include <optional>

class QLabel;

namespace pelorin {

namespace Ui {
class TForm1;
}

class TagListModel;

// The flash tool's window: the connection controls, the list of tags in the reader's field, and
// flash read and write on the selected tag.
class TForm1 : public QMainWindow
{
    Q_OBJECT

public:
    static inline const QString programName = QStringLiteral("pelorin");

    explicit TForm1(QWidget* parent = nullptr);
    ~TForm1() override;

    // Which answer the next message is; None means the message is unsolicited.
    enum class Operation
    {
        None,
        ReadFlash,
        WriteFlash
    };
    Operation pendingOperation() const { return PendingOperation; }

    // The selected entry of the tag list, -1 when none.
    int selectedTag() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The receive-path fuzz target sets the pending operation directly.
    friend struct ReceivePathProbe;

    void Button1Click();
    void Button2Click();
    void Button3Click();
    void edit_inputChange();
    void edit_inputClick();
    void ClientSocket1Read();
    void ClientSocket1Disconnect();
    void HandleTagEvent();
    // Which controls follow the window's edges when it is made larger.
    void anchorControls();
    // The output boxes' tooltip and description: what they show and where it came from; empty
    // while they are empty.
    void showOutputSource(const QString& source);
    // The tag list's number of entries, in its tooltip and for screen readers; once per read.
    void showTagCount();
    void ShowReadResult();
    void ShowWriteResult();

    // The selected entry's identifier, or the warning in the status line and nothing.
    std::optional<quint64> selectedTagId(const QString& warning);
    bool checkConnected();
    QByteArray inputBytes() const;

    std::unique_ptr<Ui::TForm1> ui;
    QLabel* statusPanel = nullptr;
    TagListModel* tags = nullptr;
    dravion::ReaderConnection* ClientSocket1 = nullptr;

    Operation PendingOperation = Operation::None;
    dravion::TagEventRecord TagEventRecord;
    dravion::ReadFlashRequest ReadFlashRequest;
    dravion::ReadFlashAnswer ReadFlashAnswer;
    dravion::WriteFlashRequest WriteFlashRequest;
    dravion::WriteFlashAnswer WriteFlashAnswer;
};

} // namespace pelorin
