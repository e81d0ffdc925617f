/*
 * A test gets both ends of a connection from one constructor: a simulated reader that listens and
 * the tool's window, already shown. The constructor does not connect them; PELORIN_CONNECT does,
 * and until then there is no logged-in client whose records could be read. Tests act on the window
 * through its controls, looked up by object name, and check the tag list, the recorded boxes and
 * the records the reader received. PELORIN_SYNC goes before checks on the list, since events
 * arrive through the event loop.
 */
#pragma once

// The real flash tool window connected to the in-process simulated reader, with the boxes it
// shows recorded instead of shown.
#include "gui/dialogs.h"
#include "pelorin/pelorin_u1.h"
#include "simulator/simulator.h"

#include <QAbstractItemModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QTest>

#include <memory>

// The status text is copied as the box comes up, so a test can still compare it after the status
// line has moved on.
struct ShownBox
{
    dravion::gui::BoxKind kind;
    QString caption;
    QString text;
    QString statusWhenShown;
};

class PelorinFixture
{
public:
    explicit PelorinFixture(dravion::sim::Options options = {})
    {
        // Port 0 lets the system pick a free port, whatever the caller asked for; serverPort()
        // tells the one chosen.
        options.port = 0;
        reader = std::make_unique<dravion::sim::Simulator>(options);
        // A constructor cannot fail a test, so the result is kept for PELORIN_CONNECT to check.
        listening = reader->listen();
        window = std::make_unique<pelorin::TForm1>();
        // Installed before show(), so a box raised while showing is recorded too. The window has
        // to exist by then, because the presenter reads its status label.
        previous = dravion::gui::setBoxPresenter(
            [this](dravion::gui::BoxKind kind, const QString& caption, const QString& text) {
                boxes.append({kind, caption, text, status()->text()});
            });
        window->show();
    }
    // This runs before the members are destroyed, so the presenter that captured `this` is gone
    // before `boxes` is.
    ~PelorinFixture() { dravion::gui::setBoxPresenter(std::move(previous)); }

    // The type has to match as well as the name: a label called `name` is not found as a
    // QLineEdit. A miss ends the whole program, so callers need no null check.
    template <typename T = QWidget> T* find(const char* name) const
    {
        T* child = window->findChild<T*>(QString::fromLatin1(name));
        if (!child)
            qFatal("the window has no control %s", name);
        return child;
    }
    QLineEdit* edit(const char* name) const { return find<QLineEdit>(name); }
    QPushButton* button(const char* name) const { return find<QPushButton>(name); }
    QLabel* status() const { return find<QLabel>("StatusBar1Panel"); }
    QListView* taglist() const { return find<QListView>("taglist"); }

    QStringList tags() const
    {
        QStringList texts;
        const QAbstractItemModel* model = taglist()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, 0).data().toString();
        return texts;
    }

    // Clicks the entry as the user does (with Ctrl: the click that unselects a selected entry).
    void clickTag(int row, Qt::KeyboardModifiers modifiers = {}) const
    {
        QListView* view = taglist();
        const QModelIndex entry = view->model()->index(row, 0);
        // visualRect() is relative to the viewport, so an entry scrolled out of view would give a
        // point outside it and the click would miss.
        view->scrollTo(entry);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, modifiers,
                          view->visualRect(entry).center());
    }
    void selectTag(int row) const { clickTag(row); }

    // The first connected client's id, or -1 when there is none.
    int client() const { return reader->clientIds().value(0, -1); }

    QList<QByteArray> received() const { return reader->receivedRecords(client()); }

    QStringList boxTexts() const
    {
        QStringList texts;
        for (const ShownBox& box : boxes)
            texts << box.text;
        return texts;
    }

    // Declared before the window, so it is destroyed after it.
    std::unique_ptr<dravion::sim::Simulator> reader;
    std::unique_ptr<pelorin::TForm1> window;
    QList<ShownBox> boxes;
    bool listening = false;

private:
    dravion::gui::BoxPresenter previous;
};

// Clicks "Connect" and waits until the reader has the window logged in.
#define PELORIN_CONNECT(fixture)                                                                   \
    do {                                                                                           \
        QVERIFY((fixture).listening);                                                              \
        (fixture).edit("edit_ip")->setText(QStringLiteral("127.0.0.1"));                           \
        (fixture).edit("edit_port")->setText(QString::number((fixture).reader->serverPort()));     \
        (fixture).button("Button1")->click();                                                      \
        QTRY_COMPARE((fixture).status()->text(), QStringLiteral("connected!"));                    \
        QTRY_COMPARE((fixture).reader->loggedInCount(), 1);                                        \
    } while (false)

// Makes a marker tag enter and leave and waits for both: every record sent before them has been
// handled then, and the list is as it was.
inline constexpr quint64 MARKER_TAG = 0x4D41524B45520000;
// Without the wait for the marker to appear, the last check could pass before either event had
// arrived. A failed check returns from the enclosing function, so this belongs directly in the
// test function.
#define PELORIN_SYNC(fixture)                                                                      \
    do {                                                                                           \
        (fixture).reader->sendEvent(dravion::CMD_TAG_EVENT, 1, MARKER_TAG);                        \
        QTRY_VERIFY((fixture).tags().contains(dravion::tagText(MARKER_TAG)));                      \
        (fixture).reader->sendEvent(dravion::CMD_TAG_EVENT, 0, MARKER_TAG);                        \
        QTRY_VERIFY(!(fixture).tags().contains(dravion::tagText(MARKER_TAG)));                     \
    } while (false)
