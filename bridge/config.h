#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>

namespace dravion::bridge {

// One reader the bridge follows: [readers] NAME = ADDRESS[:PORT], [passwords] NAME = FILE.
struct ReaderEntry
{
    QString name;
    QHostAddress address;
    quint16 port = 0;
    QByteArray password; // the login's code page bytes; empty: the reader has none
};

struct BridgeConfig
{
    // The broker as Paho names it (tcp://HOST:PORT or ssl://HOST:PORT) and as the file gave it.
    QString serverUri;
    QString url;
    QString clientId;
    QString user;
    QByteArray brokerPassword;
    QString caFile;
    QString prefix = QStringLiteral("dravion");
    QString spool = QStringLiteral("/var/lib/dravion-bridge");
    qint64 spoolLimit = qint64(1) << 30;
    QList<ReaderEntry> readers;
};

// A bad configuration: one line naming the key ("[broker] url: ...").
struct ConfigError
{
    QString text;
};

// Reads and checks the INI file: every key known, every value well formed, every password file
// readable, the spool folder made and writable. Raises ConfigError on the first fault.
BridgeConfig readConfig(const QString& file);

// "1GiB", "512 MiB", "64KiB", "100MB", "4096": a size in bytes; nothing when it is not one.
std::optional<qint64> parseSize(QStringView text);

} // namespace dravion::bridge
