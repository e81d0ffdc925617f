// What both windows offer beyond their controls' places and texts: every caption and default
// text fits its control (run at 100 % and at 200 % scale, and with only a fallback font), the
// password mask as drawn, the status line as screen readers read it, the tab order, the mnemonics
// and Return in the connection boxes (against the in-process simulated reader).
#include "gui/dialogs.h"
#include "gui/fonts.h"
#include "gui/windowsetup.h"
#include "pelorin/pelorin_u1.h"
#include "quillet/quillet_u1.h"
#include "simulator/simulator.h"
#include "tests/support/boxrecorder.h"
#include "tests/support/listeningreader.h"
#include "tests/support/toolwindows.h"
#include "tests/support/windowdriver.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGroupBox>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOption>
#include <QTcpServer>
#include <QTest>

#ifdef DRAVION_TEST_ACCESSIBILITY_EVENTS
#include <private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>
#endif

#include <memory>

namespace {

using dravion::support::addToolRows;
using dravion::support::makeWindow;

QString shown(const QString& caption)
{
    return dravion::gui::withoutMnemonics(caption);
}

// The accessibility events raised while it lives: the object and the name it had then.
class AccessibleEvents
{
public:
    AccessibleEvents()
    {
        current = this;
        QAccessible::installUpdateHandler([](QAccessibleEvent* event) {
            if (current && event->type() == QAccessible::NameChanged)
                current->names.append(
                    {event->object(), event->accessibleInterface()->text(QAccessible::Name)});
        });
    }
    ~AccessibleEvents()
    {
        QAccessible::installUpdateHandler(nullptr);
        current = nullptr;
    }
    AccessibleEvents(const AccessibleEvents&) = delete;
    AccessibleEvents& operator=(const AccessibleEvents&) = delete;

    QStringList namesOf(const QObject* object) const
    {
        QStringList texts;
        for (const auto& [source, name] : names)
            if (source == object)
                texts << name;
        return texts;
    }

private:
    static inline AccessibleEvents* current = nullptr;
    QList<std::pair<const QObject*, QString>> names;
};

// Where a box's text ends when its cursor is there: a box whose text does not fit scrolls it so
// that the end shows, and the end then stands left of where it is in a box wide enough.
int endOfText(QLineEdit* edit)
{
    edit->setCursorPosition(int(edit->text().size()));
    edit->grab(); // painting the box sets its scrolling
    return edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().x();
}

// Why a control's caption does not show whole, or nothing when it does; judged by the control
// and its style themselves: the rectangle the style draws a button's text in, the size the style
// gives a group box for its title, whether a box scrolls its text.
QString overflowOf(QWidget* w, const QString& caption)
{
    const auto needs = [w](int needed, int has) {
        return needed <= has ? QString()
                             : QStringLiteral("needs %1 px, has %2 px").arg(needed).arg(has);
    };
    if (qobject_cast<QGroupBox*>(w))
        return needs(w->minimumSizeHint().width(), w->width());
    if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        QStyleOptionButton option;
        option.initFrom(button);
        option.text = button->text();
        const QStyle::SubElement contents = qobject_cast<QRadioButton*>(w)
                                                ? QStyle::SE_RadioButtonContents
                                                : QStyle::SE_PushButtonContents;
        const QRect text = button->style()->subElementRect(contents, &option, button);
        return needs(w->fontMetrics().horizontalAdvance(caption), text.width());
    }
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        const int cursor = edit->cursorPosition();
        const int atItsWidth = endOfText(edit);
        const QSize size = edit->size();
        edit->resize(size.width() + 1000, size.height());
        const int inAWideBox = endOfText(edit);
        edit->resize(size);
        edit->setCursorPosition(cursor);
        return atItsWidth == inAWideBox
                   ? QString()
                   : QStringLiteral("scrolls its text by %1 px").arg(inAWideBox - atItsWidth);
    }
    // A label draws its text in its contents rectangle.
    return needs(w->fontMetrics().horizontalAdvance(caption), w->contentsRect().width());
}

QString captionOf(QWidget* w)
{
    if (auto* label = qobject_cast<QLabel*>(w))
        return shown(label->text());
    if (auto* button = qobject_cast<QAbstractButton*>(w))
        return shown(button->text());
    if (auto* edit = qobject_cast<QLineEdit*>(w))
        return edit->echoMode() == QLineEdit::Normal ? edit->text() : QString();
    if (auto* group = qobject_cast<QGroupBox*>(w))
        return shown(group->title());
    return {};
}

} // namespace

class TestWindowsUsability : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        dravion::gui::useClassicLook();
        // The run with only a fallback font names it: the windows' fonts must resolve to it, or
        // the run would check the usual fonts again.
        const QString fallback = qEnvironmentVariable("DRAVION_TEST_FALLBACK_FONT");
        if (!fallback.isEmpty()) {
            for (const char* family : {"MS Sans Serif", "System", "Courier"})
                QCOMPARE(
                    QFontInfo(QFont(QString::fromLatin1(family))).family().left(fallback.size()),
                    fallback);
            QVERIFY(!QFontDatabase::families().contains(QStringLiteral("Liberation Sans")));
        }
    }

    void everyCaptionFits_data() { addToolRows(); }
    void everyCaptionFits()
    {
        QFETCH(QString, tool);
        auto window = makeWindow(tool);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        const QList<QWidget*> widgets = window->findChildren<QWidget*>();
        int checked = 0;
        for (QWidget* w : widgets) {
            const QString caption = captionOf(w);
            if (caption.isEmpty() || !w->isVisible())
                continue;
            const QFontMetrics metrics = w->fontMetrics();
            const QString overflow = overflowOf(w, caption);
            QVERIFY2(
                overflow.isEmpty(),
                qPrintable(QStringLiteral("%1 \"%2\" %3").arg(w->objectName(), caption, overflow)));
            QVERIFY2(metrics.height() <= w->height(),
                     qPrintable(QStringLiteral("%1 \"%2\" is %3 px high, has %4 px")
                                    .arg(w->objectName(), caption)
                                    .arg(metrics.height())
                                    .arg(w->height())));
            if (qobject_cast<QLabel*>(w)) {
                // A label's text must not run under a neighbour either.
                const QRect textArea(w->pos(),
                                     QSize(metrics.horizontalAdvance(caption), metrics.height()));
                const QList<QWidget*> siblings =
                    w->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
                for (QWidget* other : siblings)
                    QVERIFY2(other == w || !other->isVisible() ||
                                 !other->geometry().intersects(textArea),
                             qPrintable(QStringLiteral("%1 \"%2\" runs under %3")
                                            .arg(w->objectName(), caption, other->objectName())));
            }
            ++checked;
        }
        QVERIFY(checked > 10);
    }

    void eventLinesFitTheirLists()
    {
        quillet::TForm1 window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QString line =
            QStringLiteral("00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02");
        for (const char* name : {"listtag", "inpRecElse"}) {
            auto* list = window.findChild<QAbstractItemView*>(QString::fromLatin1(name));
            const int needed = list->fontMetrics().horizontalAdvance(line);
            QVERIFY2(needed <= list->viewport()->width(),
                     qPrintable(QStringLiteral("%1: a line needs %2 px, the list shows %3 px")
                                    .arg(QString::fromLatin1(name))
                                    .arg(needed)
                                    .arg(list->viewport()->width())));
        }
    }

    // The box shows one "*" per character: what it displays, and what it draws, which is what
    // the same box draws for "***" typed in the clear.
    void passwordBoxShowsStars_data() { addToolRows(); }
    void passwordBoxShowsStars()
    {
        QFETCH(QString, tool);
        auto window = makeWindow(tool);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        auto* box = window->findChild<QLineEdit*>(QStringLiteral("edit_pw"));
        box->setText(QStringLiteral("abc"));
        QCOMPARE(box->displayText(), QStringLiteral("***"));
        const QImage masked = box->grab().toImage();

        box->setEchoMode(QLineEdit::Normal);
        box->setText(QStringLiteral("***"));
        const QImage typed = box->grab().toImage();
        QVERIFY2(masked == typed, "the masked box does not draw three stars");
        // The box is drawn like its neighbours otherwise.
        auto* port = window->findChild<QLineEdit*>(QStringLiteral("edit_port"));
        port->setText(QStringLiteral("***"));
        QVERIFY2(port->grab().toImage() == typed, "the password box is drawn unlike the others");
    }

    // Screen readers read the status line's text as its name, and each change of it is
    // announced: here through the connection's own status texts.
    void statusLineIsReadAndAnnounced_data() { addToolRows(); }
    void statusLineIsReadAndAnnounced()
    {
        QFETCH(QString, tool);
        dravion::support::BoxRecorder boxes;
        auto window = makeWindow(tool);
        const dravion::support::WindowDriver driver(window.get());
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QLabel* status = driver.statusPanel();
        QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(status);
        QVERIFY(readable);
        QCOMPARE(readable->text(QAccessible::Name), QStringLiteral("disconnected"));

#ifdef DRAVION_TEST_ACCESSIBILITY_EVENTS
        // Events reach a handler only while assistive technology is active.
        QPlatformAccessibility* platform =
            QGuiApplicationPrivate::platformIntegration()->accessibility();
        QVERIFY(platform);
        platform->setActive(true);
#endif
        QStringList announced;
        {
            AccessibleEvents events;
            QTcpServer reader;
            QVERIFY(reader.listen(QHostAddress::LocalHost));
            driver.startConnect(reader.serverPort());
            QTRY_COMPARE(status->text(), QStringLiteral("connected!"));
            QCOMPARE(readable->text(QAccessible::Name), QStringLiteral("connected!"));
            announced = events.namesOf(status);
            window->close();
        }
#ifdef DRAVION_TEST_ACCESSIBILITY_EVENTS
        platform->setActive(false);
#endif
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.texts().join(u'\n')));
#ifdef DRAVION_TEST_ACCESSIBILITY_EVENTS
        QCOMPARE(announced, (QStringList{"connecting ...", "connected!"}));
#else
        QSKIP("Qt's private headers (qt6-base-private-dev) are missing: the announcements are "
              "not checked");
#endif
    }

    // The failure boxes keep their texts and give the details below them: the address and port
    // tried with the system's reason, or the reader's error code.
    void failureBoxesGiveDetails_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("readerError"); // else nothing listens at the port
        for (const char* tool : {"pelorin", "quillet"}) {
            QTest::addRow("%s, connection refused", tool) << QString::fromLatin1(tool) << false;
            QTest::addRow("%s, reader error", tool) << QString::fromLatin1(tool) << true;
        }
    }
    void failureBoxesGiveDetails()
    {
        QFETCH(QString, tool);
        QFETCH(bool, readerError);
        dravion::support::BoxRecorder boxes;
        dravion::sim::Options options;
        options.faults.recordInit = 0x0000BEEF;
        const auto listening = dravion::support::listeningReader(options);
        QVERIFY(listening);
        dravion::sim::Simulator& reader = *listening;
        const quint16 port = reader.serverPort();
        if (!readerError)
            reader.close(); // nothing listens there any more
        auto window = makeWindow(tool);
        const dravion::support::WindowDriver driver(window.get());
        window->show();
        driver.edit(QStringLiteral("edit_ip"))->setText(QStringLiteral("127.0.0.1"));
        driver.edit(QStringLiteral("edit_port"))->setText(QString::number(port));
        driver.button(QStringLiteral("Button1"))->click();
        if (readerError) {
            QTRY_COMPARE(reader.loggedInCount(), 1);
            QVERIFY(reader.enterTag(0x42));
        }
        QTRY_COMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].kind, dravion::gui::BoxKind::Message);
        QCOMPARE(boxes[0].caption, tool);
        if (readerError) {
            QCOMPARE(boxes[0].text, QStringLiteral("Dravion reports error!"));
            QCOMPARE(boxes[0].details, QStringLiteral("Struct_init received: 0x0000BEEF"));
        } else {
            QCOMPARE(boxes[0].text, QStringLiteral("Connection failed!"));
            QCOMPARE(
                boxes[0].details,
                QStringLiteral("Address 127.0.0.1, port %1\nReason: Connection refused").arg(port));
        }
    }

    void captionShownWithoutMnemonics_data()
    {
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("shown");
        QTest::newRow("first letter") << "&IP address:"
                                      << "IP address:";
        QTest::newRow("inner letter") << "Passwor&d"
                                      << "Password";
        QTest::newRow("no marker") << "Struct_init:"
                                   << "Struct_init:";
        QTest::newRow("doubled is one ampersand") << "R&&D"
                                                  << "R&D";
        QTest::newRow("ampersand, then a marker") << "&&&x"
                                                  << "&x";
        QTest::newRow("two ampersands") << "a&&&&b"
                                        << "a&&b";
        QTest::newRow("last marker shows nothing") << "more&"
                                                   << "more";
        QTest::newRow("empty") << ""
                               << "";
    }
    void captionShownWithoutMnemonics()
    {
        QFETCH(QString, caption);
        QFETCH(QString, shown);
        QCOMPARE(dravion::gui::withoutMnemonics(caption), shown);
    }

    void tabOrderRunsTopLeftToBottomRight_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("order");
        QTest::newRow("pelorin") << QStringLiteral("pelorin")
                                 << QStringList{"edit_ip",         "edit_port",  "edit_pw",
                                                "Button1",         "taglist",    "Button2",
                                                "bytes_read",      "hexout",     "asciiout",
                                                "writemode_ascii", "edit_input", "bytes_write",
                                                "Button3"};
        QTest::newRow("quillet") << QStringLiteral("quillet")
                                 << QStringList{"edit_ip",        "edit_port",      "edit_pw",
                                                "Button1",        "edit_init",      "edit_cmd",
                                                "edit_length",    "edit_action",    "edit_tag_id",
                                                "edit_timestamp", "edit_filterset", "Button3",
                                                "Button4",        "Button2",        "listtag",
                                                "inpRecElse"};
    }
    void tabOrderRunsTopLeftToBottomRight()
    {
        QFETCH(QString, tool);
        QFETCH(QStringList, order);
        auto window = makeWindow(tool);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QWidget* first = window->findChild<QWidget*>(order.first());
        first->setFocus();
        QTRY_VERIFY(first->hasFocus());
        QStringList visited{first->objectName()};
        for (int i = 1; i < order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, order);
    }

    void mnemonicsAreUniqueAndReachTheirControls_data()
    {
        addToolRows();
    }
    void mnemonicsAreUniqueAndReachTheirControls()
    {
        QFETCH(QString, tool);
        auto window = makeWindow(tool);
        QStringList keys;
        const QList<QWidget*> widgets = window->findChildren<QWidget*>();
        for (QWidget* w : widgets) {
            QString text;
            if (auto* label = qobject_cast<QLabel*>(w)) {
                text = label->text();
                if (text.contains(u'&'))
                    QVERIFY2(label->buddy(), qPrintable(label->objectName()));
            } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
                text = button->text();
            }
            const qsizetype at = text.indexOf(u'&');
            if (at >= 0)
                keys << text.mid(at + 1, 1).toUpper();
        }
        QVERIFY(keys.size() > 10);
        QStringList unique = keys;
        unique.removeDuplicates();
        QCOMPARE(keys.size(), unique.size());
    }

    void returnInAConnectionBoxPressesConnect_data()
    {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("box");
        for (const char* tool : {"pelorin", "quillet"})
            for (const char* box : {"edit_ip", "edit_port", "edit_pw"})
                QTest::addRow("%s %s", tool, box)
                    << QString::fromLatin1(tool) << QString::fromLatin1(box);
    }
    void returnInAConnectionBoxPressesConnect()
    {
        QFETCH(QString, tool);
        QFETCH(QString, box);
        dravion::support::BoxRecorder boxes;
        auto window = makeWindow(tool);
        window->show();
        // With the address box empty, the press shows up as the error box it gives.
        QTest::keyClick(dravion::support::WindowDriver(window.get()).edit(box), Qt::Key_Return);
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first().text.contains(QStringLiteral("empty")),
                 qPrintable(boxes.first().text));
    }

    // Return presses "Connect" only while the tool is not connected: while it is, Return in any
    // connection box (a new password typed and confirmed, say) leaves the connection up, and
    // only the button disconnects.
    void returnWhileConnectedDoesNothing_data()
    {
        returnInAConnectionBoxPressesConnect_data();
    }
    void returnWhileConnectedDoesNothing()
    {
        QFETCH(QString, tool);
        QFETCH(QString, box);
        dravion::support::BoxRecorder boxes;
        const auto listening = dravion::support::listeningReader();
        QVERIFY(listening);
        dravion::sim::Simulator& reader = *listening;
        auto window = makeWindow(tool);
        window->show();
        const dravion::support::WindowDriver driver(window.get());
        QLineEdit* edit = driver.edit(box);
        QPushButton* button = driver.button(QStringLiteral("Button1"));
        QLabel* status = driver.statusPanel();
        // The list a live event lands in.
        QAbstractItemView* list = driver.list(tool == u"pelorin" ? QStringLiteral("taglist")
                                                                 : QStringLiteral("inpRecElse"));
        driver.startConnect(reader.serverPort());
        QTRY_COMPARE(status->text(), QStringLiteral("connected!"));
        QTRY_COMPARE(reader.loggedInCount(), 1);

        if (box == u"edit_pw")
            QTest::keyClicks(edit, QStringLiteral("new"));
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(button->text(), QStringLiteral("Disconnect"));
        QCOMPARE(status->text(), QStringLiteral("connected!"));
        // The connection still carries what the reader sends.
        QVERIFY(reader.enterTag(0x42));
        QTRY_COMPARE(list->model()->rowCount(), 1);
        QCOMPARE(reader.clientCount(), 1);

        button->click();
        QCOMPARE(button->text(), QStringLiteral("Connect"));
        QTRY_COMPARE(reader.clientCount(), 0);
        // Not connected, Return presses "Connect" again.
        QTest::keyClick(edit, Qt::Key_Return);
        QTRY_COMPARE(status->text(), QStringLiteral("connected!"));
        QTRY_COMPARE(reader.loggedInCount(), 1);
        QVERIFY2(boxes.isEmpty(), qPrintable(boxes.texts().join(u'\n')));
    }
};

QTEST_MAIN(TestWindowsUsability)
#include "tst_windows_usability.moc"
