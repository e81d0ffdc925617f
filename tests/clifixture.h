#pragma once

// The command-line client started as a process against the in-process simulated reader on an
// ephemeral port of 127.0.0.1; the test's event loop serves the reader while the client runs.
#include "simulator/simulator.h"
#include "tests/support/listeningreader.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTest>

#include <memory>

struct CliResult
{
    int exitCode = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    QByteArray out;
    QByteArray err;
    bool finished = false;
};

// The environment of the test without a password or reader of the developer's.
inline QProcessEnvironment cliEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DRAVION_PASSWORD"));
    env.remove(QStringLiteral("DRAVION_ADDRESS"));
    env.remove(QStringLiteral("DRAVION_PORT"));
    return env;
}

class CliFixture
{
public:
    explicit CliFixture(dravion::sim::Options options = {})
        : reader(dravion::support::listeningReader(std::move(options))),
          listening(reader != nullptr)
    {
        if (listening)
            QObject::connect(reader.get(), &dravion::sim::Simulator::recordReceived, reader.get(),
                             [this](int client, const QByteArray& record) {
                                 if (client == 0)
                                     received.append(record);
                             });
    }

    quint16 port() const { return reader->serverPort(); }

    // The arguments with the reader's port.
    QStringList args(QStringList arguments) const
    {
        return arguments << QStringLiteral("--port") << QString::number(port());
    }

    void start(QProcess& process, const QStringList& arguments,
               const QProcessEnvironment& env = cliEnvironment()) const
    {
        process.setProgram(QStringLiteral(DRAVION_PROGRAM));
        process.setArguments(arguments);
        process.setProcessEnvironment(env);
        process.start();
    }

    // Waits for the end of a started process, the event loop running meanwhile.
    static CliResult finish(QProcess& process, int timeoutMs = 60'000)
    {
        CliResult result;
        if (process.state() != QProcess::NotRunning) {
            QSignalSpy finished(&process, &QProcess::finished);
            if (!finished.wait(timeoutMs)) {
                process.kill();
                process.waitForFinished();
                result.err = process.readAllStandardError();
                return result;
            }
        }
        result.finished = true;
        result.exitCode = process.exitCode();
        result.status = process.exitStatus();
        result.out = process.readAllStandardOutput();
        result.err = process.readAllStandardError();
        return result;
    }

    CliResult run(const QStringList& arguments,
                  const QProcessEnvironment& env = cliEnvironment()) const
    {
        QProcess process;
        start(process, arguments, env);
        return finish(process);
    }

    // True when no client connected to the reader before now: a probe connects and sends a
    // record of its own, and the reader numbers it as its first client. (For a reader without a
    // password, which takes a record without a login.)
    bool nobodyConnected() const
    {
        const QByteArray probeRecord = QByteArray::fromHex("00000000 FFFF 0800");
        QSignalSpy records(reader.get(), &dravion::sim::Simulator::recordReceived);
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port());
        probe.write(probeRecord);
        int probeId = -1;
        [[maybe_unused]] const bool seen = QTest::qWaitFor(
            [&] {
                for (const QList<QVariant>& r : std::as_const(records))
                    if (r.at(1).toByteArray() == probeRecord)
                        probeId = r.at(0).toInt();
                return probeId >= 0;
            },
            10'000);
        return probeId == 0;
    }

    std::unique_ptr<dravion::sim::Simulator> reader;
    bool listening = false;
    // The records the reader's first client sent (the simulator forgets a client once it has
    // gone).
    QList<QByteArray> received;
};
