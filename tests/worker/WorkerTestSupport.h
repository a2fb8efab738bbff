#pragma once

#include <DevServer/DevServer.h>
#include <UploadTask/UploadTask.h>
#include <UploadWorker/UploadWorker.h>
#include <support/LogCapture.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kaduhoz::test {

// Every signal of a worker and of its tasks, in the order of emission.
// Disconnects when it goes, so the watched objects may outlive it.
class SignalLog
{
public:
    SignalLog() = default;
    SignalLog(const SignalLog&) = delete;
    SignalLog& operator=(const SignalLog&) = delete;
    ~SignalLog();

    void Watch(UploadWorker& worker);
    void Watch(UploadTask& task);
    std::vector<std::string> Events() const { return m_events; }

private:
    std::vector<std::string> m_events;
    std::vector<QMetaObject::Connection> m_connections;
};

// One part of a multipart/form-data body.
struct FormPart
{
    std::string name;
    std::string fileName;  // empty for a text field
    bool isFile = false;
    std::string data;
};

// Splits a body built with this boundary; an empty result when it is not
// well formed.
std::vector<FormPart> SplitForm(const std::string& body, const std::string& boundary);

// "multipart/form-data; boundary=X" -> "X".
std::string BoundaryOf(const std::string& contentType);

// The requests the emulator received for one route ("/store/objects", ...).
std::vector<devserver::RecordedRequest> RequestsTo(const devserver::DevServer& server, const std::string& path);

// Parses the task's callback body; fails the test when it is not an object.
QJsonObject BodyOf(const UploadTask& task);


// The emulator, started, with the store service address pointing at it and
// short time-outs.
class EmulatorTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    virtual devserver::DevServerOptions Options() const { return {}; }

    std::unique_ptr<devserver::DevServer> m_server;
};

// The worker against scripted peers: short time-outs and retry pauses, the
// settings restored afterwards, and what one upload signalled and logged.
class ScriptedWorkerTest : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    struct Run
    {
        std::vector<std::string> events;
        std::vector<LogEntry> log;
    };
    Run Upload(const std::shared_ptr<UploadTask>& task);

    TempFiles m_files;
};

} // namespace kaduhoz::test
