// Flash read and flash write in the flash tool, offscreen, against the in-process simulated reader.
#include "protocol/records.h"
#include "protocol/valuetexts.h"
#include "tests/support/nestedboxes.h"
#include "tests/support/pelorinfixture.h"
#include "tests/support/step.h"

#include <QPlainTextEdit>
#include <QRadioButton>

using namespace dravion;
using namespace dravion::support;

namespace {

constexpr quint64 tag = 0x0102030405060708; // on the wire: 08 07 06 05 04 03 02 01

// Blanks are allowed so that the expected records can be written field by field, with multi-byte
// numbers in wire order, lowest byte first.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

} // namespace

// The tests share one fixture pointer. Each test fills it at its start, through connectWithTag()
// or directly, and cleanup() empties it again, so no window, reader or record content passes from
// one data row to the next.
class TestPelorinFlash : public QObject
{
    Q_OBJECT

private:
    // Connected, the tag in the field and selected.
    std::unique_ptr<PelorinFixture> f;

    // Replaces the fixture and brings it to the state in which both flash buttons may send. The
    // entry has to be listed before it can be selected, hence the wait in between.
    void connectWithTag()
    {
        f = std::make_unique<PelorinFixture>();
        STEP(f->connectToReader());
        f->reader->enterTag(tag);
        QTRY_COMPARE(f->tags(), QStringList{tagText(tag)});
        f->selectTag(0);
    }

    QPlainTextEdit* box(const char* name) const { return f->find<QPlainTextEdit>(name); }

    void setMode(bool hexMode) const
    {
        // Checks the button without a mouse click on the input, so "Bytes to write:" is not
        // counted anew by this. Tests that depend on the count set the mode before the text.
        f->find<QRadioButton>(hexMode ? "writemode_hex" : "writemode_ascii")->setChecked(true);
    }

    // The request the reader got last, waiting for the `count`-th one.
    QByteArray request(int count) const
    {
        // QTRY_COMPARE contains a plain return, which a function with a return value cannot have,
        // so it stands in a lambda of its own. If the wait fails, value() yields an empty array
        // for an index past the end, not an access out of range.
        [&] { QTRY_COMPARE(f->received().size(), count); }();
        return f->received().value(count - 1);
    }

private slots:
    // QtTest calls this after each test function and each data row, also after a failed one, so
    // the window and its simulated reader are gone before the next begins.
    void cleanup() { f.reset(); }

    void readRequestBytes()
    {
        connectWithTag();
        f->button("Button2")->click();
        QCOMPARE(f->status(), QStringLiteral("reading ..."));
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::ReadFlash);
        // Four bytes of zero, the command 0x0320, the length 0x0014 = 20 for the whole record, the
        // tag with its lowest byte first, two zero bytes, and the count 0x0070 = 112 taken from
        // "Bytes to read:".
        QCOMPARE(request(1), hex("00000000 2003 1400 0807060504030201 0000 7000"));
    }

    void writeRequestBytes_data()
    {
        QTest::addColumn<bool>("hexMode");
        QTest::addColumn<QString>("input");
        // Empty means that the count worked out from the input is left as it is.
        QTest::addColumn<QString>("count"); // typed into "Bytes to write:" after the input
        QTest::addColumn<QByteArray>("message");
        // A write request is 12 bytes longer than its count calls for: 20 bytes up to the data,
        // the counted bytes, then 12 more from the data area, which are zero as long as nothing
        // was written there.
        const QByteArray twelveZeros(12, '\0');
        // Two characters give the count 2 and the length 20 + 2 + 12 = 34, which is 0x22. 41 42
        // are the codes of A and B.
        QTest::newRow("ascii AB, 34 bytes")
            << false << QStringLiteral("AB") << QString()
            << hex("00000000 2103 2200 0807060504030201 0000 0200 4142") + twelveZeros;
        QTest::newRow("hex 0a1B") << true << QStringLiteral("0a1B") << QString()
                                  << hex("00000000 2103 2200 0807060504030201 0000 0200 0A1B") +
                                         twelveZeros;
        // The count stays at 1 from the moment AB was typed, so the length is 20 + 1 + 12 = 33
        // (0x21). The lone C still becomes the byte 0C and goes out as the first of the 12
        // trailing bytes, leaving 11 zeros.
        QTest::newRow("hex ABC keeps count 1, 0C trails")
            << true << QStringLiteral("ABC") << QString()
            << hex("00000000 2103 2100 0807060504030201 0000 0100 AB 0C") + QByteArray(11, '\0');
        // A count larger than the input is allowed: 41 42 is filled up with three zeros to make
        // five, and the length is 20 + 5 + 12 = 37 (0x25).
        QTest::newRow("ascii AB with count 5")
            << false << QStringLiteral("AB") << QStringLiteral("5")
            << hex("00000000 2103 2500 0807060504030201 0000 0500 4142000000") + twelveZeros;
        // A count of 0 is a valid write and not an error; the record then has its 20 leading bytes
        // and the 12 trailing ones.
        QTest::newRow("empty input, count 0, 32 bytes")
            << false << QString() << QStringLiteral("0")
            << hex("00000000 2103 2000 0807060504030201 0000 0000") + twelveZeros;
        // 110 counted bytes and 12 trailing ones make 122, ten more than the 112 the data area
        // holds. Those ten must go out as zeros and not as whatever lies behind it. The length is
        // 20 + 122 = 142 (0x8E).
        QTest::newRow("count above 100 sends zeros past the data area")
            << false << QStringLiteral("AB") << QStringLiteral("110")
            << hex("00000000 2103 8E00 0807060504030201 0000 6E00 4142") +
                   QByteArray(108 + 12, '\0');
    }
    void writeRequestBytes()
    {
        QFETCH(bool, hexMode);
        QFETCH(QString, input);
        QFETCH(QString, count);
        QFETCH(QByteArray, message);
        connectWithTag();
        setMode(hexMode);
        // Setting ABC in one go would keep the count at 0, as there was no even length before it.
        // Going through A, AB and ABC gives the counts 0, 1 and 1, as typing does.
        if (hexMode && input.size() % 2 == 1) {
            // Typed one character at a time: the odd length keeps the count of the even one.
            for (int i = 1; i <= input.size(); ++i)
                f->edit("edit_input")->setText(input.left(i));
        } else {
            f->edit("edit_input")->setText(input);
        }
        // This must come after the input, since a change of the input overwrites the count.
        if (!count.isEmpty())
            f->edit("bytes_write")->setText(count);
        f->button("Button3")->click();
        QCOMPARE(f->status(), QStringLiteral("writing ..."));
        QCOMPARE(request(1), message);
        // "writing ..." is checked straight after the click, before an answer can be handled; the
        // wait here then lets the answer in, which also ends the pending operation.
        QTRY_COMPARE(f->status(), QStringLiteral("Write process OK!"));
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
    }

    void trailingBytesKeepWhatAnEarlierWriteLeft()
    {
        connectWithTag();
        // Sixteen characters fill the first 16 bytes of the data area. The next write replaces
        // only two of them and sends 2 + 12 = 14 bytes, so C to N of the earlier text follow xy,
        // while O and P stay behind.
        f->edit("edit_input")->setText(QStringLiteral("ABCDEFGHIJKLMNOP"));
        f->button("Button3")->click();
        QTRY_COMPARE(f->status(), QStringLiteral("Write process OK!"));
        f->edit("edit_input")->setText(QStringLiteral("xy"));
        f->button("Button3")->click();
        // The data begins at byte 20, after the head, the tag, the two zero bytes and the count.
        QCOMPARE(request(2).mid(20), QByteArray("xyCDEFGHIJKLMN"));
    }

private:
    // A step of the input: ASCII or hex mode chosen, a left, right or middle click into it, or
    // its text set.
    struct InputStep
    {
        // Declared inside the struct together with the member that holds it, so a step can be
        // built from the kind alone.
        enum Kind
        {
            Ascii,
            Hex,
            LeftClick,
            RightClick,
            MiddleClick,
            Text,
        } kind;
        // Used by the Text steps only; the empty default lets the other kinds leave it out.
        QString text = {};
    };

private slots:
    void bytesToWriteFollowsTheInput_data()
    {
        QTest::addColumn<QList<InputStep>>("steps");
        QTest::addColumn<QStringList>("counts"); // "Bytes to write:" after each step
        const InputStep ascii{InputStep::Ascii};
        // Hides the function hex() within this function, so the rows below can name the step but
        // cannot build byte arrays with it.
        const InputStep hex{InputStep::Hex};
        const InputStep click{InputStep::LeftClick};
        const InputStep rightClick{InputStep::RightClick};
        const InputStep middleClick{InputStep::MiddleClick};
        const auto text = [](const char* typed) {
            return InputStep{InputStep::Text, QString::fromLatin1(typed)};
        };
        QTest::newRow("ascii counts characters")
            << QList<InputStep>{text("A"), text("AB"), text("")}
            << QStringList{QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("0")};
        // A alone is no full pair and leaves the 0, AB gives 1, ABC keeps that 1, and ABCD gives
        // 2.
        QTest::newRow("hex counts pairs, an odd length keeps the count")
            << QList<InputStep>{hex, text("A"), text("AB"), text("ABC"), text("ABCD")}
            << QStringList{QStringLiteral("0"), QStringLiteral("0"), QStringLiteral("1"),
                           QStringLiteral("1"), QStringLiteral("2")};
        // 0A0B is four characters or two pairs. Choosing a mode leaves the number alone until the
        // next click into the input counts again, so the number goes 4, 4, 2, 2, 4.
        QTest::newRow("mode switch waits for a click or a change")
            << QList<InputStep>{text("0A0B"), hex, click, ascii, click}
            << QStringList{QStringLiteral("4"), QStringLiteral("4"), QStringLiteral("2"),
                           QStringLiteral("2"), QStringLiteral("4")};
        // Without blanks these hold 6, 5, 7, 2 and 0 digits. The odd 5 and 7 keep the 3 from
        // before, and "4 8" counts as one pair although a write would refuse it: counting does not
        // check the input.
        QTest::newRow("hex counts digits, not the blanks between pairs")
            << QList<InputStep>{hex,
                                text("48 65 6C"),
                                text("48 65 6"),
                                text(" 48\t65 6C 7 "),
                                text("4 8"),
                                text("   ")}
            << QStringList{QStringLiteral("0"), QStringLiteral("3"), QStringLiteral("3"),
                           QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("0")};
        QTest::newRow("ascii counts blanks as characters")
            << QList<InputStep>{text("48 65 6C"), text(" ")}
            << QStringList{QStringLiteral("8"), QStringLiteral("1")};
        // The right and middle button leave the 4 from ASCII mode in place, and only the left
        // click brings the 2 for hex.
        QTest::newRow("only a left click is a click")
            << QList<InputStep>{text("0A0B"), hex, rightClick, middleClick, click}
            << QStringList{QStringLiteral("4"), QStringLiteral("4"), QStringLiteral("4"),
                           QStringLiteral("4"), QStringLiteral("2")};
    }
    void bytesToWriteFollowsTheInput()
    {
        QFETCH(QList<InputStep>, steps);
        QFETCH(QStringList, counts);
        // No connection is made, because the count depends on nothing but the window's own
        // controls.
        f = std::make_unique<PelorinFixture>();
        QLineEdit* input = f->edit("edit_input");
        for (int i = 0; i < steps.size(); ++i) {
            switch (const InputStep& step = steps[i]; step.kind) {
            case InputStep::Ascii:
            case InputStep::Hex:
                setMode(step.kind == InputStep::Hex);
                break;
            case InputStep::LeftClick:
                QTest::mouseClick(input, Qt::LeftButton);
                break;
            case InputStep::RightClick:
                QTest::mouseClick(input, Qt::RightButton);
                break;
            case InputStep::MiddleClick:
                QTest::mouseClick(input, Qt::MiddleButton);
                break;
            case InputStep::Text:
                input->setText(step.text);
                break;
            }
            // Compared after each step and without waiting, so a count that is wrong in between
            // cannot be hidden by a later step that puts it right.
            QCOMPARE(f->edit("bytes_write")->text(), counts[i]);
        }
    }

    // Hex input as the hex output shows it: blanks between pairs are skipped; a blank inside a
    // pair, or a pair that is not hex, is refused, named as typed with its position in the text.
    void hexInputWithBlanks_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("count"); // "Bytes to write:" once the input is typed
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("error"); // empty: the write goes out
        // The longer message is for pairs with a blank inside. Pairs that have other characters in
        // them end with a full stop after "hex number".
        const QString inside = QStringLiteral("; blanks may stand between pairs of hex digits, not "
                                              "inside one.");
        QTest::newRow("pairs as the hex output shows them")
            << QStringLiteral("48 65 6C") << QStringLiteral("3") << hex("48 65 6C") << QString();
        QTest::newRow("no blanks")
            << QStringLiteral("48656c") << QStringLiteral("3") << hex("48 65 6C") << QString();
        QTest::newRow("blanks and tabs before, between and after")
            << QStringLiteral("  48\t65   6C ") << QStringLiteral("3") << hex("48 65 6C")
            << QString();
        // Five digits set in one go leave the count at 0, yet all three bytes reach the data area.
        // They show up among the 12 trailing bytes, with the lone C as 0C.
        QTest::newRow("odd last digit after a blank stands alone")
            << QStringLiteral("0A 1B C") << QStringLiteral("0") << hex("0A 1B 0C") << QString();
        // Nothing but blanks is the same as empty input: the count is 0, no error is raised, and a
        // record of 32 bytes goes out.
        QTest::newRow("blanks only")
            << QStringLiteral("   ") << QStringLiteral("0") << QByteArray() << QString();
        QTest::newRow("blank inside a pair")
            << QStringLiteral("4 8") << QStringLiteral("1") << QByteArray()
            << QStringLiteral("Input ASCII or hex: '4 8' at position 1 is not a hex number") +
                   inside;
        // Pairs are taken from left to right, two characters at a time once leading blanks are
        // skipped. After 48 comes the 6 at position 4, counted from 1, with the blank behind it;
        // the error shows three characters, up to the next digit.
        QTest::newRow("single digit between pairs")
            << QStringLiteral("48 6 6C") << QStringLiteral("0") << QByteArray()
            << QStringLiteral("Input ASCII or hex: '6 6' at position 4 is not a hex number") +
                   inside;
        QTest::newRow("pair not hex, after a blank")
            << QStringLiteral("48 zz") << QStringLiteral("2") << QByteArray()
            << QStringLiteral("Input ASCII or hex: 'zz' at position 4 is not a hex number.");
        // Positions count the blanks too: 48, two blanks, 65 and a blank take seven places, so Z
        // is at 8.
        QTest::newRow("odd last character not hex, after blanks")
            << QStringLiteral("48  65 Z") << QStringLiteral("0") << QByteArray()
            << QStringLiteral("Input ASCII or hex: 'Z' at position 8 is not a hex number.");
        // %1 is what QString::arg() replaces, so a message put together in the wrong order would
        // swallow this input. It has to come out as it was typed.
        QTest::newRow("pair that reads like a placeholder")
            << QStringLiteral("%1") << QStringLiteral("1") << QByteArray()
            << QStringLiteral("Input ASCII or hex: '%1' at position 1 is not a hex number.");
    }
    void hexInputWithBlanks()
    {
        QFETCH(QString, input);
        QFETCH(QString, count);
        QFETCH(QByteArray, data);
        QFETCH(QString, error);
        connectWithTag();
        setMode(true);
        f->edit("edit_input")->setText(input);
        // The count is checked for refused inputs as well: it is worked out while typing, before
        // the write looks at the digits.
        QCOMPARE(f->edit("bytes_write")->text(), count);
        f->button("Button3")->click();
        if (error.isEmpty()) {
            QVERIFY(f->boxes.isEmpty());
            const QByteArray message = request(1);
            // 20 bytes before the data and 12 after it give the 32. The size follows the count and
            // not the number of bytes typed, which differ in the row with the odd last digit.
            QCOMPARE(message.size(), 32 + count.toInt());
            QCOMPARE(message.mid(20, data.size()), data);
            return;
        }
        // The box is there as soon as the click returns, since the input is checked before
        // anything is sent.
        QCOMPARE(f->boxes.texts(), QStringList{error});
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        // Nothing went out: the next write is the first thing the reader gets.
        setMode(false);
        // In ASCII mode a single k makes a data part of 1 + 12 bytes. The zeros behind it also
        // show that the good pairs ahead of the bad one, such as 48, were not left in the data
        // area.
        f->edit("edit_input")->setText(QStringLiteral("k"));
        f->button("Button3")->click();
        QCOMPARE(request(1).mid(20), QByteArray("k") + QByteArray(12, '\0'));
    }

    void readDisplay_data()
    {
        QTest::addColumn<QByteArray>("flash");
        // Typed after the request went out with the default of 112. The display goes by this
        // number, not by the one that was sent.
        QTest::addColumn<QString>("countAtAnswer");
        QTest::addColumn<int>("answerBytes"); // 0: the whole answer
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("hexLine");
        // The hex line shows all four bytes, while the text leaves out the 00 and closes up to
        // HIJ. Each hex byte is followed by a blank, the last one too.
        QTest::newRow("zero bytes are skipped in the text")
            << hex("48 49 00 4A") << QStringLiteral("4") << 0 << QStringLiteral("HIJ")
            << QStringLiteral("48 49 00 4A ");
        QTest::newRow("n = 0 gives empty lines")
            << hex("48 49") << QStringLiteral("0") << 0 << QString() << QString();
        // Ten bytes are in the flash, but only the first eight are shown.
        QTest::newRow("count changed after sending")
            << QByteArray("ABCDEFGHIJ") << QStringLiteral("8") << 0 << QStringLiteral("ABCDEFGH")
            << QStringLiteral("41 42 43 44 45 46 47 48 ");
        // 17 bytes come before the flash data in an answer, so 17 + 2 cuts it off after 48 49. The
        // other two of the four bytes asked for must show as 00, not as the 5A that the earlier
        // read left.
        QTest::newRow("short answer shows zeros, not an older answer")
            << hex("48 49 4A 4B") << QStringLiteral("4") << 17 + 2 << QStringLiteral("HI")
            << QStringLiteral("48 49 00 00 ");
        // 80 and E9 become the euro sign and an accented e, as in the Windows-1252 code page. The
        // line feed 0A is shown as its control picture and so does not break the line.
        QTest::newRow("code page and control codes")
            << hex("80 E9 0A 41") << QStringLiteral("4") << 0
            << QStringLiteral("\u20AC\u00E9\u240AA") << QStringLiteral("80 E9 0A 41 ");
    }
    void readDisplay()
    {
        QFETCH(QByteArray, flash);
        QFETCH(QString, countAtAnswer);
        QFETCH(int, answerBytes);
        QFETCH(QString, text);
        QFETCH(QString, hexLine);
        connectWithTag();
        // An earlier, full answer leaves its bytes in the record.
        f->reader->setFlash(tag, QByteArray(112, 'Z'));
        f->button("Button2")->click();
        QTRY_COMPARE(f->status(), QStringLiteral("read OK!"));

        f->reader->setFlash(tag, flash);
        if (answerBytes > 0) {
            sim::Faults faults;
            faults.flashAnswerBytes = answerBytes;
            f->reader->setFaults(faults);
        }
        f->button("Button2")->click();
        // The click empties the output at once, without waiting for the answer, so old text is not
        // on show while a read is under way.
        QVERIFY(box("asciiout")->toPlainText().isEmpty());
        // The event loop has not run since the click, so the answer cannot have been handled yet
        // and the new count is in place in time.
        f->edit("bytes_read")->setText(countAtAnswer); // read again when the answer arrives
        QTRY_COMPARE(f->status(), QStringLiteral("read OK!"));
        QCOMPARE(box("asciiout")->toPlainText(), text);
        QCOMPARE(box("hexout")->toPlainText(), hexLine);
        // One block means one line: neither a control code in the data nor the output itself
        // starts a second.
        QCOMPARE(box("asciiout")->document()->blockCount(), 1);
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
    }

    void writeResultTexts_data()
    {
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("text");
        // 0, 1, 3 and 4 have texts of their own. 2 lies among them but gets the same text as 5 and
        // 255, so the codes cannot be handled as one unbroken range.
        QTest::newRow("0") << 0 << QStringLiteral("Write process OK!");
        QTest::newRow("1") << 1 << QStringLiteral("No answer!");
        QTest::newRow("2") << 2 << QStringLiteral("unknown error!");
        QTest::newRow("3") << 3 << QStringLiteral("Write error!");
        QTest::newRow("4") << 4 << QStringLiteral("TAG busy!");
        QTest::newRow("5") << 5 << QStringLiteral("unknown error!");
        QTest::newRow("255") << 255 << QStringLiteral("unknown error!");
    }
    void writeResultTexts()
    {
        QFETCH(int, result);
        QFETCH(QString, text);
        connectWithTag();
        sim::Faults faults;
        faults.writeResult = quint8(result);
        f->reader->setFaults(faults);
        f->edit("edit_input")->setText(QStringLiteral("x"));
        f->button("Button3")->click();
        // Whatever the code, the answer ends the operation; a failed write must not leave it
        // pending, or the next record would be taken for its answer.
        QTRY_COMPARE(f->status(), text);
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
    }

    // A read answer's result code is not looked at: whatever it is, the read shows what the
    // answer holds, and never a write's text.
    void readResultCodeLeavesTheRead_data()
    {
        QTest::addColumn<int>("result");
        QTest::newRow("1, the tag is not in the field") << 1;
        QTest::newRow("3, past the tag's flash") << 3;
        QTest::newRow("4") << 4;
        QTest::newRow("255") << 255;
    }
    void readResultCodeLeavesTheRead()
    {
        QFETCH(int, result);
        connectWithTag();
        // With a result other than 0 the simulated reader's answer holds zeros instead of these
        // letters, which is why the output below is expected to be 00 00 and not 41 42.
        f->reader->setFlash(tag, QByteArray("AB"));
        f->edit("bytes_read")->setText(QStringLiteral("2"));
        sim::Faults faults;
        faults.readResult = quint8(result);
        f->reader->setFaults(faults);
        f->button("Button2")->click();
        // The wait is on the operation and not on the status, so a wrong status text shows up as a
        // failed compare and not as a wait that runs out.
        QTRY_COMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        QCOMPARE(f->status(), QStringLiteral("read OK!"));
        QCOMPARE(box("hexout")->toPlainText(), QStringLiteral("00 00 "));
        QCOMPARE(f->boxes.size(), 0);
    }

    void refusalOrErrorAnsweringARequestIsNoSuccess_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<quint32>("init");
        QTest::addColumn<QString>("message");
        QTest::newRow("read, refused password")
            << QStringLiteral("Button2") << PASS_MARK << QStringLiteral("Password wrong!");
        QTest::newRow("read, reader error")
            << QStringLiteral("Button2") << 1u << QStringLiteral("Dravion reports error!");
        QTest::newRow("write, refused password")
            << QStringLiteral("Button3") << PASS_MARK << QStringLiteral("Password wrong!");
        // 0x0300 is also the number of the live event command, but here it stands in the first
        // field of the record. Any value there other than 0 and the refusal mark is a reader
        // error.
        QTest::newRow("write, reader error")
            << QStringLiteral("Button3") << 0x0300u << QStringLiteral("Dravion reports error!");
    }
    void refusalOrErrorAnsweringARequestIsNoSuccess()
    {
        QFETCH(QString, button);
        QFETCH(quint32, init);
        QFETCH(QString, message);
        connectWithTag();
        // The flash holds readable data, so it would appear in the output boxes if the content of
        // such a record were displayed in spite of its first field.
        f->reader->setFlash(tag, QByteArray("secret data"));
        sim::Faults faults;
        faults.recordInit = init;
        f->reader->setFaults(faults);
        f->button(qPrintable(button))->click();
        QTRY_COMPARE(f->boxes.texts(), QStringList{message});
        // As with a refusal that comes unasked, the connection is already ended when the box
        // appears, and the waiting read or write ends with it.
        QCOMPARE(f->boxes[0].statusWhenShown, QStringLiteral("disconnected"));
        QCOMPARE(f->status(), QStringLiteral("disconnected"));
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        QVERIFY(box("asciiout")->toPlainText().isEmpty());
        QVERIFY(box("hexout")->toPlainText().isEmpty());
    }

    void disconnectEndsThePendingOperation()
    {
        connectWithTag();
        sim::Faults faults;
        // With the answer held back the read stays open, so the close by the reader is what ends
        // it.
        faults.flashAnswerBytes = 0; // the reader never answers
        f->reader->setFaults(faults);
        f->button("Button2")->click();
        QCOMPARE(f->status(), QStringLiteral("reading ..."));
        f->reader->closeClients();
        QTRY_COMPARE(f->status(), QStringLiteral("disconnected"));
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);

        // Default faults let the reader answer as usual again. The old list is emptied by
        // connecting, so the tag that enters next is the only entry.
        f->reader->setFaults({});
        STEP(f->connectToReader());
        f->reader->enterTag(0x99);
        QTRY_COMPARE(f->tags(), QStringList{tagText(0x99)});
        // Had the read survived the disconnect, an incoming record could have been taken as its
        // answer and put something into this box.
        QVERIFY(box("hexout")->toPlainText().isEmpty());
    }

    void notConnectedSendsNothingAndSaysSo_data()
    {
        QTest::addColumn<QString>("button");
        QTest::newRow("Readflash ->") << QStringLiteral("Button2");
        QTest::newRow("WRITE!") << QStringLiteral("Button3");
    }
    void notConnectedSendsNothingAndSaysSo()
    {
        QFETCH(QString, button);
        connectWithTag();
        f->reader->closeClients();
        QTRY_COMPARE(f->status(), QStringLiteral("disconnected"));
        // Selecting the entry rules out the warning for a missing selection, so the lost
        // connection is the one reason left to send nothing.
        f->selectTag(0); // the list outlives a close by the reader
        f->button(qPrintable(button))->click();
        // The status changes within the click and no box is shown; the attempt is turned down
        // before an operation begins.
        QCOMPARE(f->status(), QStringLiteral("NOT CONNECTED!"));
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        QVERIFY(f->boxes.isEmpty());
    }

    void noTagSelectedSaysSo_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("warning");
        QTest::newRow("Readflash ->")
            << QStringLiteral("Button2") << QStringLiteral("SELECT TAG TO READ!");
        QTest::newRow("WRITE!") << QStringLiteral("Button3")
                                << QStringLiteral("SELECT TAG TO WRITE TO!");
    }
    void noTagSelectedSaysSo()
    {
        QFETCH(QString, button);
        QFETCH(QString, warning);
        connectWithTag();
        // The tag stays listed and the connection stands, so only the selection is missing.
        f->taglist()->clearSelection();
        f->button(qPrintable(button))->click();
        QCOMPARE(f->status(), warning);
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
    }

    void unusableInputChangesNothing_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("hexMode");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("count");
        // A part of the message is enough: the text as typed, the allowed range or the character
        // that cannot be sent.
        QTest::addColumn<QString>("named"); // what the error box must name
        const QString read = QStringLiteral("Button2");
        const QString write = QStringLiteral("Button3");
        QTest::newRow("read count not a number")
            << read << false << QString() << QStringLiteral("abc") << QStringLiteral("'abc'");
        // 112 is the largest count that is accepted, so 113 is the first one too many; negative
        // numbers get the same message with the range.
        QTest::newRow("read count past 112")
            << read << false << QString() << QStringLiteral("113") << QStringLiteral("0 to 112");
        QTest::newRow("read count negative")
            << read << false << QString() << QStringLiteral("-1") << QStringLiteral("0 to 112");
        QTest::newRow("hex pair not hex")
            << write << true << QStringLiteral("0Azz") << QString() << QStringLiteral("'zz'");
        // 0A is a good pair. The 1 is then followed by a blank, so the error names everything up
        // to the next digit, '1 B'.
        QTest::newRow("hex pair split by a blank")
            << write << true << QStringLiteral("0A 1 B") << QString() << QStringLiteral("'1 B'");
        QTest::newRow("odd last character not hex")
            << write << true << QStringLiteral("ABZ") << QString() << QStringLiteral("'Z'");
        QTest::newRow("write count not a number")
            << write << false << QStringLiteral("AB") << QStringLiteral("two")
            << QStringLiteral("'two'");
        QTest::newRow("write count past 112")
            << write << false << QStringLiteral("AB") << QStringLiteral("113")
            << QStringLiteral("0 to 112");
        QTest::newRow("write count negative") << write << false << QStringLiteral("AB")
                                              << QStringLiteral("-3") << QStringLiteral("0 to 112");
        // The count of 1 is valid in itself. It is the 113 characters that do not fit into the
        // data area, so the length of the input is checked apart from the count.
        QTest::newRow("input of more than 112 bytes")
            << write << false << QString(113, u'q') << QStringLiteral("1") << QStringLiteral("112");
        // The letter a can be sent, the one after it has no place in the code page. The write has
        // to be refused as a whole and not sent with a replacement character.
        QTest::newRow("character outside the code page")
            << write << false << QStringLiteral("a\u0101") << QString() << QStringLiteral("\u0101");
    }
    void unusableInputChangesNothing()
    {
        QFETCH(QString, button);
        QFETCH(bool, hexMode);
        QFETCH(QString, input);
        QFETCH(QString, count);
        QFETCH(QString, named);
        connectWithTag();
        // A good read first puts "old" into the output and "read OK!" into the status, so there is
        // something on show that a refused click could wrongly clear.
        f->reader->setFlash(tag, QByteArray("old"));
        f->edit("bytes_read")->setText(QStringLiteral("3"));
        f->button("Button2")->click();
        QTRY_COMPARE(f->status(), QStringLiteral("read OK!"));

        setMode(hexMode);
        f->edit("edit_input")->setText(input);
        // Typed last, because setting the input works out the count for writing again. Which of
        // the two count fields it goes to depends on the button under test.
        if (!count.isEmpty())
            f->edit(button == u"Button2" ? "bytes_read" : "bytes_write")->setText(count);
        f->button(qPrintable(button))->click();

        QCOMPARE(f->boxes.size(), 1);
        QCOMPARE(f->boxes[0].kind, gui::BoxKind::Error);
        QCOMPARE(f->boxes[0].caption, QStringLiteral("pelorin"));
        QVERIFY2(f->boxes[0].text.contains(named), qPrintable(f->boxes[0].text));
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        // Status and output are those of the first read: the input is checked before the window is
        // changed, so a refusal leaves no trace but the box.
        QCOMPARE(f->status(), QStringLiteral("read OK!"));
        QCOMPARE(box("asciiout")->toPlainText(), QStringLiteral("old"));
        QCOMPARE(f->received().size(), 1); // only the first read went out

        // A later write shows that nothing of the refused input reached the data area.
        setMode(false);
        f->edit("edit_input")->setText(QStringLiteral("k"));
        f->button("Button3")->click();
        // This being the second request confirms that the refused click sent none, even one that
        // would have arrived late. The 12 zeros show that no part of the bad input was stored.
        QCOMPARE(request(2).mid(20), QByteArray("k") + QByteArray(12, '\0'));
    }

    void countUnusableWhenTheAnswerArrives()
    {
        connectWithTag();
        f->button("Button2")->click();
        // 200 is set between the request and its answer. The request was sent with a good count,
        // so the error can only come up when the answer is about to be shown.
        f->edit("bytes_read")->setText(QStringLiteral("200"));
        QTRY_COMPARE(f->boxes.size(), 1);
        QVERIFY2(f->boxes[0].text.contains(QStringLiteral("0 to 112")),
                 qPrintable(f->boxes[0].text));
        // The answer did arrive, so the read counts as done and is no longer pending, although
        // nothing can be displayed with that count.
        QCOMPARE(f->status(), QStringLiteral("read OK!"));
        QVERIFY(box("hexout")->toPlainText().isEmpty());
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);

        // The next live event is a live event again.
        f->reader->enterTag(0x42);
        QTRY_COMPARE(f->tags().size(), 2);
    }

    void readWriteRoundTrip()
    {
        connectWithTag();
        setMode(true);
        f->edit("edit_input")->setText(QStringLiteral("48454C4C4F"));
        f->button("Button3")->click();
        QTRY_COMPARE(f->status(), QStringLiteral("Write process OK!"));
        // One byte more than was written. The sixth is 00 in the hex output and missing from the
        // text, so it also shows that the 12 trailing bytes of the write left nothing visible
        // there.
        f->edit("bytes_read")->setText(QStringLiteral("6"));
        f->button("Button2")->click();
        QTRY_COMPARE(f->status(), QStringLiteral("read OK!"));
        QCOMPARE(box("asciiout")->toPlainText(), QStringLiteral("HELLO"));
        QCOMPARE(box("hexout")->toPlainText(), QStringLiteral("48 45 4C 4C 4F 00 "));
    }

    // Live traffic goes on while an answer is awaited: a live event that comes first is listed,
    // and the answer after it is still shown as the answer.
    void liveEventBeforeTheAnswerIsListed_data()
    {
        QTest::addColumn<QString>("button");
        // Merged delivery puts two records into one chunk, so the window has to split them and
        // decide for each one whether it is the answer.
        QTest::addColumn<bool>("oneWrite"); // the event and the answer sent as one write
        QTest::newRow("read, own writes") << QStringLiteral("Button2") << false;
        QTest::newRow("read, one write") << QStringLiteral("Button2") << true;
        QTest::newRow("write, own writes") << QStringLiteral("Button3") << false;
        QTest::newRow("write, one write") << QStringLiteral("Button3") << true;
    }
    void liveEventBeforeTheAnswerIsListed()
    {
        QFETCH(QString, button);
        QFETCH(bool, oneWrite);
        constexpr quint64 entering = 0x1122334455667788;
        connectWithTag();
        f->reader->setFlash(tag, QByteArray("flash"));
        f->edit("bytes_read")->setText(QStringLiteral("5"));
        f->edit("edit_input")->setText(QStringLiteral("new"));
        sim::Faults faults;
        // The simulated reader sends this tag's enter event after it has the request but before it
        // answers, which is the order in which the two could be confused.
        faults.enterBeforeFlashAnswer = entering;
        faults.delivery = oneWrite ? sim::Delivery::Merged : sim::Delivery::Whole;
        f->reader->setFaults(faults);
        f->button(qPrintable(button))->click();

        const bool read = button == u"Button2";
        // Waiting for the status "TAG found!" would stop at the event. The end of the operation
        // comes only with the answer, which then sets the final status.
        QTRY_COMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        QCOMPARE(f->status(),
                 read ? QStringLiteral("read OK!") : QStringLiteral("Write process OK!"));
        // The new tag is appended behind the selected one, and the answer that follows adds no
        // entry.
        QCOMPARE(f->tags(), (QStringList{tagText(tag), tagText(entering)}));
        QCOMPARE(box("asciiout")->toPlainText(), read ? QStringLiteral("flash") : QString());
        QCOMPARE(box("hexout")->toPlainText(),
                 read ? QStringLiteral("66 6C 61 73 68 ") : QString());
        QVERIFY(f->boxes.isEmpty());
        // The answer was taken once: the next live event is listed, and nothing is pending.
        f->reader->enterTag(0x42);
        // Had the answer been handled twice, or the operation stayed open, this event would be
        // used up as an answer and the third entry would not appear.
        QTRY_COMPARE(f->tags().size(), 3);
        QCOMPARE(f->status(), QStringLiteral("TAG found!"));
    }

    // While a read is pending only a complete live event is taken as an event; every other
    // record is the answer.
    void whatIsTakenAsTheAnswer_data()
    {
        QTest::addColumn<QByteArray>("record");
        // True if the record ends the read; false if the read goes on waiting after it.
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QStringList>("tags"); // the list once the record is handled
        const QString listed = tagText(tag);
        QTest::newRow("live enter event") << TagEventRecord::make(CMD_TAG_EVENT, 1, 0x77).bytes()
                                          << false << QStringList{listed, tagText(0x77)};
        QTest::newRow("live leave event")
            << TagEventRecord::make(CMD_TAG_EVENT, 0, tag).bytes() << false << QStringList{};
        // An action other than 0 and 1 changes nothing in the list, but the record is still a live
        // event and must not end the read.
        QTest::newRow("live event of another action")
            << TagEventRecord::make(CMD_TAG_EVENT, 7, 0x77).bytes() << false << QStringList{listed};
        // Built just like a live event but with the command for buffered data, so the command
        // alone makes it the answer.
        QTest::newRow("buffered event")
            << TagEventRecord::make(CMD_GET_BUFFER, 1, 0x77).bytes() << true << QStringList{listed};
        // The length field says 0x11 = 17: a head of 8, the tag's 8 bytes and one more. The
        // command is that of a live event, but the size does not fit one.
        QTest::newRow("0x0300 shorter than an event")
            << hex("00000000 0003 1100 0807060504030201 00") << true << QStringList{listed};
        // 0x1A = 26 bytes, too many for an event. The extra bytes must keep tag 0x77 from being
        // listed.
        QTest::newRow("0x0300 longer than an event")
            << hex("00000000 0003 1A00 01 7700000000000000 00000000000000 00 00") << true
            << QStringList{listed};
        // Eight bytes are a complete record of their own, so this too ends the read, with no data
        // to show.
        QTest::newRow("head alone") << hex("00000000 0003 0800") << true << QStringList{listed};
    }
    void whatIsTakenAsTheAnswer()
    {
        QFETCH(QByteArray, record);
        QFETCH(bool, answer);
        QFETCH(QStringList, tags);
        connectWithTag();
        sim::Faults faults;
        faults.flashAnswerBytes = 0; // the reader's own answer never comes
        f->reader->setFaults(faults);
        f->button("Button2")->click();
        QCOMPARE(f->status(), QStringLiteral("reading ..."));
        // Sent as raw bytes, so it is the only record that can follow the request and the length
        // fields arrive just as written in the table.
        f->reader->sendRaw(record);
        if (answer) {
            QTRY_COMPARE(f->status(), QStringLiteral("read OK!"));
            QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        } else {
            QTRY_COMPARE(f->status(), QStringLiteral("TAG found!"));
            // The read is still open after the event, so the real answer could follow at any later
            // time.
            QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::ReadFlash);
        }
        QCOMPARE(f->tags(), tags);
        QVERIFY(f->boxes.isEmpty());
    }

    // After a read the output boxes' tooltips (and descriptions) name the tag and the count read;
    // they stay with the output when the tag leaves the field.
    void outputNamesWhereItCameFrom_data()
    {
        QTest::addColumn<QString>("count");
        QTest::addColumn<QString>("source");
        // The columns are of type QString; QtTest converts plain literals to it when they are
        // streamed into a row.
        QTest::newRow("full block") << "112"
                                    << "112 bytes read from tag 0102030405060708";
        QTest::newRow("one byte") << "1"
                                  << "1 byte read from tag 0102030405060708";
        QTest::newRow("no byte") << "0"
                                 << "0 bytes read from tag 0102030405060708";
    }
    void outputNamesWhereItCameFrom()
    {
        QFETCH(QString, count);
        QFETCH(QString, source);
        connectWithTag();
        f->reader->setFlash(tag, QByteArray("Hello"));
        f->edit("bytes_read")->setText(count);
        // Four texts, a tooltip and a description for each of the two boxes, so one compare
        // against four copies covers them all.
        const auto told = [this] {
            QStringList texts;
            for (const char* name : {"hexout", "asciiout"})
                texts << box(name)->toolTip() << box(name)->accessibleDescription();
            return texts;
        };
        // Before the first read there is no source to name, and the texts must be empty and not
        // name a tag with 0 bytes.
        QCOMPARE(told(), QStringList(4, QString()));
        f->button("Button2")->click();
        QTRY_COMPARE(f->status(), QStringLiteral("read OK!"));
        QCOMPARE(told(), QStringList(4, source));
        // Kept to compare with after the tag has left, since what is shown differs with the count
        // of each row.
        const QString hexShown = box("hexout")->toPlainText();

        f->reader->leaveTag(tag);
        QTRY_VERIFY(f->tags().isEmpty());
        QCOMPARE(told(), QStringList(4, source));
        QCOMPARE(box("hexout")->toPlainText(), hexShown);

        // A new read empties the boxes, and what they said with them.
        f->reader->enterTag(tag);
        // Entering again does not bring back the selection, so the entry has to be selected before
        // the next read.
        QTRY_COMPARE(f->tags().size(), 1);
        f->selectTag(0);
        // The lambda is called on the spot and builds the faults with a single field changed,
        // without a variable in the test.
        f->reader->setFaults([] {
            sim::Faults faults;
            faults.flashAnswerBytes = 0; // no answer comes
            return faults;
        }());
        f->button("Button2")->click();
        QCOMPARE(f->status(), QStringLiteral("reading ..."));
        // With no answer to come, the empty texts can only be the work of the click that started
        // the read.
        QCOMPARE(told(), QStringList(4, QString()));
    }

    void readerEventsWhileABoxIsOpenAreHandledAtOnce_data()
    {
        QTest::addColumn<bool>("fromReadHandler"); // else the box comes from a click
        QTest::addColumn<bool>("readerCloses");    // else tags enter and leave
        QTest::newRow("read handler's box, tag events") << true << false;
        QTest::newRow("read handler's box, reader closes") << true << true;
        QTest::newRow("click's box, tag events") << false << false;
        QTest::newRow("click's box, reader closes") << false << true;
    }
    void readerEventsWhileABoxIsOpenAreHandledAtOnce()
    {
        QFETCH(bool, fromReadHandler);
        QFETCH(bool, readerCloses);
        connectWithTag();
        NestedBoxes nested;
        // The tag with this first value enters and leaves while the box is open, the other one
        // enters and stays.
        constexpr quint64 leaving = 0xA1, staying = 0xB2;
        // Listed as [tag, staying] only if each event is handled once and in order.
        const QStringList listed{tagText(tag), tagText(staying)};
        // Runs while the box is open. After these three events the list goes from [tag] to [tag,
        // A1], [tag, A1, B2] and [tag, B2]; an event handled twice or out of order would end in
        // another list.
        nested.whenOpen = [&](const QString&) {
            if (readerCloses) {
                f->reader->closeClients();
            } else {
                f->reader->enterTag(leaving);
                f->reader->enterTag(staying);
                f->reader->leaveTag(leaving);
            }
        };
        // The box is to be closed once the window shows the result of what the reader sent. If the
        // events were held back until the box is gone, this could not come true while it is open.
        nested.closeWhen = [&] {
            return readerCloses ? f->button("Button1")->text() == u"Connect" &&
                                      f->status() == u"disconnected"
                                : f->tags() == listed;
        };

        if (fromReadHandler) {
            // The count is still good when the request goes out and is made unusable before the
            // answer, so the box is opened from within the handling of received data. That is the
            // harder case, as more data arrives while the handler has not yet returned.
            f->button("Button2")->click();
            // The answer finds the count unusable: the read handler shows the error box.
            f->edit("bytes_read")->setText(QStringLiteral("200"));
            QTRY_COMPARE(nested.boxes.size(), 1);
        } else {
            // Here the count is bad before the click, so nothing is sent and the box is opened by
            // the click itself, with no read handler running.
            f->edit("bytes_read")->setText(QStringLiteral("abc"));
            f->button("Button2")->click();
        }

        // The reader's events must not lead to a second box on top of the first.
        QCOMPARE(nested.boxes.size(), 1);
        QCOMPARE(nested.boxes[0].kind, gui::BoxKind::Error);
        // Tells a box that closed because the condition came true from one that was closed in
        // another way, which would mean the events were not handled in time.
        QVERIFY2(nested.boxes[0].closedByCondition,
                 "what the reader sent while the box was open waited until it was closed");
        // In the rows with an answer, the read must be over before the box opens, otherwise the
        // tag events sent meanwhile could be mistaken for answers.
        QCOMPARE(f->window->pendingOperation(), pelorin::TForm1::Operation::None);
        if (readerCloses) {
            QCOMPARE(f->status(), QStringLiteral("disconnected"));
        } else {
            QCOMPARE(f->tags(), listed);
            // Nothing is handled a second time once the box is closed.
            STEP(f->sync());
            // The list is compared once more after the sync, as a record left in the buffer would
            // be handled only now and would add B2 a second time.
            QCOMPARE(f->tags(), listed);
            QCOMPARE(f->status(), QStringLiteral("TAG found!"));
        }
    }
};

// Each test program has a main() of its own from this macro, so the two test classes run as
// separate programs.
QTEST_MAIN(TestPelorinFlash)
#include "tst_pelorin_flash.moc"
