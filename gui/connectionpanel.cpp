/*
 * Ties a window's connection widgets to a ReaderConnection through callbacks, the Return key and
 * the window's close event, so the connection needs no knowledge of the widgets.
 */
#include "gui/connectionpanel.h"

#include "gui/dialogs.h"

#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

namespace dravion::gui {

ReaderConnection::Controls connectionControls(const ConnectionWidgets& w, const QString& caption)
{
    // The callbacks hold copies of the widget pointers, not the struct, which may go after the
    // call; the widgets must outlive the callbacks. The boxes are read at each call, so later
    // edits count.
    ReaderConnection::Controls c;
    c.address = [edit = w.address] { return edit->text(); };
    c.port = [edit = w.port] { return edit->text(); };
    c.password = [edit = w.password] { return edit->text(); };
    c.setButtonCaption = [button = w.button](const QString& text) { button->setText(text); };
    c.setStatus = [label = w.status](const QString& text) { label->setText(text); };
    c.showMessage = [caption](const QString& text, const QString& details) {
        showMessage(caption, text, details);
    };
    c.showError = [caption](const QString& text) { showError(caption, text); };
    return c;
}

void pressOnReturn(const ConnectionWidgets& w, const ReaderConnection* connection)
{
    for (QLineEdit* box : {w.address, w.port, w.password})
        QObject::connect(box, &QLineEdit::returnPressed, w.button, [button = w.button, connection] {
            // While the connection is active, Return does nothing; only a click on the button
            // itself gets through.
            if (!connection->isActive())
                button->click();
        });
}

namespace {

class AbandonOnClose : public QObject
{
public:
    // As a child of the connection, the filter is deleted with it and its pointer is not used
    // afterwards.
    AbandonOnClose(QWidget* window, ReaderConnection* connection)
        : QObject(connection), connection_(connection)
    {
        window->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Close)
            connection_->abandon();
        return QObject::eventFilter(watched, event);
    }

private:
    ReaderConnection* connection_;
};

} // namespace

void abandonOnClose(QWidget* window, ReaderConnection* connection)
{
    new AbandonOnClose(window, connection);
}

} // namespace dravion::gui
