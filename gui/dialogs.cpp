#include "gui/dialogs.h"

#include "protocol/failure.h"

#include <QApplication>
#include <QMessageBox>

namespace dravion::gui {

namespace {

BoxPresenter& presenter()
{
    static BoxPresenter current;
    return current;
}

void show(BoxKind kind, const QString& caption, const QString& text)
{
    if (presenter()) {
        presenter()(kind, caption, text);
        return;
    }
    QWidget* parent = QApplication::activeWindow();
    if (kind == BoxKind::Error)
        QMessageBox::critical(parent, caption, text);
    else
        QMessageBox::information(parent, caption, text);
}

} // namespace

BoxPresenter setBoxPresenter(BoxPresenter replacement)
{
    return std::exchange(presenter(), std::move(replacement));
}

void showMessage(const QString& caption, const QString& text)
{
    show(BoxKind::Message, caption, text);
}

void showError(const QString& caption, const QString& text)
{
    show(BoxKind::Error, caption, text);
}

void runHandler(const QString& caption, const std::function<void()>& handler)
{
    try {
        handler();
    } catch (const Failure& failure) {
        showError(caption, failure.text());
    }
}

} // namespace dravion::gui
