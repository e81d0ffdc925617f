#include "gui/windowsetup.h"

#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>

namespace dravion::gui {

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
    panel->setObjectName(statusBar->objectName() + QStringLiteral("Panel"));
    panel->setAccessibleName(QStringLiteral("Status"));
    statusBar->addWidget(panel, 1);
    return panel;
}

void useSystemBackground(QWidget* widget, QPalette::ColorRole systemRole)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, palette.color(systemRole));
    widget->setPalette(palette);
}

void nameAfterLabels(QWidget* window)
{
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        QWidget* buddy = label->buddy();
        if (!buddy || !buddy->accessibleName().isEmpty())
            continue;
        QString name = label->text();
        name.remove(u'&');
        if (name.endsWith(u':'))
            name.chop(1);
        buddy->setAccessibleName(name);
    }
}

} // namespace dravion::gui
