#pragma once

#include <QTest>

// Runs a helper that checks as it goes (QVERIFY, QCOMPARE, QTRY_... inside it return from the
// helper only), and ends the test where the helper failed.
#define STEP(call)                                                                                 \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)
