// HTTPS end to end: the emulator serves TLS with a certificate of a throw-away
// CA; a host trusts that CA the way it would trust a company CA (its own store
// client through the standard SSL_CERT_FILE, the library through
// UploadSettings::SetCaCertificatesFile), and every kind of request succeeds
// with verification on. A certificate for another host and one from a CA
// nobody trusts fail every kind of request, with the reason in the log.

#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTask.h>
#include <UploadWorker/UploadWorker.h>

#include <support/LogCapture.h>
#include <support/StoreStandIn.h>
#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kaduhoz;

namespace {

using Level = IHozLogger::Level;

QByteArray ReadAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Runs the event loop until the reply finished; false when it did not in time.
bool Finish(CustomReplyBase* reply)
{
    if (!reply)
        return false;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    limit.start(20000);
    while (!reply->IsFinished() && limit.isActive())
        loop.processEvents(QEventLoop::WaitForMoreEvents, 50);
    return reply->IsFinished();
}

std::unique_ptr<devserver::DevServer> StartTls(const QString& dataDir, const QStringList& hosts)
{
    devserver::DevServerOptions options;
    options.dataDir = dataDir;
    options.tls = true;
    options.tlsHosts = hosts;
    auto server = std::make_unique<devserver::DevServer>(options);
    QString error;
    EXPECT_TRUE(server->Start(&error)) << error.toStdString();
    EXPECT_TRUE(server->BaseUrl().startsWith("https://127.0.0.1:"));
    EXPECT_FALSE(server->TlsCaFile().isEmpty());
    return server;
}

// The host trusts this CA file: its store client through the environment,
// the library through its setting.
void Trust(const QString& caFile)
{
    qputenv("SSL_CERT_FILE", caFile.toLocal8Bit());
    UploadSettings::SetCaCertificatesFile(caFile.toStdWString());
}

void PointHostAt(const devserver::DevServer& server, const QString& storeUrl)
{
    EnvService::SetRybStructureEndPoint(server.PlatformUrl().toStdWString());
    EnvService::SetStoreServiceEndPoint(storeUrl.toStdWString());
    UserService::Get()->SetToken(L"dev-token");
    UserService::Get()->SetUserId(L"user-1");
}

CallbackComponentUploadEntiy EntityOf(const UploadTask& task)
{
    const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task.GetBodyDataString())).object();
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-tls";
    entity.categoryCode = L"door";
    entity.name = body.value("name").toString().toStdWString();
    entity.md5 = body.value("md5").toString().toStdWString();
    entity.objectKey = body.value("objectKey").toString().toStdWString();
    return entity;
}

class TlsRoadTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        UploadSettings::Reset();
        qunsetenv("SSL_CERT_FILE");
    }
    test::TempFiles m_files;
};

TEST_F(TlsRoadTest, WholeRoadOverHttpsWithVerificationOn)
{
    const auto server = StartTls(m_files.Root() + "/data", {"127.0.0.1"});
    Trust(server->TlsCaFile());
    PointHostAt(*server, server->StoreUrl());
    test::LogCapture log;

    // Store lookup, policy and storage POST.
    const QByteArray bytes = QByteArray(300 * 1024, 't') + "over TLS";
    auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", m_files.Write("secure.kdc", bytes));
    UploadWorker worker;
    worker.DoWork(task);
    ASSERT_EQ(task->State(), UploadTask::Uploading) << log.All().toStdString();
    const CallbackComponentUploadEntiy entity = EntityOf(*task);
    EXPECT_EQ(ReadAll(server->ObjectFile(QString::fromStdWString(entity.objectKey))), bytes);

    // The platform's policy and both callbacks.
    UploadClient client;
    std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> policy(
        client.GetComponentUploadPolicy(L"proj-tls", L"secure.kdc", entity.md5, L"md"));
    ASSERT_TRUE(Finish(policy.get()));
    EXPECT_TRUE(policy->ErrorText().empty()) << log.All().toStdString();
    ASSERT_NE(policy->Result(), nullptr);
    EXPECT_EQ(QString::fromStdWString(policy->Result()->Host()), server->StorageUrl());

    std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> callback(client.CallBackComponentUpload(entity));
    ASSERT_TRUE(Finish(callback.get()));
    ASSERT_NE(callback->Result(), nullptr) << log.All().toStdString();
    const std::shared_ptr<ComponentUploadResult> blocking = client.CallBackComponentUploadByHttp(entity);
    ASSERT_NE(blocking, nullptr) << log.All().toStdString();
    EXPECT_EQ(blocking->componentId, callback->Result()->componentId);  // the same file, registered once

    ASSERT_EQ(server->Components(QStringLiteral("proj-tls")).size(), 1u);
    std::vector<std::string> methods;
    for (const auto& request : server->Requests())
        methods.push_back(request.method + " " + request.target.substr(0, request.target.find('?')));
    EXPECT_EQ(methods, (std::vector<std::string>{"GET /store/objects", "GET /store/policy", "POST /storage/components",
                                                 "GET /structural/project/proj-tls/suite/upload/uri",
                                                 "POST /structural/v2/project/proj-tls/suite/upload",
                                                 "POST /structural/v2/project/proj-tls/suite/upload"}));
    EXPECT_TRUE(log.Texts(Level::Error).empty()) << log.All().toStdString();
}

// The reason of a refused certificate belongs to that failure alone: the
// next failure of the same client, of another kind, does not repeat it.
TEST_F(TlsRoadTest, TheReasonOfARefusedCertificateIsNotRepeatedByALaterFailure)
{
    const auto server = StartTls(m_files.Root() + "/data", {"localhost.invalid"});
    Trust(server->TlsCaFile());
    PointHostAt(*server, server->StoreUrl());
    const std::wstring path = m_files.Write("twice.kdc", QByteArray("twice"));
    UploadWorker worker;  // one store client for both tasks

    const auto errorsOf = [&] {
        test::LogCapture log;
        auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", path);
        worker.DoWork(task);
        EXPECT_EQ(task->State(), UploadTask::Failed);
        const std::vector<QString> errors = log.Texts(Level::Error);
        return QStringList(errors.begin(), errors.end()).join('\n');
    };
    EXPECT_TRUE(errorsOf().contains("did not match any of the valid hosts"));
    server->Stop();
    const QString later = errorsOf();
    EXPECT_FALSE(later.isEmpty());
    EXPECT_FALSE(later.contains("certificate", Qt::CaseInsensitive)) << later.toStdString();
}

struct Refusal
{
    const char* label;
    QStringList hosts;        // names in the server's certificate
    bool trustOtherCa;        // the host trusts another server's CA, not this one's
    QString cpprestReason;    // what an error of the log says on the cpprest stack
    QString qtReason;         // ... and on Qt's
    QString wrongCheck;       // words of the other check, which no error may say
};

class TlsRefusalTest : public TlsRoadTest, public ::testing::WithParamInterface<Refusal>
{
};

TEST_P(TlsRefusalTest, EveryKindOfRequestFailsWithTheReasonInTheLog)
{
    const Refusal& c = GetParam();
    const auto server = StartTls(m_files.Root() + "/data", c.hosts);
    std::unique_ptr<devserver::DevServer> other;
    if (c.trustOtherCa)
        other = StartTls(m_files.Root() + "/other", {"127.0.0.1"});
    Trust(other ? other->TlsCaFile() : server->TlsCaFile());
    const QByteArray bytes("refused bytes");
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());

    struct Kind
    {
        const char* label;
        bool qt;                      // Qt's stack, else cpprest
        std::function<bool()> fails;  // true when the request failed
    };
    test::StoreStandIn store;  // plain HTTP: its policy sends the POST to the TLS storage
    store.SetPolicy(server->StorageUrl(), md5 + "/k/refused.kdc", {{"key", md5 + "/k/refused.kdc"}});
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-tls";
    entity.name = L"refused.kdc";
    entity.md5 = md5.toStdWString();
    entity.objectKey = L"k";
    const std::wstring path = m_files.Write("refused.kdc", bytes);

    const std::vector<Kind> kinds = {
        {"store lookup", false,
         [&] {
             PointHostAt(*server, server->StoreUrl());
             auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", path);
             UploadWorker().DoWork(task);
             return task->State() == UploadTask::Failed;
         }},
        {"storage POST", false,
         [&] {
             PointHostAt(*server, store.Url());
             auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", path);
             UploadWorker().DoWork(task);
             return task->State() == UploadTask::Failed && store.Targets().size() == 2;
         }},
        {"platform policy", true,
         [&] {
             PointHostAt(*server, server->StoreUrl());
             UploadClient client;  // its network manager lives while the reply runs
             std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> reply(
                 client.GetComponentUploadPolicy(L"proj-tls", L"refused.kdc", entity.md5, L"md"));
             return Finish(reply.get()) && !reply->ErrorText().empty() && !reply->Result();
         }},
        {"callback", true,
         [&] {
             UploadClient client;
             std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
                 client.CallBackComponentUpload(entity));
             return Finish(reply.get()) && !reply->ErrorText().empty() && !reply->Result();
         }},
        {"blocking callback", false, [&] { return UploadClient().CallBackComponentUploadByHttp(entity) == nullptr; }},
    };
    for (const Kind& kind : kinds)
    {
        SCOPED_TRACE(kind.label);
        test::LogCapture log;
        EXPECT_TRUE(kind.fails());
        const std::vector<QString> errors = log.Texts(Level::Error);
        ASSERT_FALSE(errors.empty()) << log.All().toStdString();
        const QString& reason = kind.qt ? c.qtReason : c.cpprestReason;
        bool named = false;
        for (const QString& error : errors)
        {
            named = named || error.contains(reason);
            EXPECT_FALSE(error.contains(c.wrongCheck, Qt::CaseInsensitive)) << error.toStdString();
        }
        EXPECT_TRUE(named) << "no error names the reason \"" << reason.toStdString() << "\":\n"
                           << log.All().toStdString();
    }
    // Not one request got past the handshake.
    EXPECT_TRUE(server->Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusalTest,
    ::testing::Values(
        Refusal{"another host", {"localhost.invalid"}, false,
                "Error in SSL handshake (certificate verify failed: the host name 127.0.0.1 did not match any of the "
                "valid hosts for this certificate (localhost.invalid))",
                "SSL handshake failed (The host name did not match any of the valid hosts for this certificate)",
                "issuer"},
        Refusal{"untrusted CA", {"127.0.0.1"}, true,
                "Error in SSL handshake (certificate verify failed: unable to get local issuer certificate)",
                "SSL handshake failed (The issuer certificate of a locally looked up certificate could not be found",
                "host name"}),
    [](const ::testing::TestParamInfo<Refusal>& info) {
        return std::string(info.param.trustOtherCa ? "UntrustedCa" : "AnotherHost");
    });

} // namespace
