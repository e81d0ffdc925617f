#pragma once

#include <QLibrary>

namespace dravion::support {

// True when the Windows build runs under Wine, whose sockets report some ends of a connection
// otherwise than Windows does: a reset by the other side as an orderly close, and, to Qt's
// sockets, a reset that comes just after a read not at all.
inline bool underWine()
{
#ifdef Q_OS_WIN
    static const bool wine = QLibrary::resolve(QStringLiteral("ntdll"), "wine_get_version");
    return wine;
#else
    return false;
#endif
}

// Why the tests that need the other side's reset seen skip under Wine.
inline constexpr const char* wineMissesResets =
    "Wine reports a reset connection as an orderly close (Windows: WSAECONNRESET), and Qt's "
    "sockets under Wine do not learn of a reset that comes just after a read";

} // namespace dravion::support
