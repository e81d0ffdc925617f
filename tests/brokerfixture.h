#pragma once

// Debian's MQTT broker started by the test on an ephemeral port of 127.0.0.1, and a subscriber
// of Paho's asynchronous client whose messages reach the test's thread.
#include <MQTTAsync.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QProcess>

#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <csignal>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

// A free port of 127.0.0.1, as the system gives one to a listener on port 0.
inline quint16 freeLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

class Broker
{
public:
    // `users`: user names and passwords; none: anonymous clients are let in. `settings`: more
    // lines of the broker's configuration.
    explicit Broker(const QList<std::pair<QString, QString>>& users = {},
                    const QString& settings = {})
    {
        port_ = freeLoopbackPort();
        // Run as root, it would become the user "mosquitto", who cannot read the test's folder.
        const passwd* user = ::getpwuid(::getuid());
        QString config =
            QStringLiteral("listener %1 127.0.0.1\n"
                           "persistence true\n"
                           "persistence_location %2/\n"
                           "log_dest stderr\n"
                           // A subscriber that lags is queued for, not dropped from (the
                           // broker keeps 1000 messages for one by default).
                           "max_queued_messages 0\n"
                           "user %3\n")
                .arg(port_)
                .arg(dir_.path(), QString::fromLocal8Bit(user ? user->pw_name : "root"));
        config += settings;
        if (users.isEmpty()) {
            config += QStringLiteral("allow_anonymous true\n");
        } else {
            const QString passwords = dir_.filePath(QStringLiteral("passwords"));
            for (qsizetype i = 0; i < users.size(); ++i) {
                QStringList arguments{QStringLiteral("-b")};
                if (i == 0)
                    arguments << QStringLiteral("-c");
                arguments << passwords << users[i].first << users[i].second;
                QProcess::execute(QStringLiteral("mosquitto_passwd"), arguments);
            }
            config += QStringLiteral("allow_anonymous false\npassword_file %1\n").arg(passwords);
        }
        QFile file(dir_.filePath(QStringLiteral("mosquitto.conf")));
        if (file.open(QIODevice::WriteOnly))
            file.write(config.toUtf8());
    }
    ~Broker() { stop(); }

    quint16 port() const { return port_; }
    qint64 processId() const { return process_ ? process_->processId() : 0; }
    QString url() const { return QStringLiteral("mqtt://127.0.0.1:%1").arg(port_); }
    QString log() const { return QString::fromUtf8(log_); }

    // Starts the broker and waits until it accepts.
    bool start()
    {
        process_ = std::make_unique<QProcess>();
        log_.clear();
        QObject::connect(process_.get(), &QProcess::readyReadStandardError, process_.get(),
                         [this] { log_ += process_->readAllStandardError(); });
        process_->start(QStringLiteral("mosquitto"),
                        {QStringLiteral("-c"), dir_.filePath(QStringLiteral("mosquitto.conf"))});
        if (!process_->waitForStarted(10'000))
            return false;
        // It says so once its listener is open.
        return QTest::qWaitFor(
                   [this] {
                       return log_.contains(" running") ||
                              process_->state() == QProcess::NotRunning;
                   },
                   20'000) &&
               process_->state() == QProcess::Running;
    }

    // SIGTERM, and waits until it has ended (it saves its sessions first).
    void stop()
    {
        if (!process_ || process_->state() == QProcess::NotRunning)
            return;
        process_->terminate();
        if (!process_->waitForFinished(20'000))
            process_->kill();
        process_->waitForFinished();
    }

    // Stops it where it stands (SIGSTOP): what is sent to it waits, unread and unacknowledged.
    void freeze() { ::kill(pid_t(process_->processId()), SIGSTOP); }
    // SIGKILL: what it had not read goes with it.
    void killHard()
    {
        process_->kill();
        process_->waitForFinished();
    }

private:
    QTemporaryDir dir_;
    quint16 port_ = 0;
    std::unique_ptr<QProcess> process_;
    QByteArray log_;
};

struct MqttMessage
{
    QString topic;
    QByteArray payload;
    bool retained = false;
    std::chrono::steady_clock::time_point arrived; // when the library handed it over
};

// Subscribes to one topic filter at QoS 1; the messages come to the test's thread in the
// order the broker sent them. A persistent session (clean = false) keeps its queue across a
// restart of the broker; the client connects again on its own.
class Subscriber
{
public:
    Subscriber(const QString& url, const QString& filter, bool clean = true,
               const QString& clientId = QStringLiteral("test-subscriber"))
        : filter_(filter.toUtf8()), wake_(std::make_unique<QTimer>()), shared_(new Shared)
    {
        shared_->owner = this;
        shared_->wake = wake_.get();
        wake_->setSingleShot(true);
        wake_->setInterval(0);
        QObject::connect(wake_.get(), &QTimer::timeout, wake_.get(), [this] { takeCalls(); });
        QString uri = url;
        uri.replace(QStringLiteral("mqtt://"), QStringLiteral("tcp://"));
        MQTTAsync_createOptions create = MQTTAsync_createOptions_initializer;
        create.MQTTVersion = MQTTVERSION_3_1_1;
        MQTTAsync_createWithOptions(&client_, uri.toUtf8().constData(),
                                    clientId.toUtf8().constData(), MQTTCLIENT_PERSISTENCE_NONE,
                                    nullptr, &create);
        MQTTAsync_setCallbacks(client_, shared_, nullptr, &Subscriber::arrived, nullptr);
        MQTTAsync_setConnected(client_, shared_, &Subscriber::onConnected);
        MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
        options.MQTTVersion = MQTTVERSION_3_1_1;
        options.cleansession = clean ? 1 : 0;
        options.keepAliveInterval = 20;
        options.automaticReconnect = 1;
        options.minRetryInterval = 1;
        options.maxRetryInterval = 1;
        MQTTAsync_connect(client_, &options);
    }
    ~Subscriber()
    {
        {
            std::lock_guard lock(shared_->mutex);
            shared_->owner = nullptr;
        }
        MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
        MQTTAsync_disconnect(client_, &options);
        MQTTAsync_destroy(&client_);
        // Paho may still be inside a callback that reads the shared part: it is left behind.
        leftBehind().push_back(std::unique_ptr<Shared>(shared_));
    }

    // Connected and subscribed (after each connection).
    bool waitUntilSubscribed(int timeoutMs = 20'000)
    {
        return QTest::qWaitFor([this] { return subscribed_; }, timeoutMs);
    }
    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 30'000)
    {
        return QTest::qWaitFor(condition, timeoutMs);
    }

    QList<MqttMessage> messages;
    QList<MqttMessage> on(const QString& topic) const
    {
        QList<MqttMessage> result;
        for (const MqttMessage& m : messages)
            if (m.topic == topic)
                result.append(m);
        return result;
    }
    // The last payload on the topic, or a null array.
    QByteArray last(const QString& topic) const
    {
        const QList<MqttMessage> all = on(topic);
        return all.isEmpty() ? QByteArray() : all.last().payload;
    }

private:
    // What Paho's threads hand over waits in a queue under a lock of our own, and the test's
    // thread is woken by a timer started by name, so that the lock orders what one thread made
    // and the other reads (Qt's own is not seen by the thread sanitizer).
    struct Shared
    {
        std::mutex mutex;
        Subscriber* owner = nullptr;
        QTimer* wake = nullptr;
        std::vector<std::function<void(Subscriber&)>> calls;
    };

    static std::vector<std::unique_ptr<Shared>>& leftBehind()
    {
        static std::vector<std::unique_ptr<Shared>> shared;
        return shared;
    }

    static void post(void* context, std::function<void(Subscriber&)> call)
    {
        Shared& shared = *static_cast<Shared*>(context);
        std::lock_guard lock(shared.mutex);
        if (!shared.owner)
            return;
        shared.calls.push_back(std::move(call));
        if (shared.calls.size() == 1)
            QMetaObject::invokeMethod(shared.wake, "start", Qt::QueuedConnection);
    }

    void takeCalls()
    {
        std::vector<std::function<void(Subscriber&)>> calls;
        {
            std::lock_guard lock(shared_->mutex);
            calls.swap(shared_->calls);
        }
        for (const auto& call : calls)
            call(*this);
    }

    static int arrived(void* context, char* topic, int topicLength, MQTTAsync_message* message)
    {
        MqttMessage m;
        m.arrived = std::chrono::steady_clock::now();
        m.topic =
            topicLength > 0 ? QString::fromUtf8(topic, topicLength) : QString::fromUtf8(topic);
        m.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
        m.retained = message->retained != 0;
        MQTTAsync_freeMessage(&message);
        MQTTAsync_free(topic);
        post(context, [m](Subscriber& s) { s.messages.append(m); });
        return 1;
    }

    static void onConnected(void* context, char*)
    {
        post(context, [](Subscriber& s) { s.subscribe(); });
    }

    void subscribe()
    {
        MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
        options.context = shared_;
        options.onSuccess = [](void* context, MQTTAsync_successData*) {
            post(context, [](Subscriber& s) { s.subscribed_ = true; });
        };
        MQTTAsync_subscribe(client_, filter_.constData(), 1, &options);
    }

    QByteArray filter_;
    std::unique_ptr<QTimer> wake_;
    Shared* shared_;
    MQTTAsync client_ = nullptr;
    bool subscribed_ = false;
};
