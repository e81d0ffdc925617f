/*
 * Registers substitutes for three font families in Qt's application-wide table and selects the
 * "Windows" widget style.
 */
#include "gui/fonts.h"

#include <QApplication>
#include <QFont>
#include <QStringList>

namespace dravion::gui {

void useFontEquivalents()
{
    // The static's initialiser runs on the first call only, so repeated calls leave the table
    // alone.
    static const bool done = [] {
        // Order is preference: with Liberation Sans missing and Arimo installed, "System" resolves
        // to Arimo before Arial is considered.
        const QStringList sans = {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                                  QStringLiteral("Arial"), QStringLiteral("Helvetica"),
                                  QStringLiteral("DejaVu Sans")};
        const QStringList fixed = {QStringLiteral("Liberation Mono"), QStringLiteral("Cousine"),
                                   QStringLiteral("Courier New"),
                                   QStringLiteral("DejaVu Sans Mono")};
        QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"), sans);
        QFont::insertSubstitutions(QStringLiteral("System"), sans);
        QFont::insertSubstitutions(QStringLiteral("Courier"), fixed);
        return true;
    }();
    (void)done;
}

void useClassicLook()
{
    useFontEquivalents();
    QApplication::setStyle(QStringLiteral("Windows"));
}

} // namespace dravion::gui
