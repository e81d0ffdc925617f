#pragma once

#include <QByteArrayView>
#include <QString>

namespace dravion {

// The longest password the tools send and the simulated reader takes, in bytes of the code page:
// the reader's login has no length field, only its final 0.
inline constexpr qsizetype PASSWORD_LIMIT = 1024;

// The password given as UTF-8 (a password file's first line, an environment variable), checked
// so that it can be sent: valid UTF-8, no NUL, every character in the code page, at most
// PASSWORD_LIMIT bytes. Raises Failure with one line beginning with `source`; the line never holds
// the password's characters. An empty text gives an empty password.
QString checkedPassword(QByteArrayView utf8, const QString& source);

// The first line of the file `name`, without its line end, checked as above and not empty. At
// most PASSWORD_LIMIT bytes and a line end are read, within `timeoutMs` (a FIFO whose writer never
// comes); "-" reads standard input. Raises Failure as above, with `source` and the file's name.
QString readPasswordFile(const QString& name, int timeoutMs, const QString& source);

} // namespace dravion
