/*
 * Turns control names into Qt lookups and simulated input on one window. The accessors go through
 * find(), which hands a failed lookup to missingControl(), so callers use the returned pointers
 * without testing them. Input goes either straight into the widgets or through QTest key and mouse
 * events, chosen by Entry. connectTo() chains enterAddress(), the button and waitForStatus(). A
 * window has to be set, by the constructor or drive(), before a control is asked for.
 */
#include "tests/support/windowdriver.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace dravion::support {

WindowDriver::WindowDriver(QWidget* window, MissingControl missing)
    : window_(window), missing_(std::move(missing))
{
}

void WindowDriver::missingControl(const QString& name) const
{
    const QString text = QStringLiteral("%1 has no control %2").arg(window_->windowTitle(), name);
    if (missing_)
        missing_(text);
    // Reached without a handler, and also when a handler returns, so find() does not hand out a
    // null pointer.
    qFatal("%s", qPrintable(text));
}

QLineEdit* WindowDriver::edit(const QString& name) const
{
    return find<QLineEdit>(name);
}

QPushButton* WindowDriver::button(const QString& name) const
{
    return find<QPushButton>(name);
}

QAbstractItemView* WindowDriver::list(const QString& name) const
{
    return find<QAbstractItemView>(name);
}

QLabel* WindowDriver::statusPanel() const
{
    return find<QLabel>("StatusBar1Panel");
}

QString WindowDriver::status() const
{
    return statusPanel()->text();
}

ReaderConnection& WindowDriver::connection() const
{
    return *find<ReaderConnection>("ClientSocket1");
}

QStringList WindowDriver::lines(const QString& name) const
{
    const QAbstractItemModel* model = list(name)->model();
    QStringList texts;
    for (int row = 0; row < model->rowCount(); ++row)
        texts << model->index(row, 0).data().toString();
    return texts;
}

QString WindowDriver::line(const QString& name, int row) const
{
    return list(name)->model()->index(row, 0).data().toString();
}

int WindowDriver::rowCount(const QString& name) const
{
    return list(name)->model()->rowCount();
}

QStringList WindowDriver::texts(std::span<const char* const> boxes) const
{
    QStringList texts;
    for (const char* name : boxes)
        texts << edit(name)->text();
    return texts;
}

void WindowDriver::type(const QString& box, const QString& text) const
{
    // The local variable hides the member function of the same name, hence this->.
    QLineEdit* edit = this->edit(box);
    edit->setFocus();
    // With the old text selected, the first typed key replaces it; otherwise the new text would be
    // added to it.
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

void WindowDriver::click(const QString& control) const
{
    QTest::mouseClick(find(control), Qt::LeftButton);
}

bool WindowDriver::clickLine(const QString& name, int row, Qt::KeyboardModifiers modifiers) const
{
    QAbstractItemView* view = list(name);
    const QModelIndex entry = view->model()->index(row, 0);
    view->scrollTo(entry);
    // visualRect() is in viewport coordinates, so it is taken after the scrolling and the click
    // goes to the viewport. A row the model does not have gives an invalid index and an empty
    // rectangle, hence false.
    const QRect place = view->visualRect(entry);
    if (place.isEmpty())
        return false;
    QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers, place.center());
    return true;
}

void WindowDriver::enterAddress(quint16 port, Entry entry) const
{
    const QString address = QStringLiteral("127.0.0.1");
    const QString portText = QString::number(port);
    if (entry == Entry::Typed) {
        type("edit_ip", address);
        type("edit_port", portText);
    } else {
        edit("edit_ip")->setText(address);
        edit("edit_port")->setText(portText);
    }
}

void WindowDriver::startConnect(quint16 port, Entry entry) const
{
    enterAddress(port, entry);
    if (entry == Entry::Typed)
        click("Button1");
    else
        button("Button1")->click();
}

bool WindowDriver::waitForStatus(const QString& text, int timeoutMs) const
{
    // qWaitFor() keeps events running between checks, which the socket needs to make progress.
    return QTest::qWaitFor([&] { return status() == text; }, timeoutMs);
}

bool WindowDriver::connectTo(quint16 port, int timeoutMs, Entry entry) const
{
    startConnect(port, entry);
    return waitForStatus(QStringLiteral("connected!"), timeoutMs);
}

} // namespace dravion::support
