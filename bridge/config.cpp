/*
 * Turns an INI file into a BridgeConfig, or throws a ConfigError at the first fault. readConfig()
 * checks the file and all its key names before any value, then hands the same config to one
 * function per group of sections, each filling its own fields. Reading has effects beyond the
 * result: the spool folder is made, a file is written there for a moment, and the password files
 * are read into memory. Optional keys that are absent leave the defaults of BridgeConfig in place.
 */
#include "bridge/config.h"

#include "protocol/codepage.h"
#include "protocol/failure.h"
#include "protocol/records.h"
#include "protocol/transport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QStringDecoder>
#include <QTemporaryFile>
#include <QUrl>

namespace dravion::bridge {

namespace {

// Being noreturn, it lets callers use a value right after its check, such as an optional they
// dereference. The three texts go in with one arg() call, so a "%2" inside a file name is not
// taken for a placeholder.
[[noreturn]] void fail(const QString& section, const QString& key, const QString& what)
{
    throw ConfigError{QStringLiteral("[%1] %2: %3").arg(section, key, what)};
}

// The first line of a secret's file. Its characters are never shown, in no message.
QByteArray readSecretFile(const QString& section, const QString& key, const QString& name)
{
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        fail(section, key, QStringLiteral("%1: %2").arg(name, file.errorString()));
    QByteArray line = file.readLine();
    // readLine() gives an empty result for an empty file and for a failed read alike; only the
    // error state tells them apart.
    if (file.error() != QFileDevice::NoError)
        fail(section, key, QStringLiteral("%1: %2").arg(name, file.errorString()));
    // Only the line end goes, both bytes of a "\r\n" included. Spaces stay, since they may belong
    // to the password.
    while (line.endsWith('\n') || line.endsWith('\r'))
        line.chop(1);
    return line;
}

QByteArray readerPassword(const QString& key, const QString& name)
{
    const QByteArray utf8 = readSecretFile(QStringLiteral("passwords"), key, name);
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The decoding happens in this conversion to QString, so hasError() means something only after
    // it.
    const QString password = decoder.decode(utf8);
    if (decoder.hasError())
        fail(QStringLiteral("passwords"), key,
             QStringLiteral("%1: the password is not valid UTF-8").arg(name));
    if (password.contains(QChar(0)))
        fail(QStringLiteral("passwords"), key,
             QStringLiteral("%1: the password holds a NUL character, which cannot be sent (the "
                            "login ends at the first 0 byte)")
                 .arg(name));
    // The codec's Failure is turned into a ConfigError, so that a bad password is reported like
    // any other fault, with its key.
    try {
        return encodeCodePage(password, QString());
    } catch (const Failure&) {
        fail(QStringLiteral("passwords"), key,
             QStringLiteral("%1: the password holds a character outside the Windows-1252 code "
                            "page, which cannot be sent")
                 .arg(name));
    }
}

// A name that stands as one level of a topic: not empty, none of MQTT's separator and wildcards.
bool isTopicLevel(const QString& name)
{
    return !name.isEmpty() && !name.contains(u'/') && !name.contains(u'+') &&
           !name.contains(u'#') && !name.contains(QChar(0));
}

// Gives typed access by section and key over QSettings, which names the key url of [broker] as
// "broker/url".
class Reader
{
public:
    explicit Reader(const QString& file) : settings_(file, QSettings::IniFormat) {}

    QSettings::Status status() const { return settings_.status(); }
    QStringList keys() const { return settings_.allKeys(); }

    // The text of a value; a value with an unquoted comma reads as a list in QSettings.
    QString text(const QString& section, const QString& key) const
    {
        // A missing key comes back as an empty text, the same as a key without a value; callers
        // that must tell them apart ask has().
        const QVariant value = settings_.value(section + u'/' + key);
        if (value.typeId() == QMetaType::QStringList)
            fail(section, key, QStringLiteral("the value holds a comma: put it in double quotes"));
        return value.toString().trimmed();
    }
    bool has(const QString& section, const QString& key) const
    {
        return settings_.contains(section + u'/' + key);
    }

private:
    QSettings settings_;
};

// The complete list for [broker] and [bridge]: a new key has to be added here, or readConfig()
// refuses it before its value is looked at. [readers] and [passwords] are matched by prefix
// instead, as their keys are names the user picks.
const QStringList knownKeys = {
    QStringLiteral("broker/url"),     QStringLiteral("broker/client-id"),
    QStringLiteral("broker/user"),    QStringLiteral("broker/password-file"),
    QStringLiteral("broker/ca-file"), QStringLiteral("bridge/prefix"),
    QStringLiteral("bridge/spool"),   QStringLiteral("bridge/spool-limit"),
};

void readBroker(const Reader& ini, BridgeConfig& config)
{
    const QString section = QStringLiteral("broker");
    if (!ini.has(section, QStringLiteral("url")))
        fail(section, QStringLiteral("url"), QStringLiteral("missing (mqtt://HOST:PORT)"));
    config.url = ini.text(section, QStringLiteral("url"));
    const QUrl url(config.url, QUrl::StrictMode);
    const QString scheme = url.scheme();
    // User and password inside the URL are refused; they have keys of their own. A lone "/" as
    // path is let through.
    if (!url.isValid() || (scheme != u"mqtt" && scheme != u"mqtts") || url.host().isEmpty() ||
        !url.userInfo().isEmpty() || (!url.path().isEmpty() && url.path() != u"/") ||
        url.hasQuery() || url.hasFragment())
        fail(section, QStringLiteral("url"),
             QStringLiteral("'%1' is not a broker URL (mqtt://HOST:PORT or mqtts://HOST:PORT)")
                 .arg(config.url));
    const int port = url.port(scheme == u"mqtt" ? 1883 : 8883);
    if (port <= 0)
        fail(section, QStringLiteral("url"),
             QStringLiteral("'%1' has no port from 1 to 65535").arg(config.url));
    QString host = url.host();
    // QUrl gives an IPv6 host without its brackets; they go back on, or its colons would run into
    // the one before the port.
    if (host.contains(u':'))
        host = u'[' + host + u']';
    config.serverUri =
        QStringLiteral("%1://%2:%3").arg(scheme == u"mqtt" ? u"tcp" : u"ssl", host).arg(port);

    config.clientId = ini.text(section, QStringLiteral("client-id"));
    // Tested before the form of the name, since an absent key has already been read as empty and
    // would be reported as a bad name.
    if (!ini.has(section, QStringLiteral("client-id")))
        fail(section, QStringLiteral("client-id"),
             QStringLiteral("missing (a name of this bridge, unique at the broker)"));
    // The length is counted in UTF-8 bytes, not characters, because MQTT strings carry a two-byte
    // length.
    if (!isTopicLevel(config.clientId) || config.clientId.toUtf8().size() > 65535)
        fail(section, QStringLiteral("client-id"),
             QStringLiteral("'%1' is not a name that can stand in a topic (not empty, no /, + "
                            "or #)")
                 .arg(config.clientId));

    config.user = ini.text(section, QStringLiteral("user"));
    if (ini.has(section, QStringLiteral("password-file"))) {
        if (config.user.isEmpty())
            fail(section, QStringLiteral("password-file"),
                 QStringLiteral("a password needs a user (user = NAME)"));
        config.brokerPassword = readSecretFile(section, QStringLiteral("password-file"),
                                               ini.text(section, QStringLiteral("password-file")));
    }
    if (ini.has(section, QStringLiteral("ca-file"))) {
        if (scheme != u"mqtts")
            fail(section, QStringLiteral("ca-file"),
                 QStringLiteral("a CA file is for an mqtts:// broker only"));
        config.caFile = ini.text(section, QStringLiteral("ca-file"));
        // Opened only to find an unreadable file now rather than at the first connection; the
        // config keeps just the path.
        QFile file(config.caFile);
        if (!file.open(QIODevice::ReadOnly))
            fail(section, QStringLiteral("ca-file"),
                 QStringLiteral("%1: %2").arg(config.caFile, file.errorString()));
    }
}

void readBridge(const Reader& ini, BridgeConfig& config)
{
    const QString section = QStringLiteral("bridge");
    if (ini.has(section, QStringLiteral("prefix"))) {
        config.prefix = ini.text(section, QStringLiteral("prefix"));
        // Levels of its own are allowed (site/a), wildcards and empty levels are not.
        const QStringList levels = config.prefix.split(u'/');
        // split() keeps empty parts, so an empty prefix gives one empty level and site//a gives an
        // empty one in the middle; both are refused.
        for (const QString& level : levels)
            if (!isTopicLevel(level))
                fail(section, QStringLiteral("prefix"),
                     QStringLiteral("'%1' is not a topic prefix (levels separated by /, none "
                                    "empty, no + or #)")
                         .arg(config.prefix));
    }
    if (ini.has(section, QStringLiteral("spool-limit"))) {
        const QString text = ini.text(section, QStringLiteral("spool-limit"));
        const std::optional<qint64> size = parseSize(text);
        if (!size || *size <= 0)
            fail(section, QStringLiteral("spool-limit"),
                 QStringLiteral("'%1' is not a size (1GiB, 500MiB, 64KiB, a number of bytes)")
                     .arg(text));
        config.spoolLimit = *size;
    }
    if (ini.has(section, QStringLiteral("spool")))
        config.spool = ini.text(section, QStringLiteral("spool"));
    if (config.spool.isEmpty())
        fail(section, QStringLiteral("spool"), QStringLiteral("empty (a folder)"));
    // mkpath() also succeeds when the folder already exists.
    if (!QDir().mkpath(config.spool))
        fail(section, QStringLiteral("spool"),
             QStringLiteral("%1: the folder cannot be made").arg(config.spool));
    // Creating a real file is the test for write access. The X's are replaced to give a name not
    // yet in use, and the file is removed when probe goes out of scope.
    QTemporaryFile probe(config.spool + QStringLiteral("/.write-check-XXXXXX"));
    if (!probe.open())
        fail(section, QStringLiteral("spool"),
             QStringLiteral("%1: %2").arg(config.spool, probe.errorString()));
}

// Works in two passes, because a password's key can come ahead of its reader's in the list. Names
// are collected first and matched once all readers are known; a reader without a password entry
// keeps an empty one.
void readReaders(const Reader& ini, const QStringList& keys, BridgeConfig& config)
{
    QStringList passwordNames;
    for (const QString& key : keys) {
        if (key.startsWith(QStringLiteral("readers/"))) {
            const QString name = key.mid(8);
            // "bridge" is reserved because the bridge's own topics lie under <prefix>/bridge/,
            // where such a reader's would mix with them.
            if (!isTopicLevel(name) || name == u"bridge")
                fail(QStringLiteral("readers"), name,
                     QStringLiteral("not a reader name that can stand in a topic (not empty, "
                                    "not 'bridge', no /, + or #)"));
            const QString value = ini.text(QStringLiteral("readers"), name);
            const qsizetype colon = value.lastIndexOf(u':');
            const QString addressText = colon < 0 ? value : value.left(colon);
            quint16 port = DEFAULT_PORT;
            if (colon >= 0) {
                bool ok = false;
                const uint number = value.mid(colon + 1).toUInt(&ok);
                // The range is checked before the cast, which would turn 70000 into 4464. A colon
                // with nothing after it fails in toUInt().
                if (!ok || number == 0 || number > 65535)
                    fail(QStringLiteral("readers"), name,
                         QStringLiteral("'%1' has no port from 1 to 65535").arg(value));
                port = quint16(number);
            }
            const std::optional<QHostAddress> address = dottedIPv4(addressText);
            if (!address)
                fail(QStringLiteral("readers"), name,
                     QStringLiteral("'%1' is not ADDRESS[:PORT] with an IPv4 address (four "
                                    "numbers from 0 to 255 separated by dots)")
                         .arg(value));
            config.readers.append(ReaderEntry{name, *address, port, {}});
        } else if (key.startsWith(QStringLiteral("passwords/"))) {
            passwordNames.append(key.mid(10));
        }
    }
    if (config.readers.isEmpty())
        throw ConfigError{QStringLiteral("[readers]: no reader (NAME = ADDRESS[:PORT])")};
    for (const QString& name : passwordNames) {
        const auto entry = std::find_if(config.readers.begin(), config.readers.end(),
                                        [&](const ReaderEntry& r) { return r.name == name; });
        if (entry == config.readers.end())
            fail(QStringLiteral("passwords"), name,
                 QStringLiteral("no reader of that name in [readers]"));
        entry->password = readerPassword(name, ini.text(QStringLiteral("passwords"), name));
    }
}

} // namespace

// Takes a whole number and an optional unit, with no sign or fraction. Units with an i count in
// powers of 1024, the others in powers of 1000: 64KiB is 65536, 64KB is 64000. Zero is a valid
// result here; readBridge() refuses it.
std::optional<qint64> parseSize(QStringView text)
{
    static const QRegularExpression form(
        QStringLiteral("^\\s*(\\d+)\\s*(B|KiB|MiB|GiB|TiB|kB|KB|MB|GB|TB)?\\s*$"));
    const QRegularExpressionMatch match = form.match(text.toString());
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 number = match.captured(1).toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    const QString unit = match.captured(2);
    qint64 factor = 1;
    if (unit == u"KiB")
        factor = qint64(1) << 10;
    else if (unit == u"MiB")
        factor = qint64(1) << 20;
    else if (unit == u"GiB")
        factor = qint64(1) << 30;
    else if (unit == u"TiB")
        factor = qint64(1) << 40;
    else if (unit == u"kB" || unit == u"KB")
        factor = 1000;
    else if (unit == u"MB")
        factor = 1000'000;
    else if (unit == u"GB")
        factor = 1000'000'000;
    else if (unit == u"TB")
        factor = 1000'000'000'000;
    // Dividing the limit avoids the multiplication that would overflow, which is undefined for
    // signed numbers. For TiB the quotient is 8388607, so 8388607TiB passes and 8388608TiB gives
    // nothing.
    if (number > std::numeric_limits<qint64>::max() / factor)
        return std::nullopt;
    return number * factor;
}

BridgeConfig readConfig(const QString& file)
{
    // QSettings takes a missing file for an empty one without an error, so this is checked first.
    if (!QFileInfo(file).isFile())
        throw ConfigError{QStringLiteral("%1: no such file").arg(file)};
    QFile probe(file);
    if (!probe.open(QIODevice::ReadOnly))
        throw ConfigError{QStringLiteral("%1: %2").arg(file, probe.errorString())};
    const Reader ini(file);
    if (ini.status() != QSettings::NoError)
        throw ConfigError{QStringLiteral("%1: not an INI file").arg(file)};

    const QStringList keys = ini.keys();
    // All names are checked before any value is read, so a misspelt key is reported before the
    // spool folder is made.
    for (const QString& key : keys) {
        if (knownKeys.contains(key) || key.startsWith(QStringLiteral("readers/")) ||
            key.startsWith(QStringLiteral("passwords/")))
            continue;
        const qsizetype slash = key.indexOf(u'/');
        // QSettings gives keys ahead of the first section, and those in [General], without a
        // slash.
        if (slash < 0)
            throw ConfigError{QStringLiteral("%1: outside any section").arg(key)};
        fail(key.left(slash), key.mid(slash + 1), QStringLiteral("unknown key"));
    }

    BridgeConfig config;
    readBroker(ini, config);
    readBridge(ini, config);
    readReaders(ini, keys, config);
    return config;
}

} // namespace dravion::bridge
