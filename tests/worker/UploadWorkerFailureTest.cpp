// How the upload worker fails a task: bad files, no policy, a storage host
// that refuses the form or cannot be reached. Each failure leaves the task
// Failed, raises nothing, and leaves the worker ready for the next task.
#include "WorkerTestSupport.h"

#include <HostServices/EnvService.h>
#include <UploadAgent/UploadSettings.h>
#include <support/ClosedLoopbackPort.h>
#include <support/LogCapture.h>
#include <support/StoreStandIn.h>
#include <support/TempFiles.h>
#include <support/WarningCapture.h>

#include <QDir>
#include <QFile>
#include <QUrl>

#include <algorithm>
#include <cstring>
#include <functional>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace kaduhoz;
using namespace kaduhoz::test;

namespace {

const std::vector<std::string> kFailedAtOnce{"worker Idle->Idle", "task Waiting->Failed"};
const std::vector<std::string> kFailedAfterUploading{"worker Idle->Idle", "task Waiting->Uploading",
                                                     "task Uploading->Failed"};

struct Outcome
{
    std::vector<std::string> events;
    std::vector<LogEntry> log;
    std::vector<tovi::DebugWarning> warnings;
};

Outcome RunWork(UploadWorker& worker, const std::shared_ptr<UploadTask>& task)
{
    SignalLog signalLog;
    signalLog.Watch(worker);
    signalLog.Watch(*task);
    LogCapture log;
    WarningCapture warnings;
    worker.DoWork(task);
    return {signalLog.Events(), log.Entries(), warnings.Warnings()};
}

std::vector<LogEntry> Errors(const std::vector<LogEntry>& entries)
{
    std::vector<LogEntry> errors;
    for (const LogEntry& entry : entries) {
        if (entry.level == IHozLogger::Level::Error)
            errors.push_back(entry);
    }
    return errors;
}

// After a failure the same worker uploads the next task normally.
void ExpectWorkerGoesOn(UploadWorker& worker, devserver::DevServer& server, TempFiles& files)
{
    EnvService::SetStoreServiceEndPoint(server.StoreUrl().toStdWString());
    auto next = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("next.kdz", RandomBytes(2048, 99)));
    worker.DoWork(next);
    EXPECT_EQ(next->State(), UploadTask::Uploading);
    EXPECT_FALSE(next->GetBodyDataString().empty());
}

// --- files that cannot be read whole ----------------------------------------

struct FileCase
{
    const char* name;
    // Makes the path to upload in the temporary dir; empty: skip the case.
    std::function<std::wstring(TempFiles&)> makePath;
    bool logsError;  // the mends log why; the plain read failures are silent
    std::wstring reason = L"";  // the task's FailureReason; empty: not checked
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class UnreadableFileTest : public EmulatorTest, public ::testing::WithParamInterface<FileCase>
{
};

TEST_P(UnreadableFileTest, FailsTheTaskWithoutAskingAnyService)
{
    TempFiles files;
    const std::wstring path = GetParam().makePath(files);
    if (path == L"-")
        GTEST_SKIP() << "the file stays readable for this user";
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", path);
    UploadWorker worker;

    const Outcome outcome = RunWork(worker, task);

    EXPECT_EQ(outcome.events, kFailedAtOnce);
    EXPECT_EQ(task->State(), UploadTask::Failed);
    EXPECT_FLOAT_EQ(task->Progress(), 0.0f);
    EXPECT_TRUE(task->GetBodyDataString().empty());
    EXPECT_TRUE(m_server->Requests().empty());
    EXPECT_TRUE(outcome.warnings.empty());
    EXPECT_FALSE(task->FailureReason().empty());
    if (!GetParam().reason.empty()) {
        EXPECT_EQ(task->FailureReason(), GetParam().reason);
    }
    if (GetParam().logsError) {
        const auto errors = Errors(outcome.log);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].text.contains(QString::fromStdWString(path))) << errors[0].text.toStdString();
        EXPECT_EQ(outcome.log.size(), 1u);
    } else {
        EXPECT_TRUE(outcome.log.empty());
    }
    ExpectWorkerGoesOn(worker, *m_server, files);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableFileTest,
    ::testing::Values(
        FileCase{"EmptyPath", [](TempFiles&) { return std::wstring(); }, false},
        FileCase{"MissingFile", [](TempFiles& files) { return files.Path("absent.kdz").toStdWString(); }, false},
        FileCase{"Directory",
                 [](TempFiles& files) {
                     QDir().mkpath(files.Path("folder.kdz"));
                     return files.Path("folder.kdz").toStdWString();
                 },
                 false, L"not a regular file"},
        FileCase{"NoReadPermission",
                 [](TempFiles& files) {
                     const std::wstring path = files.Write("locked.kdz", "secret bytes");
                     QFile file(QString::fromStdWString(path));
                     file.setPermissions(QFileDevice::Permissions());
                     if (file.open(QIODevice::ReadOnly))
                         return std::wstring(L"-");
                     return path;
                 },
                 false}
#ifdef __linux__
        ,
        // The size reported up front is 0, the read yields more: not the file
        // the task describes, so it is not uploaded.
        FileCase{"ReadDiffersFromSize", [](TempFiles&) { return std::wstring(L"/proc/self/status"); }, true,
                 L"the file changed while it was read"},
        // Entries that are no regular file fail at once: a FIFO nobody writes
        // to would block the read for ever, /dev/zero would never end.
        FileCase{"Fifo",
                 [](TempFiles& files) {
                     if (::mkfifo(QFile::encodeName(files.Path("pipe.kdz")).constData(), 0600) != 0)
                         throw std::runtime_error("cannot make a FIFO");
                     return files.Path("pipe.kdz").toStdWString();
                 },
                 false, L"not a regular file"},
        FileCase{"LinkToFifo",
                 [](TempFiles& files) {
                     if (::mkfifo(QFile::encodeName(files.Path("pipe2")).constData(), 0600) != 0)
                         throw std::runtime_error("cannot make a FIFO");
                     QFile::link(files.Path("pipe2"), files.Path("pipe-link.kdz"));
                     return files.Path("pipe-link.kdz").toStdWString();
                 },
                 false, L"not a regular file"},
        FileCase{"EndlessDevice", [](TempFiles&) { return std::wstring(L"/dev/zero"); }, false, L"not a regular file"},
        FileCase{"Socket",
                 [](TempFiles& files) {
                     const QByteArray path = QFile::encodeName(files.Path("sock.kdz"));
                     const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                     sockaddr_un address{};
                     address.sun_family = AF_UNIX;
                     std::memcpy(address.sun_path, path.constData(),
                                 std::min(sizeof(address.sun_path) - 1, static_cast<size_t>(path.size())));
                     const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
                     ::close(fd);  // the entry stays
                     if (!bound)
                         throw std::runtime_error("cannot make a socket entry");
                     return files.Path("sock.kdz").toStdWString();
                 },
                 false, L"not a regular file"}
#endif
        ),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// --- no policy ------------------------------------------------------------

struct PolicyCase
{
    const char* name;
    std::function<void(devserver::DevServer&)> breakStore;
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class NoPolicyTest : public EmulatorTest, public ::testing::WithParamInterface<PolicyCase>
{
};

TEST_P(NoPolicyTest, FailsTheTaskWithoutPosting)
{
    TempFiles files;
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("a.kdz", RandomBytes(1000, 5)));
    UploadWorker worker;
    GetParam().breakStore(*m_server);

    const Outcome outcome = RunWork(worker, task);

    EXPECT_EQ(outcome.events, kFailedAtOnce);
    EXPECT_TRUE(task->GetBodyDataString().empty());
    EXPECT_TRUE(RequestsTo(*m_server, QUrl(m_server->StorageUrl()).path().toStdString()).empty());
    EXPECT_FALSE(Errors(outcome.log).empty());  // the store client says why
    EXPECT_TRUE(outcome.warnings.empty());

    m_server->SetFaults({});
    ExpectWorkerGoesOn(worker, *m_server, files);
}

INSTANTIATE_TEST_SUITE_P(
    Store, NoPolicyTest,
    ::testing::Values(
        PolicyCase{"StoreAnswers500",
                   [](devserver::DevServer& server) {
                       devserver::Faults faults;
                       faults.storeStatus = 500;
                       server.SetFaults(faults);
                   }},
        // The lookup's answer serves for the policy too: it has no host.
        PolicyCase{"PolicyWithoutHost",
                   [](devserver::DevServer& server) {
                       devserver::Faults faults;
                       faults.storeRawBody = R"({"md5": "", "objectKey": ""})";
                       server.SetFaults(faults);
                   }},
        PolicyCase{"StoreUnreachable",
                   [](devserver::DevServer&) {
                       EnvService::SetStoreServiceEndPoint(
                           ClosedLoopbackPort::ForProcess().Url(QStringLiteral("/store")).toStdWString());
                   }},
        PolicyCase{"StoreAddressUnset", [](devserver::DevServer&) { EnvService::SetStoreServiceEndPoint(L""); }}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

// --- the storage host answers something other than 200 ------------------------

struct StatusCase
{
    const char* name;
    int injectedStatus;           // 0: the storage stores the file and answers as the form asks
    bool successActionStatus200;  // the policy asks for 200; without it the storage answers 204
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class StorageStatusTest : public EmulatorTest, public ::testing::WithParamInterface<StatusCase>
{
protected:
    devserver::DevServerOptions Options() const override
    {
        devserver::DevServerOptions options;
        options.successActionStatus200 = GetParam().successActionStatus200;
        return options;
    }
};

TEST_P(StorageStatusTest, FailsTheTaskAfterUploading)
{
    TempFiles files;
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("a.kdz", RandomBytes(5000, 6)));
    UploadWorker worker;
    if (GetParam().injectedStatus != 0) {
        devserver::Faults faults;
        faults.storageStatus = GetParam().injectedStatus;
        m_server->SetFaults(faults);
    }

    const Outcome outcome = RunWork(worker, task);

    EXPECT_EQ(outcome.events, kFailedAfterUploading);
    EXPECT_TRUE(task->GetBodyDataString().empty());
    EXPECT_FLOAT_EQ(task->Progress(), 0.0f);
    EXPECT_EQ(RequestsTo(*m_server, QUrl(m_server->StorageUrl()).path().toStdString()).size(), 1u);
    EXPECT_TRUE(outcome.log.empty());
    EXPECT_TRUE(outcome.warnings.empty());

    m_server->SetFaults({});
    if (GetParam().successActionStatus200)
        ExpectWorkerGoesOn(worker, *m_server, files);
}

INSTANTIATE_TEST_SUITE_P(Statuses, StorageStatusTest,
                         ::testing::Values(StatusCase{"NoContent", 204, true}, StatusCase{"Created", 201, true},
                                           StatusCase{"Forbidden", 403, true},
                                           StatusCase{"ServerError", 500, true},
                                           StatusCase{"PolicyWithoutStatusField", 0, false}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// --- the HTTP library raises instead of answering ----------------------------

struct TransportCase
{
    const char* name;
    QString host;            // "%1" stands for a loopback port nobody listens on
    bool reachesUploading;   // the address is usable, the connection is not
    QString loggedAddress;   // how the log names it ("%1" as above)
};

void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.name; }

class StorageTransportTest : public EmulatorTest, public ::testing::WithParamInterface<TransportCase>
{
};

TEST_P(StorageTransportTest, FailsTheTaskAndLogsTheAddressButNoFormValue)
{
    const ClosedLoopbackPort closed;
    const auto withPort = [&closed](QString text) { return text.contains("%1") ? text.arg(closed.Port()) : text; };
    StoreStandIn store;
    store.SetPolicy(withPort(GetParam().host), QStringLiteral("k/1.kdz"),
                    {{QStringLiteral("key"), QStringLiteral("k/1.kdz")},
                     {QStringLiteral("policy"), QStringLiteral("POLICY-DOCUMENT-7f3a")},
                     {QStringLiteral("signature"), QStringLiteral("SIGNATURE-9c1e")}});
    EnvService::SetStoreServiceEndPoint(store.Url().toStdWString());
    TempFiles files;
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("a.kdz", RandomBytes(3000, 8)));
    UploadWorker worker;

    const Outcome outcome = RunWork(worker, task);

    EXPECT_EQ(outcome.events, GetParam().reachesUploading ? kFailedAfterUploading : kFailedAtOnce);
    EXPECT_TRUE(task->GetBodyDataString().empty());
    const auto errors = Errors(outcome.log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(outcome.log.size(), 1u);
    const QString text = errors[0].text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("storage upload failed. host: ") + withPort(GetParam().loggedAddress)
                                + QStringLiteral(" error: ")))
        << text.toStdString();
    EXPECT_GT(text.size(), text.indexOf(QStringLiteral(" error: ")) + 8) << "the error names the reason";
    for (const char* secret : {"POLICY-DOCUMENT-7f3a", "SIGNATURE-9c1e", "hunter2", "QUERYSECRET"})
        EXPECT_FALSE(text.contains(QLatin1String(secret))) << text.toStdString();
    EXPECT_TRUE(outcome.warnings.empty());

    ExpectWorkerGoesOn(worker, *m_server, files);
}

INSTANTIATE_TEST_SUITE_P(
    Transport, StorageTransportTest,
    ::testing::Values(
        TransportCase{"UnparsableAddress", "http://bad host/bucket", false, "http://bad host/bucket"},
        TransportCase{"CredentialsInUnparsableAddress", "http://user:hunter2@bad host/b?sig=QUERYSECRET", false,
                      "http://bad host/b"},
        TransportCase{"NotAnAddress", "not a url", false, "not a url"},
        TransportCase{"NotHttp", "ftp://127.0.0.1/bucket", false, "ftp://127.0.0.1/bucket"},
        TransportCase{"ConnectionRefused", "http://127.0.0.1:%1/bucket", true, "http://127.0.0.1:%1/bucket"},
        TransportCase{"CredentialsInAddress", "http://user:hunter2@127.0.0.1:%1/bucket?sig=QUERYSECRET", true,
                      "http://127.0.0.1:%1/bucket"}),
    [](const ::testing::TestParamInfo<TransportCase>& info) { return std::string(info.param.name); });

class StorageConnectionTest : public EmulatorTest
{
};

TEST_F(StorageConnectionTest, ConnectionClosedMidBodyFailsTheTask)
{
    devserver::Faults faults;
    faults.storageCloseMidBody = true;
    m_server->SetFaults(faults);
    TempFiles files;
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("big.kdz", RandomBytes(4 << 20, 9)));
    UploadWorker worker;

    const Outcome outcome = RunWork(worker, task);

    EXPECT_EQ(outcome.events, kFailedAfterUploading);
    EXPECT_TRUE(task->GetBodyDataString().empty());
    const auto errors = Errors(outcome.log);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].text.startsWith(QStringLiteral("storage upload failed. host: ") + m_server->StorageUrl()))
        << errors[0].text.toStdString();
    EXPECT_EQ(m_server->ObjectKeyForMd5(Md5Hex(RandomBytes(4 << 20, 9))), QString());

    m_server->SetFaults({});
    ExpectWorkerGoesOn(worker, *m_server, files);
}

TEST_F(StorageConnectionTest, StorageThatNeverAnswersTimesOut)
{
    UploadSettings::SetStorageTimeout(std::chrono::milliseconds(300));
    devserver::Faults faults;
    faults.storageDelayMs = 3000;
    m_server->SetFaults(faults);
    TempFiles files;
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("a.kdz", RandomBytes(1000, 10)));
    UploadWorker worker;

    const Outcome outcome = RunWork(worker, task);

    EXPECT_EQ(outcome.events, kFailedAfterUploading);
    ASSERT_EQ(Errors(outcome.log).size(), 1u);
    EXPECT_TRUE(Errors(outcome.log)[0].text.startsWith(QStringLiteral("storage upload failed. host: ")));
}

} // namespace
