#pragma once

#include "bridge/config.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <memory>
#include <vector>

namespace dravion::bridge {

class Publisher;
class ReaderLink;

// The bridge: every reader of the configuration followed by a ReaderLink, its events, status
// and tags published under <prefix>/<reader>/, the bridge's own status and stats under
// <prefix>/bridge/<client id>/.
class Bridge : public QObject
{
    Q_OBJECT

public:
    // Exit codes.
    enum : int
    {
        ExitDone = 0,
        ExitConfig = 2,
        ExitBroker = 3, // the broker refused the bridge
    };

    explicit Bridge(BridgeConfig config, QObject* parent = nullptr);
    ~Bridge() override;

    // Opens the spool; an error text, or empty.
    QString open();
    void start();
    // SIGTERM: the readers are let go, their status and the bridge's own go out as offline,
    // what is in flight gets a few seconds; finished() follows.
    void stop();

    static constexpr int statsIntervalMs = 10'000;

signals:
    void finished(int exitCode);

private:
    struct Reader;

    void onBrokerConnected();
    void publishStatus(const Reader& reader);
    void publishTags(const Reader& reader);
    void publishStats();
    // The events dropped from a full spool, when more than said before.
    void sayDropped();
    static void log(const QString& text);

    BridgeConfig config_;
    QByteArray bridgeTopic_;
    std::unique_ptr<Publisher> publisher_;
    std::vector<std::unique_ptr<Reader>> readers_;
    QTimer statsTimer_;
    QElapsedTimer sinceStats_;
    qint64 droppedSaid_ = 0;
    bool stopping_ = false;
};

} // namespace dravion::bridge
