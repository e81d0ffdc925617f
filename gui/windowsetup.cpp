#include "gui/windowsetup.h"

#include <QAbstractButton>
#include <QApplication>
#include <QGroupBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyleFactory>
#include <QStyleOption>

#include <algorithm>

namespace dravion::gui {

namespace {

// The application's style with the classic password mask. A style sheet's
// lineedit-password-character does not serve: a box reads its mask character when it is made,
// before the sheet applies to it, and again only when its style changes.
class StarMaskStyle : public QProxyStyle
{
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == SH_LineEdit_PasswordCharacter)
            return u'*';
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// The width a control of a fixed size leaves for its caption as its style draws it, or -1 for a
// kind of control these windows do not hold.
int roomForCaption(QWidget* w)
{
    QStyle* style = w->style();
    if (qobject_cast<QRadioButton*>(w))
        return w->width() - style->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, nullptr, w) -
               style->pixelMetric(QStyle::PM_RadioButtonLabelSpacing, nullptr, w);
    if (auto* button = qobject_cast<QPushButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        return style->subElementRect(QStyle::SE_PushButtonContents, &option, button).width();
    }
    if (qobject_cast<QGroupBox*>(w))
        return w->width() - 16; // the title's margins on either side
    return -1;
}

QString captionOf(QWidget* w)
{
    if (auto* label = qobject_cast<QLabel*>(w))
        return withoutMnemonics(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return withoutMnemonics(button->text());
    if (auto* group = qobject_cast<QGroupBox*>(w))
        return withoutMnemonics(group->title());
    return {};
}

// How far a label's text may run: up to the next control beside it on its right, or the edge
// of its parent's contents.
int roomForLabel(QLabel* label)
{
    QWidget* parent = label->parentWidget();
    int right = parent->contentsRect().right() + 1;
    const QRect row(label->x(), label->y(), parent->width(), label->sizeHint().height());
    const QList<QWidget*> siblings = parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
    for (QWidget* other : siblings) {
        if (other != label && !other->isHidden() && other->x() > label->x() &&
            other->geometry().intersects(row))
            right = std::min(right, other->x());
    }
    return right - label->x();
}

// Narrows the control's font until the caption fits the room, down to half its width.
void narrowToFit(QWidget* w, const QString& caption, int room)
{
    QFont font = w->font();
    int stretch = 100;
    while (stretch > 50 && QFontMetrics(font, w).horizontalAdvance(caption) > room) {
        stretch -= 5;
        font.setStretch(stretch);
    }
    if (stretch != 100)
        w->setFont(font);
}

} // namespace

QLabel* finishWindow(QMainWindow* window, QStatusBar* statusBar, const QString& iconName,
                     QPoint place)
{
    window->setWindowIcon(
        QIcon::fromTheme(iconName, QIcon(QStringLiteral(":/icons/%1.xpm").arg(iconName))));
    QScreen* screen = QGuiApplication::screenAt(place);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        place = placeOnScreen(QRect(place, window->size().grownBy(expectedWindowFrame)),
                              screen->availableGeometry());
    window->move(place);
    maskWithStars(window);
    fitCaptions(window);
    nameAfterLabels(window);
    return addStatusPanel(statusBar);
}

QPoint placeOnScreen(const QRect& frame, const QRect& available)
{
    // Along one direction: the start kept if the extent fits from there, else moved to fit,
    // else the area's start.
    const auto fit = [](int start, int extent, int areaStart, int areaExtent) {
        if (extent >= areaExtent)
            return areaStart;
        return std::clamp(start, areaStart, areaStart + areaExtent - extent);
    };
    return {fit(frame.x(), frame.width(), available.x(), available.width()),
            fit(frame.y(), frame.height(), available.y(), available.height())};
}

QLabel* addStatusPanel(QStatusBar* statusBar)
{
    auto* panel = new QLabel(QStringLiteral("disconnected"), statusBar);
    panel->setObjectName(statusBar->objectName() + QStringLiteral("Panel"));
    // The name stays the label's text; the description says what the text is.
    panel->setAccessibleDescription(QStringLiteral("Status"));
    statusBar->addWidget(panel, 1);
    return panel;
}

void useSystemBackground(QWidget* widget, QPalette::ColorRole systemRole)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, palette.color(systemRole));
    widget->setPalette(palette);
}

void tellCount(QWidget* list, qint64 count, const QString& one, const QString& many)
{
    const QString text =
        count == 1 ? QStringLiteral("1 %1").arg(one)
                   : QStringLiteral("%1 %2").arg(QLocale(QLocale::English).toString(count), many);
    list->setToolTip(text);
    list->setAccessibleDescription(text);
}

void nameAfterLabels(QWidget* window)
{
    const QList<QLabel*> labels = window->findChildren<QLabel*>();
    for (QLabel* label : labels) {
        QWidget* buddy = label->buddy();
        if (!buddy || !buddy->accessibleName().isEmpty())
            continue;
        QString name = withoutMnemonics(label->text());
        if (name.endsWith(u':'))
            name.chop(1);
        buddy->setAccessibleName(name);
    }
}

QString withoutMnemonics(const QString& caption)
{
    QString shown;
    shown.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        // "&x" shows x, "&&" shows "&"; a last "&" marks nothing and shows nothing.
        if (caption[i] == u'&' && ++i == caption.size())
            break;
        shown += caption[i];
    }
    return shown;
}

void maskWithStars(QWidget* window)
{
    const QList<QLineEdit*> boxes = window->findChildren<QLineEdit*>();
    StarMaskStyle* style = nullptr;
    for (QLineEdit* box : boxes) {
        if (box->echoMode() == QLineEdit::Normal)
            continue;
        if (!style) {
            // A style of the application's kind of its own: the proxy owns its base style.
            style = new StarMaskStyle(QStyleFactory::create(QApplication::style()->name()));
            style->setParent(window);
        }
        box->setStyle(style);
    }
}

void fitCaptions(QWidget* window)
{
    const QList<QWidget*> widgets = window->findChildren<QWidget*>();
    for (QWidget* w : widgets) {
        const QString caption = captionOf(w);
        if (caption.isEmpty())
            continue;
        // The font is the one the window's style sheet gives the control.
        w->ensurePolished();
        if (auto* label = qobject_cast<QLabel*>(w)) {
            narrowToFit(label, caption, roomForLabel(label));
            label->adjustSize();
        } else if (const int room = roomForCaption(w); room >= 0) {
            narrowToFit(w, caption, room);
        }
    }
}

} // namespace dravion::gui
