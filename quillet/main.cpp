/*
 * Shows one window and runs Qt's event loop until quit.
 */
#include "quillet/quillet_u1.h"

#include "gui/fonts.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    dravion::gui::useClassicLook();
    QApplication::setApplicationName(quillet::TForm1::programName);

    // Declared after app, so destroyed before it: widgets need a living QApplication.
    quillet::TForm1 Form1;
    Form1.show();
    return app.exec();
}
