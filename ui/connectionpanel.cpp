/*
 * Gives a reader window its shared finish and turns its connection widgets into the callbacks a
 * ReaderConnection works through. Window setup flows from finishWindow() into label naming and the
 * status bar, and the label it returns displays the connection state. The remaining helpers each
 * adjust widgets that the caller already owns.
 */
#include "connectionpanel.h"

#include "dialogs.h"

#include <QAbstractItemView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>

namespace dravion::ui {

QLabel* finishWindow(QMainWindow* window, QStatusBar* statusBar, const QString& iconName,
                     QPoint place)
{
    window->setWindowIcon(
        QIcon::fromTheme(iconName, QIcon(QStringLiteral(":/icons/%1.xpm").arg(iconName))));
    window->move(place);
    nameAfterLabels(window);
    return addStatusPanel(statusBar);
}

QLabel* addStatusPanel(QStatusBar* statusBar)
{
    auto* panel = new QLabel(QStringLiteral("disconnected"), statusBar);
    // The name is built from the status bar's own, so that must be set first: "bar" gives
    // "barPanel".
    panel->setObjectName(statusBar->objectName() + QStringLiteral("Panel"));
    panel->setAccessibleName(QStringLiteral("Status"));
    statusBar->addWidget(panel, 1);
    return panel;
}

// Each lambda copies a widget pointer, not w, so w may be temporary but the widgets must outlive
// the callbacks. The boxes are read at the moment of each call.
ReaderConnection::Controls connectionControls(const ConnectionWidgets& w, const QString& caption)
{
    ReaderConnection::Controls c;
    c.address = [edit = w.address] { return edit->text(); };
    c.port = [edit = w.port] { return edit->text(); };
    c.password = [edit = w.password] { return edit->text(); };
    c.setButtonCaption = [button = w.button](const QString& text) { button->setText(text); };
    c.setStatus = [label = w.status](const QString& text) { label->setText(text); };
    c.showMessage = [caption](const QString& text) { showMessage(caption, text); };
    c.showError = [caption](const QString& text) { showError(caption, text); };
    return c;
}

void pressOnReturn(const ConnectionWidgets& w)
{
    // Going through click() means Return does nothing while the button is disabled.
    for (QLineEdit* box : {w.address, w.port, w.password})
        QObject::connect(box, &QLineEdit::returnPressed, w.button, &QPushButton::click);
}

void useSystemBackground(QWidget* widget, QPalette::ColorRole systemRole)
{
    QPalette palette = widget->palette();
    // Without a colour group, setColor() gives the active, inactive and disabled states the same
    // background.
    palette.setColor(QPalette::Base, palette.color(systemRole));
    widget->setPalette(palette);
}

void nameAfterLabels(QWidget* window)
{
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        QWidget* buddy = label->buddy();
        // A name already set is kept, so the first of two labels sharing a buddy wins.
        if (!buddy || !buddy->accessibleName().isEmpty())
            continue;
        QString name = label->text();
        // Drops the shortcut mark and the final colon: "&Port:" becomes "Port".
        name.remove(u'&');
        if (name.endsWith(u':'))
            name.chop(1);
        buddy->setAccessibleName(name);
    }
}

} // namespace dravion::ui
