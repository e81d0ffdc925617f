// What the event tool's lists offer beyond their lines: several lines selected and copied, the
// list saved as its lines or as CSV (streamed, cancellable, no file left behind by a cancel or a
// failure, the failure named), and the number of lines for the user and screen readers.
#include "gui/dialogs.h"
#include "gui/windowsetup.h"
#include "protocol/eventline.h"
#include "quillet/copiedlines.h"
#include "quillet/eventlistmodel.h"
#include "quillet/eventsave.h"
#include "quillet/quillet_u1.h"
#include "simulator/simulator.h"
#include "tests/support/eventlayout.h"
#include "tests/support/quilletfixture.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#ifdef Q_OS_WIN
#include <winerror.h>
#endif
#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <functional>
#include <limits>

using namespace dravion;

namespace {

QByteArray record(const char* hex)
{
    return QByteArray::fromHex(hex);
}

// Buffered events (upper list): the example of the event display, one with every field zero and
// one with every field FF, and a head alone.
const QByteArray bufferedEvent = record("00000000 0103 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02");
const QByteArray zeroFields = record("00000000 0103 1900 00 0000000000000000 00000000000000 00");
const QByteArray ffFields = record("00000000 0103 1900 FF FFFFFFFFFFFFFFFF FFFFFFFFFFFFFF FF");
const QByteArray getBufferHead = record("00000000 0103 0800");
const QByteArray liveEvent = record("00000000 0003 1900 01 0A1B2C3D4E5F6071 A1A2A3A4A5A6A7 02");

QString spaces(int count)
{
    return QString(count, u' ');
}

// Every entry of a folder, hidden ones too: a save that did not complete leaves none.
QStringList entriesOf(const QString& dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                               QDir::NoDotAndDotDot);
}

QByteArray contentsOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "(no file)";
    return file.readAll();
}

#ifdef Q_OS_UNIX
// While it lives, no file this process writes may grow past `bytes`: a write beyond fails as
// one on a full disk does, in the middle of the file.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &previous_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead
        rlimit limit = previous_;
        limit.rlim_cur = bytes;
        active_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool active() const { return active_; }

private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
    bool active_ = false;
};
#endif

} // namespace

class TestQuilletLists : public QObject, protected support::WindowDriver
{
    Q_OBJECT

private:
    std::unique_ptr<support::QuilletFixture> f;
    std::unique_ptr<QTemporaryDir> folder;

    QAbstractItemView* view(const char* name) const { return find<QAbstractItemView>(name); }

    quillet::EventListModel* model(const char* name) const
    {
        auto* lines = qobject_cast<quillet::EventListModel*>(view(name)->model());
        if (!lines)
            qFatal("%s shows no event list", name);
        return lines;
    }

    // A new window and reader; the save dialog answers with the path "saved" in the folder.
    void newFixture(sim::Options options = {})
    {
        f.reset(); // its box recorder and save dialog seam end before the next one's begin
        f = std::make_unique<support::QuilletFixture>(options);
        f->savePath = path(QStringLiteral("saved"));
        drive(f->window.get());
        QVERIFY(QTest::qWaitForWindowExposed(f->window.get()));
    }

    void receive(const QByteArray& bytes, int lineCount)
    {
        const int before = rowCount("listtag") + rowCount("inpRecElse");
        f->reader->sendRaw(bytes);
        QTRY_COMPARE(rowCount("listtag") + rowCount("inpRecElse"), before + lineCount);
    }

    // Lines put straight into a list's model, as a read of that many records does.
    void fill(const char* name, int count)
    {
        quillet::EventListModel* lines = model(name);
        TagEventRecord r = TagEventRecord::make(CMD_GET_BUFFER, 1, 0x0102030405060708);
        for (int i = 0; i < count; ++i) {
            r.setTimestamp(quint64(i));
            lines->append(r.bytes());
        }
        lines->commit();
    }

    void clickLine(const char* name, int row, Qt::KeyboardModifiers modifiers = {})
    {
        QAbstractItemView* list = view(name);
        const QModelIndex index = list->model()->index(row, 0);
        list->scrollTo(index);
        const QRect place = list->visualRect(index);
        QVERIFY(!place.isEmpty());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, modifiers, place.center());
    }

    QAction* action(const char* list, const QString& text) const
    {
        const QList<QAction*> actions = view(list)->actions();
        for (QAction* a : actions)
            if (a->text() == text)
                return a;
        qFatal("%s has no action %s", list, qPrintable(text));
    }

    QString path(const QString& name) const { return folder->filePath(name); }

    void connectToReader() { f->connectToReader(); }

private slots:
    void init()
    {
        folder = std::make_unique<QTemporaryDir>();
        QVERIFY(folder->isValid());
        newFixture();
    }
    void cleanup()
    {
        f.reset();
        if (folder)
            QFile::setPermissions(folder->path(),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        folder.reset();
    }

    // The file formats, record by record: the line as the list shows it, and the CSV row of the
    // decoded fields with the timestamp also as a number.
    void savedRecord_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QByteArray>("csv");
        QTest::newRow("buffered event")
            << bufferedEvent << "00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02"
            << QByteArray("00000000,0301,0019,01,71605F4E3D2C1B0A,A7A6A5A4A3A2A1,"
                          "47189551472681633,02\r\n");
        QTest::newRow("every field zero")
            << zeroFields << "00000000  0301  0019  00  0000000000000000  00000000000000  00"
            << QByteArray("00000000,0301,0019,00,0000000000000000,00000000000000,0,00\r\n");
        QTest::newRow("every field FF")
            << ffFields << "00000000  0301  0019  FF  FFFFFFFFFFFFFFFF  FFFFFFFFFFFFFF  FF"
            << QByteArray("00000000,0301,0019,FF,FFFFFFFFFFFFFFFF,FFFFFFFFFFFFFF,"
                          "72057594037927935,FF\r\n");
        QTest::newRow("every byte zero: a head of length 0")
            << QByteArray(25, '\0') << "00000000  0000  0000" + spaces(42)
            << QByteArray("00000000,0000,0000,,,,,\r\n");
        QTest::newRow("every byte FF: a head of length FFFF")
            << QByteArray(25, '\xFF') << "FFFFFFFF  FFFF  FFFF" + spaces(42)
            << QByteArray("FFFFFFFF,FFFF,FFFF,,,,,\r\n");
        QTest::newRow("head alone") << getBufferHead << "00000000  0301  0008" + spaces(42)
                                    << QByteArray("00000000,0301,0008,,,,,\r\n");
    }
    void savedRecord()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, line);
        QFETCH(QByteArray, csv);
        TagEventRecord r;
        r.receive(bytes);
        QByteArray saved;
        quillet::appendSaved(saved, r, quillet::SaveFormat::Lines);
        QCOMPARE(saved, line.toLatin1() + '\n');
        saved.clear();
        quillet::appendSaved(saved, r, quillet::SaveFormat::Csv);
        QCOMPARE(saved, csv);
        QCOMPARE(quillet::savedHeader(quillet::SaveFormat::Lines), QByteArray());
        QCOMPARE(quillet::savedHeader(quillet::SaveFormat::Csv),
                 QByteArray("Struct_init,Struct_Cmd,Struct_Length,Struct_Action,TAG_ID,Timestamp,"
                            "Timestamp (decimal),Filterset\r\n"));
    }

    // A saved line is the line the list shows, for any record a list can hold: both are the
    // record laid out as the event display lays it out.
    void savedLinesAreTheShownLines()
    {
        QRandomGenerator random(13);
        quillet::EventListModel shown;
        QByteArrayList laidOutLines;
        for (int i = 0; i < 2000; ++i) {
            QByteArray bytes(25, '\0');
            random.fillRange(reinterpret_cast<quint32*>(bytes.data()), 6);
            bytes[24] = char(random.bounded(256));
            if (i % 2 == 0)
                bytes[6] = 25, bytes[7] = 0; // a full event record
            TagEventRecord r;
            r.receive(bytes);
            const QByteArray laidOut = support::laidOutLine(bytes).toLatin1();
            QByteArray saved;
            quillet::appendSaved(saved, r, quillet::SaveFormat::Lines);
            QVERIFY2(saved == laidOut + '\n', bytes.toHex().constData());
            QVERIFY2(dravion::eventLine(r).toLatin1() == laidOut, bytes.toHex().constData());
            shown.append(bytes);
            laidOutLines << laidOut;
        }
        shown.commit();
        QCOMPARE(shown.rowCount(), int(laidOutLines.size()));
        for (int row = 0; row < shown.rowCount(); ++row)
            QCOMPARE(shown.lineAt(row).toLatin1(), laidOutLines[row]);
    }

    void menuOffersCopyAndSaving()
    {
        for (const char* name : {"listtag", "inpRecElse"}) {
            QAbstractItemView* list = view(name);
            QCOMPARE(list->contextMenuPolicy(), Qt::ActionsContextMenu);
            QStringList texts;
            const QList<QAction*> actions = list->actions();
            for (const QAction* a : actions)
                texts << (a->isSeparator() ? QStringLiteral("-") : a->text());
            QCOMPARE(texts,
                     (QStringList{"Copy", "Select all", "-", "Save lines...", "Save as CSV..."}));
            QCOMPARE(list->selectionMode(), QAbstractItemView::ExtendedSelection);
        }
    }

    // What the list received, saved from its menu: the lines as shown, or the CSV of their
    // records.
    void listIsSaved_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<QString>("suggested");
        QTest::newRow("lines")
            << "Save lines..."
            << QByteArray("00000000  0301  0019  01  71605F4E3D2C1B0A  A7A6A5A4A3A2A1  02\n"
                          "00000000  0301  0019  00  0000000000000000  00000000000000  00\n"
                          "00000000  0301  0019  FF  FFFFFFFFFFFFFFFF  FFFFFFFFFFFFFF  FF\n"
                          "00000000  0301  0008" +
                          QByteArray(42, ' ') + "\n")
            << "buffered-events.txt";
        QTest::newRow("CSV") << "Save as CSV..."
                             << QByteArray("Struct_init,Struct_Cmd,Struct_Length,Struct_Action,"
                                           "TAG_ID,Timestamp,Timestamp (decimal),Filterset\r\n"
                                           "00000000,0301,0019,01,71605F4E3D2C1B0A,"
                                           "A7A6A5A4A3A2A1,47189551472681633,02\r\n"
                                           "00000000,0301,0019,00,0000000000000000,"
                                           "00000000000000,0,00\r\n"
                                           "00000000,0301,0019,FF,FFFFFFFFFFFFFFFF,"
                                           "FFFFFFFFFFFFFF,72057594037927935,FF\r\n"
                                           "00000000,0301,0008,,,,,\r\n")
                             << "buffered-events.csv";
    }
    void listIsSaved()
    {
        QFETCH(QString, action);
        QFETCH(QByteArray, contents);
        QFETCH(QString, suggested);
        connectToReader();
        if (QTest::currentTestFailed())
            return;
        receive(bufferedEvent + zeroFields + ffFields + getBufferHead + liveEvent, 5);
        QFile::remove(f->savePath);
        this->action("listtag", action)->trigger();
        QCOMPARE(f->boxes.texts(), QStringList{});
        QCOMPARE(f->saveQuestions.size(), 1);
        QCOMPARE(QFileInfo(f->saveQuestions.first().suggestedPath).fileName(), suggested);
        // Lines are written in text mode: the system's line end.
        const auto native = [](QByteArray text) {
#ifdef Q_OS_WIN
            text.replace("\r\n", "\n").replace("\n", "\r\n");
#endif
            return text;
        };
        QCOMPARE(contentsOf(f->savePath), action == u"Save lines..." ? native(contents) : contents);
        // The lines as the list shows them.
        if (action == u"Save lines...")
            QCOMPARE(contentsOf(f->savePath),
                     native((lines("listtag").join(u'\n') + u'\n').toLatin1()));
        QCOMPARE(entriesOf(folder->path()), QStringList{QStringLiteral("saved")});
    }

    void cancelledDialogSavesNothing()
    {
        fill("inpRecElse", 3);
        f->savePath.clear();
        action("inpRecElse", QStringLiteral("Save lines..."))->trigger();
        QCOMPARE(f->saveQuestions.size(), 1);
        QCOMPARE(entriesOf(folder->path()), QStringList{});
        QCOMPARE(f->boxes.texts(), QStringList{});
    }

    // A save cancelled from its progress dialog leaves nothing behind, and a file that was there
    // stays as it was.
    void cancelledSaveLeavesNoFile_data()
    {
        QTest::addColumn<bool>("fileWasThere");
        QTest::newRow("new file") << false;
        QTest::newRow("file there before") << true;
    }
    void cancelledSaveLeavesNoFile()
    {
        QFETCH(bool, fileWasThere);
        constexpr int count = 100'000;
        fill("listtag", count);
        if (fileWasThere) {
            QFile before(f->savePath);
            QVERIFY(before.open(QIODevice::WriteOnly));
            before.write("kept");
        }
        QProgressDialog* shown = nullptr;
        int maximum = -1;
        int valueWhenCancelled = -1;
        QByteArray targetWhileSaving;
        f->whenAsked = [&] {
            // Runs once the save has begun and hands the events on between its parts.
            QTimer::singleShot(0, f->window.get(), [&] {
                shown = f->window->findChild<QProgressDialog*>();
                if (!shown)
                    return;
                maximum = shown->maximum();
                valueWhenCancelled = shown->value();
                targetWhileSaving = contentsOf(f->savePath);
                shown->cancel();
            });
        };
        action("listtag", QStringLiteral("Save as CSV..."))->trigger();
        QVERIFY2(shown, "no progress dialog");
        QCOMPARE(maximum, count);
        QVERIFY(valueWhenCancelled > 0 && valueWhenCancelled < count);
        // The lines went to a file of their own, not to the target, and went with the cancel.
        const QByteArray before = fileWasThere ? QByteArray("kept") : QByteArray("(no file)");
        QCOMPARE(targetWhileSaving, before);
        QCOMPARE(contentsOf(f->savePath), before);
        QCOMPARE(entriesOf(folder->path()),
                 fileWasThere ? QStringList{QStringLiteral("saved")} : QStringList{});
        QCOMPARE(f->boxes.texts(), QStringList{});
        QVERIFY(!f->window->findChild<QProgressDialog*>());
        // The list is still whole and can be saved again.
        f->whenAsked = nullptr;
        action("listtag", QStringLiteral("Save lines..."))->trigger();
        QCOMPARE(contentsOf(f->savePath).count('\n'), count);
    }

    // A save that cannot be written says where and why in the error box, and leaves no file.
    void failingSaveSaysWhyAndLeavesNoFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("reason");
        QTest::newRow("read-only folder") << "read-only"
                                          << "Permission denied";
#ifdef Q_OS_WIN
        // The system's own text for a path through a file.
        QTest::newRow("folder that is a file")
            << "under a file" << qt_error_string(ERROR_PATH_NOT_FOUND);
#else
        QTest::newRow("folder that is a file") << "under a file"
                                               << "Not a directory";
#endif
        // The system's file tree refuses a new file with "no such file", for any user.
        QTest::newRow("system folder") << "/proc"
                                       << "No such file or directory";
        QTest::newRow("write fails in the middle") << "size limit"
                                                   << "File too large";
    }
    void failingSaveSaysWhyAndLeavesNoFile()
    {
        QFETCH(QString, target);
        QFETCH(QString, reason);
        constexpr int count = 50'000;
        fill("inpRecElse", count);
        QString inspected = folder->path();
        if (target == u"read-only") {
#ifdef Q_OS_WIN
            QSKIP("Windows takes a folder's read-only attribute as no bar to writing into it; the "
                  "other rows stand in");
#endif
#ifdef Q_OS_UNIX
            if (geteuid() == 0)
                QSKIP("the super-user writes into read-only folders; the other rows stand in");
#endif
            QVERIFY(QFile::setPermissions(folder->path(), QFile::ReadOwner | QFile::ExeOwner));
        } else if (target == u"under a file") {
            QFile file(path(QStringLiteral("plain")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            f->savePath = path(QStringLiteral("plain/saved"));
        } else if (target == u"/proc") {
#ifdef Q_OS_WIN
            QSKIP("/proc is Linux's; the other rows stand in");
#endif
            f->savePath = QStringLiteral("/proc/dravion-saved.txt");
            inspected = QStringLiteral("/proc");
        }
        const QStringList before = entriesOf(inspected);
#ifdef Q_OS_UNIX
        std::unique_ptr<FileSizeLimit> limit;
        if (target == u"size limit") {
            limit = std::make_unique<FileSizeLimit>(64 * 1024);
            QVERIFY(limit->active());
        }
#else
        if (target == u"size limit")
            QSKIP("no file size limit on this system");
#endif
        action("inpRecElse", QStringLiteral("Save lines..."))->trigger();
#ifdef Q_OS_UNIX
        limit.reset();
#endif
        QCOMPARE(f->boxes.size(), 1);
        const QString box = f->boxes.first().text;
        QVERIFY2(box.contains(QStringLiteral("\"%1\"").arg(QDir::toNativeSeparators(f->savePath))),
                 qPrintable(box));
        QVERIFY2(box.contains(QStringLiteral("failed: %1.").arg(reason)), qPrintable(box));
        QVERIFY2(box.endsWith(QStringLiteral("Nothing was saved.")), qPrintable(box));
        QVERIFY2(box.contains(QStringLiteral("50,000 lines")), qPrintable(box));
        // Nothing of the save is left: the temporary file beside the target went with it.
        if (target == u"/proc")
            QCOMPARE(entriesOf(inspected).filter(QStringLiteral("dravion-saved")), QStringList{});
        else
            QCOMPARE(entriesOf(inspected), before);
        QVERIFY(!QFileInfo::exists(f->savePath));
    }

    // Shift and Ctrl with clicks, and Ctrl+A, select several lines; Copy puts them in the
    // list's order, each with a line end. The fields show the line clicked last.
    void severalLinesAreCopied_data()
    {
        QTest::addColumn<QList<int>>("clicks");
        QTest::addColumn<QList<int>>("modifiers"); // Qt::KeyboardModifiers per click
        QTest::addColumn<bool>("selectAll");
        QTest::addColumn<QList<int>>("copied");
        QTest::addColumn<int>("shown");
        const int shift = int(Qt::ShiftModifier);
        const int ctrl = int(Qt::ControlModifier);
        QTest::newRow("one line") << QList<int>{2} << QList<int>{0} << false << QList<int>{2} << 2;
        QTest::newRow("range with Shift")
            << QList<int>{1, 3} << QList<int>{0, shift} << false << QList<int>{1, 2, 3} << 3;
        QTest::newRow("range upwards")
            << QList<int>{4, 1} << QList<int>{0, shift} << false << QList<int>{1, 2, 3, 4} << 1;
        QTest::newRow("lines picked with Ctrl, in the list's order")
            << QList<int>{4, 0, 2} << QList<int>{0, ctrl, ctrl} << false << QList<int>{0, 2, 4}
            << 2;
        QTest::newRow("Ctrl unselects one of several: the clicked line is shown")
            << QList<int>{0, 2, 4, 2} << QList<int>{0, ctrl, ctrl, ctrl} << false
            << QList<int>{0, 4} << 2;
        QTest::newRow("range, then one more with Ctrl")
            << QList<int>{0, 1, 4} << QList<int>{0, shift, ctrl} << false << QList<int>{0, 1, 4}
            << 4;
        QTest::newRow("Ctrl+A") << QList<int>{3} << QList<int>{0} << true
                                << QList<int>{0, 1, 2, 3, 4} << 3;
    }
    void severalLinesAreCopied()
    {
        QFETCH(QList<int>, clicks);
        QFETCH(QList<int>, modifiers);
        QFETCH(bool, selectAll);
        QFETCH(QList<int>, copied);
        QFETCH(int, shown);
        connectToReader();
        if (QTest::currentTestFailed())
            return;
        QByteArray five;
        for (char filterset = 1; filterset <= 5; ++filterset) {
            QByteArray r = liveEvent;
            r[24] = filterset;
            five += r;
        }
        receive(five, 5);
        for (qsizetype i = 0; i < clicks.size(); ++i) {
            clickLine("inpRecElse", clicks[i], Qt::KeyboardModifiers(modifiers[i]));
            if (QTest::currentTestFailed())
                return;
        }
        QAbstractItemView* list = view("inpRecElse");
        list->setFocus();
        if (selectAll)
            QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);

        const QStringList all = lines("inpRecElse");
        QString expected;
        for (int row : copied)
            expected += all[row] + u'\n';
        QCOMPARE(QGuiApplication::clipboard()->text(), expected);
        QCOMPARE(edit(QStringLiteral("edit_filterset"))->text(),
                 QStringLiteral("0%1").arg(shown + 1));
        QCOMPARE(f->boxes.texts(), QStringList{});
    }

    // A copy keeps the rows, not their text: the text is made when it is pasted, of the lines
    // as they were copied, also once the list has been cleared and filled again.
    void copiedTextIsMadeWhenPasted()
    {
        constexpr int count = 200'000; // in three of the list's blocks
        fill("listtag", count);
        const QStringList shown = lines("listtag");
        QAbstractItemView* list = view("listtag");
        list->setFocus();
        QTest::keyClick(list, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        const auto* copied =
            dynamic_cast<const quillet::CopiedLines*>(QGuiApplication::clipboard()->mimeData());
        QVERIFY(copied);
        QCOMPARE(copied->lineCount(), count);
        QCOMPARE(copied->formats(), QStringList{QStringLiteral("text/plain")});
        QCOMPARE(copied->madeCount(), 0);

        QTest::mouseClick(find<QPushButton>("Button2"), Qt::LeftButton);
        quillet::EventListModel* lines = model("listtag");
        for (int i = 0; i < 100; ++i)
            lines->append(ffFields);
        lines->commit();
        QCOMPARE(QGuiApplication::clipboard()->text(), shown.join(u'\n') + u'\n');
        QCOMPARE(copied->madeCount(), 1);
        QCOMPARE(QGuiApplication::clipboard()->mimeData()->data(QStringLiteral("text/plain")),
                 (shown.join(u'\n') + u'\n').toLatin1());
    }

    // Shift with the keys selects from the line clicked, also once the list has scrolled away
    // from it: the copy has every line in between.
    void selectionFromAScrolledAnchorIsCopiedWhole_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("presses");
        QTest::addColumn<int>("first");
        QTest::addColumn<int>("last");
        QTest::newRow("Shift+End from the first line") << int(Qt::Key_End) << 1 << 0 << 199;
        QTest::newRow("Shift+Down 20 times") << int(Qt::Key_Down) << 20 << 0 << 20;
        QTest::newRow("Shift+Page Down 3 times") << int(Qt::Key_PageDown) << 3 << 0 << -1;
    }
    void selectionFromAScrolledAnchorIsCopiedWhole()
    {
        QFETCH(int, key);
        QFETCH(int, presses);
        QFETCH(int, first);
        QFETCH(int, last);
        fill("listtag", 200);
        clickLine("listtag", first);
        QAbstractItemView* list = view("listtag");
        list->setFocus();
        for (int i = 0; i < presses; ++i)
            QTest::keyClick(list, Qt::Key(key), Qt::ShiftModifier);
        if (last < 0)
            last = list->currentIndex().row();
        QVERIFY(last > 3 * 5); // well past a page of the list
        QTest::keyClick(list, Qt::Key_C, Qt::ControlModifier);
        const QStringList all = lines("listtag");
        QCOMPARE(QGuiApplication::clipboard()->text(),
                 all.mid(first, last - first + 1).join(u'\n') + u'\n');
    }

    void copyWithNothingSelectedKeepsTheClipboard()
    {
        fill("listtag", 3);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        action("listtag", QStringLiteral("Copy"))->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
    }

    // A list that can take no more records (the system refuses the memory of its next block,
    // or it holds the most lines a list can hold) keeps every line it listed; no list takes more
    // records, and the error box says so once. "clear lists" makes room: the lists take records
    // again.
    void fullListsKeepTheirLines_data()
    {
        QTest::addColumn<bool>("noMemory");
        QTest::addColumn<int>("held");
        QTest::addColumn<QString>("box");
        const QString after =
            QStringLiteral(" The lists hold the %1 lines received so far; records received from "
                           "now on are not listed. \"clear lists\" makes room for new ones.");
        QTest::newRow("no memory for the next block")
            << true << quillet::EventListModel::rowsPerBlock
            << "There is no memory for more lines." + after.arg("83,886");
        QTest::newRow("the most lines a list can hold")
            << false << 1000
            << "The list \"Receive Struct_cmd = 0x0301\" holds 1,000 lines, the most a list can "
               "hold." +
                   after.arg("1,000");
    }
    void fullListsKeepTheirLines()
    {
        QFETCH(bool, noMemory);
        QFETCH(int, held);
        QFETCH(QString, box);
        sim::Options options;
        options.prefillBuffer = held + 300;
        options.bufferLimit = held + 300;
        newFixture(options);
        if (noMemory)
            model("listtag")->setLimitsForTests(1, std::numeric_limits<int>::max());
        else
            model("listtag")->setLimitsForTests(std::numeric_limits<std::size_t>::max(), held);
        connectToReader();
        if (QTest::currentTestFailed())
            return;
        find<QPushButton>("Button3")->click();
        QTRY_COMPARE_WITH_TIMEOUT(f->boxes.size(), 1, 60'000);
        QCOMPARE(f->boxes.first().text, box);
        QCOMPARE(rowCount("listtag"), held);
        QCOMPARE(lines("listtag").last(), eventLine(model("listtag")->recordAt(held - 1)));

        // Records still come and fill the field boxes; no list takes them, no box is shown again.
        QByteArray other = liveEvent;
        other[24] = 0x07;
        f->reader->sendRaw(bufferedEvent + other);
        QTRY_COMPARE(edit(QStringLiteral("edit_filterset"))->text(), QStringLiteral("07"));
        QCOMPARE(rowCount("listtag"), held);
        QCOMPARE(rowCount("inpRecElse"), 0);
        QCOMPARE(f->boxes.size(), 1);

        QTest::mouseClick(find<QPushButton>("Button2"), Qt::LeftButton);
        receive(bufferedEvent + liveEvent, 2);
        QCOMPARE(rowCount("listtag"), 1);
        QCOMPARE(rowCount("inpRecElse"), 1);
        QCOMPARE(f->boxes.size(), 1);
    }

    // The number of lines is the list's tooltip and its description for screen readers; it
    // follows the lines as they arrive and when they are cleared.
    void lineCountIsToldAndFollows()
    {
        const auto told = [this](const char* name) {
            QAbstractItemView* list = view(name);
            QAccessibleInterface* readable = QAccessible::queryAccessibleInterface(list);
            const QString description =
                readable ? readable->text(QAccessible::Description) : QString();
            return QStringList{list->toolTip(), description};
        };
        const auto both = [](const char* text) {
            return QStringList{QString::fromLatin1(text), QString::fromLatin1(text)};
        };
        QCOMPARE(told("listtag"), both("0 lines"));
        QCOMPARE(told("inpRecElse"), both("0 lines"));
        connectToReader();
        if (QTest::currentTestFailed())
            return;
        receive(bufferedEvent, 1);
        QCOMPARE(told("listtag"), both("1 line"));
        receive(bufferedEvent + getBufferHead + liveEvent, 3);
        QCOMPARE(told("listtag"), both("3 lines"));
        QCOMPARE(told("inpRecElse"), both("1 line"));
        fill("inpRecElse", 12'344);
        QCOMPARE(told("inpRecElse"), both("12,345 lines"));

        // Shown where the pointer rests on the list.
        QAbstractItemView* list = view("listtag");
        const QPoint at = list->visualRect(list->model()->index(1, 0)).center();
        QHelpEvent hover(QEvent::ToolTip, at, list->viewport()->mapToGlobal(at));
        QApplication::sendEvent(list->viewport(), &hover);
        QTRY_COMPARE(QToolTip::text(), QStringLiteral("3 lines"));
        QToolTip::hideText();

        QTest::mouseClick(find<QPushButton>("Button2"), Qt::LeftButton);
        QCOMPARE(told("listtag"), both("0 lines"));
        QCOMPARE(told("inpRecElse"), both("0 lines"));
    }

    // Counts past the largest int: a list's count as told, and where a save's chunks end in a
    // list as long as a list can be (the chunk that starts 16,383 rows before its end).
    void countsPastAnInt()
    {
        QWidget list;
        gui::tellCount(&list, qint64(3'000'000'000), QStringLiteral("line"),
                       QStringLiteral("lines"));
        QCOMPARE(list.toolTip(), QStringLiteral("3,000,000,000 lines"));
        QCOMPARE(list.accessibleDescription(), QStringLiteral("3,000,000,000 lines"));
        const qint64 most = std::numeric_limits<int>::max();
        QCOMPARE(quillet::savedChunkEnd(0, 5), qint64(5));
        QCOMPARE(quillet::savedChunkEnd(0, most), qint64(quillet::savedChunkRows));
        QCOMPARE(quillet::savedChunkEnd(2'147'467'264, most), most);
        QCOMPARE(quillet::savedChunkEnd(most - 1, most), most);
        qint64 chunks = 0;
        for (qint64 row = 0; row < most; row = quillet::savedChunkEnd(row, most))
            ++chunks;
        QCOMPARE(chunks, (most + quillet::savedChunkRows - 1) / quillet::savedChunkRows);
    }

    // A flood of records changes the count once per read, not once per line.
    void lineCountChangesOncePerRead()
    {
        constexpr int count = 10'000;
        sim::Options options;
        options.prefillBuffer = count;
        options.bufferLimit = count;
        newFixture(options);
        connectToReader();
        if (QTest::currentTestFailed())
            return;
        struct CountChanges : QObject
        {
            int changes = 0;
            bool eventFilter(QObject*, QEvent* event) override
            {
                changes += event->type() == QEvent::ToolTipChange;
                return false;
            }
        } spy;
        view("listtag")->installEventFilter(&spy);
        QSignalSpy reads(find<ReaderConnection>("ClientSocket1"), &ReaderConnection::readyRead);
        find<QPushButton>("Button3")->click();
        QTRY_COMPARE_WITH_TIMEOUT(rowCount("listtag"), count, 60'000);
        QVERIFY2(spy.changes >= 1 && spy.changes <= reads.size(),
                 qPrintable(
                     QStringLiteral("%1 changes for %2 reads").arg(spy.changes).arg(reads.size())));
        QCOMPARE(view("listtag")->toolTip(), QStringLiteral("10,000 lines"));
    }
};

QTEST_MAIN(TestQuilletLists)
#include "tst_quillet_lists.moc"
