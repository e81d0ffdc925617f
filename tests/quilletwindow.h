/*
 * A test class inherits these helpers to read the event tool window's lists and field boxes as
 * plain strings. It has to create `window` first, since each helper looks its control up there
 * anew.
 */
#pragma once

// The real event tool window in a test, and its controls read by name.
#include "quillet/quillet_u1.h"

#include <QAbstractItemModel>
#include <QAbstractItemView>
#include <QLineEdit>
#include <QStringList>

#include <memory>

// The seven field boxes, in the order of a record's fields.
inline const char* const fieldBoxNames[] = {"edit_init",     "edit_cmd",    "edit_length",
                                            "edit_action",   "edit_tag_id", "edit_timestamp",
                                            "edit_filterset"};

class QuilletWindowAccess
{
protected:
    std::unique_ptr<quillet::TForm1> window;

    // Ends the program when no child has both this name and type T, so the result is never null.
    template <typename T> T* control(const char* name) const
    {
        T* found = window->findChild<T*>(QLatin1StringView(name));
        if (!found)
            qFatal("the window has no %s", name);
        return found;
    }
    QAbstractItemView* list(const QString& name) const
    {
        // The temporary behind qPrintable() lives until the call returns, long enough for the
        // lookup.
        return control<QAbstractItemView>(qPrintable(name));
    }

    QStringList lines(const QString& name) const
    {
        const QAbstractItemModel* model = list(name)->model();
        QStringList texts;
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, 0).data().toString();
        return texts;
    }

    int rowCount(const QString& name) const { return list(name)->model()->rowCount(); }

    // Entry 0 is the text of edit_init and entry 6 that of edit_filterset.
    QStringList fieldTexts() const
    {
        QStringList texts;
        for (const char* name : fieldBoxNames)
            texts << control<QLineEdit>(name)->text();
        return texts;
    }
};
