/*
 * Routes message boxes, error boxes and the save dialog through replaceable function objects held
 * in function-local statics. While one is installed it takes the call in place of the Qt dialog;
 * while it is empty, a modal QMessageBox or QFileDialog opens.
 */
#include "gui/dialogs.h"

#include "protocol/failure.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>

namespace dravion::gui {

namespace {

BoxPresenter& presenter()
{
    static BoxPresenter current;
    return current;
}

SavePathAsker& savePathAsker()
{
    static SavePathAsker current;
    return current;
}

void show(BoxKind kind, const QString& caption, const QString& text, const QString& informativeText)
{
    if (presenter()) {
        presenter()(kind, caption, text, informativeText);
        return;
    }
    QMessageBox box(kind == BoxKind::Error ? QMessageBox::Critical : QMessageBox::Information,
                    caption, text, QMessageBox::Ok, QApplication::activeWindow());
    box.setInformativeText(informativeText);
    // exec() runs a nested event loop, so timers and socket events are still handled, and other
    // handlers may run, before this returns.
    box.exec();
}

} // namespace

BoxPresenter setBoxPresenter(BoxPresenter replacement)
{
    // The former presenter is moved out to the caller, who can pass it back later to undo the
    // replacement.
    return std::exchange(presenter(), std::move(replacement));
}

void showMessage(const QString& caption, const QString& text, const QString& informativeText)
{
    show(BoxKind::Message, caption, text, informativeText);
}

void showError(const QString& caption, const QString& text)
{
    show(BoxKind::Error, caption, text, QString());
}

void runHandler(const QString& caption, const std::function<void()>& handler)
{
    // Catches only Failure and types derived from it; another exception type passes on to the
    // caller.
    try {
        handler();
    } catch (const Failure& failure) {
        showError(caption, failure.text());
    }
}

SavePathAsker setSavePathAsker(SavePathAsker replacement)
{
    return std::exchange(savePathAsker(), std::move(replacement));
}

QString askSavePath(QWidget* parent, const QString& caption, const QString& suggestedPath,
                    const QString& filter)
{
    if (savePathAsker())
        return savePathAsker()(parent, caption, suggestedPath, filter);
    return QFileDialog::getSaveFileName(parent, caption, suggestedPath, filter);
}

} // namespace dravion::gui
