// HTTPS end to end: the emulator serves TLS with a certificate of a throw-away
// CA; a host trusts that CA the way it would trust a company CA (its own store
// client through QivStoreClient::SetCaCertificatesFile, the library through
// UploadSettings::SetCaCertificatesFile), never through the environment, and
// every kind of request succeeds with verification on. Each leg refuses a
// certificate for another host, one from a CA nobody trusts and a scheme that
// does not fit its server, and says which check refused.

#include <DevServer/DevServer.h>
#include <DevServer/ExternalStore.h>
#include <DevServer/TlsCertificates.h>
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/TlsHandshakeNote.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTask.h>
#include <UploadWorker/UploadWorker.h>

#include <support/LogCapture.h>
#include <support/StoreStandIn.h>
#include <support/TempFiles.h>

#include "FaultyRelay.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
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

// The host trusts this CA file: its store client and the library, each
// through its own setting.
void Trust(const QString& caFile)
{
    QivStoreClient::SetCaCertificatesFile(caFile.toStdWString());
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
    // Trust comes from the settings alone: an SSL_CERT_FILE would replace
    // the system's CAs for OpenSSL and hide a leg that ignores them.
    void SetUp() override { qunsetenv("SSL_CERT_FILE"); }
    void TearDown() override
    {
        UploadSettings::Reset();
        QivStoreClient::SetCaCertificatesFile(std::wstring());
        TlsHandshakeNote::SetUntrustedIssuerHint(QString());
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

// The emulator serves plain HTTP behind a TLS terminator and hands out the
// terminator's address: the storage POST goes through TLS like every other
// leg, where it would otherwise go around it to the emulator's own port.
TEST_F(TlsRoadTest, BehindATlsTerminatorThePoliciesNameThePublicAddress)
{
    devserver::TlsCertificates::Files certificates;
    QString error;
    ASSERT_TRUE(devserver::TlsCertificates::Generate(m_files.Root() + "/tls", {"127.0.0.1"}, &certificates, &error))
        << error.toStdString();
    QProcess terminator;
    terminator.start(QStringLiteral("python3"), {QStringLiteral(KADUHOZ_TLS_TERMINATOR), certificates.certificate,
                                                 certificates.privateKey});
    ASSERT_TRUE(terminator.waitForStarted(10000)) << terminator.errorString().toStdString();
    ASSERT_TRUE(terminator.waitForReadyRead(10000)) << terminator.readAllStandardError().toStdString();
    const QString publicUrl = QStringLiteral("https://127.0.0.1:%1").arg(terminator.readLine().trimmed().toInt());

    devserver::DevServerOptions options;
    options.dataDir = m_files.Root() + "/data";
    options.publicUrl = publicUrl + "/";
    devserver::DevServer server(options);
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    EXPECT_EQ(server.StorageUrl(), publicUrl + "/storage/components");
    terminator.write(QByteArray::number(server.Port()) + "\n");
    ASSERT_TRUE(terminator.waitForBytesWritten(10000));

    Trust(certificates.caCertificate);
    EnvService::SetRybStructureEndPoint(publicUrl.toStdWString());
    EnvService::SetStoreServiceEndPoint((publicUrl + "/store").toStdWString());
    UserService::Get()->SetToken(L"dev-token");
    test::LogCapture log;
    const QByteArray bytes = QByteArray(100 * 1024, 'p') + "public";
    auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", m_files.Write("public.kdc", bytes));
    UploadWorker().DoWork(task);
    ASSERT_EQ(task->State(), UploadTask::Uploading) << log.All().toStdString();
    EXPECT_EQ(ReadAll(server.ObjectFile(QString::fromStdWString(EntityOf(*task).objectKey))), bytes);

    UploadClient client;
    std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> policy(
        client.GetComponentUploadPolicy(L"proj-tls", L"public.kdc", EntityOf(*task).md5, L"md"));
    ASSERT_TRUE(Finish(policy.get()));
    ASSERT_NE(policy->Result(), nullptr) << log.All().toStdString();
    EXPECT_EQ(QString::fromStdWString(policy->Result()->Host()), publicUrl + "/storage/components");

    // The storage POST came to the terminator over TLS, and through it to the emulator.
    terminator.closeWriteChannel();
    ASSERT_TRUE(terminator.waitForFinished(10000));
    const QString seen = QString::fromLatin1(terminator.readAllStandardOutput());
    EXPECT_TRUE(seen.contains(QStringLiteral("seen POST /storage/components"))) << seen.toStdString();
    int posts = 0;
    for (const auto& request : server.Requests())
        posts += request.method == "POST" && request.target.rfind("/storage/", 0) == 0 ? 1 : 0;
    EXPECT_EQ(posts, 1);
}

#ifdef KADUHOZ_UPLOAD_EXE
// The command line says which leg refused which certificate in both callback
// modes: the store and storage of a plain emulator work, the platform's
// certificate is for another name.
TEST_F(TlsRoadTest, CommandLineNamesThePlatformAndTheRefusedCheckInBothCallbackModes)
{
    devserver::DevServerOptions plain;
    plain.dataDir = m_files.Root() + "/plain";
    devserver::DevServer store(plain);
    QString error;
    ASSERT_TRUE(store.Start(&error)) << error.toStdString();
    const auto platform = StartTls(m_files.Root() + "/tls", {"localhost.invalid"});
    const std::wstring path = m_files.Write("cli.kdc", QByteArray("command line over TLS"));

    for (const bool blocking : {false, true})
    {
        SCOPED_TRACE(blocking ? "blocking" : "asynchronous");
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"KADUHOZ_PLATFORM_URL", "KADUHOZ_STORE_URL", "KADUHOZ_TOKEN", "KADUHOZ_CA_FILE"})
            environment.remove(name);
        process.setProcessEnvironment(environment);
        QStringList args{"--json", "--platform", platform->PlatformUrl(), "--store", store.StoreUrl(),
                         "--token", "dev-token", "--ca-file", platform->TlsCaFile()};
        if (blocking)
            args << "--blocking";
        process.start(QStringLiteral(KADUHOZ_UPLOAD_EXE), args << QString::fromStdWString(path));
        ASSERT_TRUE(process.waitForFinished(60000));
        const QByteArray out = process.readAllStandardOutput();
        EXPECT_EQ(process.exitCode(), 1) << process.readAllStandardError().toStdString();
        const QJsonObject task =
            QJsonDocument::fromJson(out).object().value("tasks").toArray().at(0).toObject();
        EXPECT_EQ(task.value("error").toString(),
                  QStringLiteral("the platform at %1: certificate for localhost.invalid, not 127.0.0.1")
                      .arg(platform->PlatformUrl()))
            << out.toStdString();
    }
    EXPECT_TRUE(platform->Requests().empty());
}
#endif

// The emulator's own client of an external store verifies an https store's
// chain, against the system's CAs plus its CA file, and its name.
TEST_F(TlsRoadTest, ExternalStoreClientVerifiesTheStoreOverHttps)
{
    const auto right = StartTls(m_files.Root() + "/right", {"127.0.0.1"});
    const auto wrong = StartTls(m_files.Root() + "/wrong", {"localhost.invalid"});
    const QByteArray bytes("held by the store");
    auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", m_files.Write("held.kdc", bytes));
    Trust(right->TlsCaFile());
    PointHostAt(*right, right->StoreUrl());
    UploadWorker().DoWork(task);
    ASSERT_EQ(task->State(), UploadTask::Uploading);
    const QString key = QString::fromStdWString(EntityOf(*task).objectKey);

    struct Case
    {
        const char* label;
        const devserver::DevServer* store;
        bool caFile;
        const char* error;  // nullptr: the store answers
    };
    const std::vector<Case> cases = {
        {"trusted through its CA file", right.get(), true, nullptr},
        {"no CA file", right.get(), false, "certificate verify failed: unable to get local issuer certificate"},
        {"another name", wrong.get(), true, "certificate verify failed: IP address mismatch"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        devserver::ExternalStoreOptions options;
        options.endpoint = c.store->BaseUrl() + "/storage";
        options.bucket = "components";
        options.accessKey = "a";
        options.secretKey = "s";
        options.caFile = c.caFile ? c.store->TlsCaFile() : QString();
        const devserver::ExternalStore::Reply reply = devserver::ExternalStore(options).Get(key);
        if (c.error)
        {
            EXPECT_EQ(reply.status, 0);
            EXPECT_TRUE(reply.error.contains(QLatin1String(c.error), Qt::CaseInsensitive)) << reply.error.toStdString();
        }
        else
        {
            EXPECT_EQ(reply.status, 200) << reply.error.toStdString();
            EXPECT_EQ(QByteArray::fromStdString(reply.body), bytes);
        }
    }
}

#ifdef KADUHOZ_DEVSERVER_EXECUTABLE
// The emulator's program takes a public address and a CA file, and refuses
// ones it cannot use before it starts.
TEST_F(TlsRoadTest, DevServerProgramTakesAPublicUrlAndRefusesBadTlsOptions)
{
    struct Case
    {
        const char* label;
        QStringList arguments;
        int exitCode;         // 0: it runs
        const char* said;     // on standard error
    };
    const QStringList store = {"--s3-bucket", "b", "--s3-access-key", "a"};
    const std::vector<Case> cases = {
        {"a public https address", {"--public-url", "https://edge.example:8443/"}, 0,
         "policies send uploads to https://edge.example:8443/storage/components"},
        {"a public address of another scheme", {"--public-url", "ftp://edge.example"}, 2, "--public-url needs"},
        {"a public address with a password", {"--public-url", "https://u:p@edge.example"}, 2, "--public-url needs"},
        {"an unreadable CA file", {"--ca-file", m_files.Root() + "/none.pem"}, 2, "cannot read the CA file"},
        {"a store endpoint that is not a URL", QStringList{"--s3-endpoint", "127.0.0.1:7480"} + store, 2,
         "--s3-endpoint needs an http:// or https:// URL"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.label);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("KADUHOZ_S3_SECRET_KEY", "s");
        environment.remove("KADUHOZ_CA_FILE");
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(KADUHOZ_DEVSERVER_EXECUTABLE), QStringList{"--stdin-lifetime"} + c.arguments);
        ASSERT_TRUE(process.waitForStarted(10000));
        if (c.exitCode == 0)
        {
            while (!process.canReadLine() && process.state() == QProcess::Running)
                process.waitForReadyRead(10000);
            EXPECT_TRUE(process.readLine().startsWith("kaduhoz-devserver listening on http://127.0.0.1:"));
            process.closeWriteChannel();
        }
        ASSERT_TRUE(process.waitForFinished(10000));
        EXPECT_EQ(process.exitCode(), c.exitCode);
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        EXPECT_TRUE(err.contains(QLatin1String(c.said))) << err.toStdString();
    }
}
#endif

// How the host meets the server in one column of the table.
enum class Meeting {
    Trusted,     // https, its CA given through the settings
    NoCa,        // https, nothing trusted but the system's CAs
    WrongName,   // https, CA trusted, certificate for localhost.invalid
    PlainToTls,  // http:// to the TLS server
    TlsToPlain,  // https:// to a plain server
    // The host identity rule, CA trusted: the common name is never looked
    // at, an address matches only an address entry.
    CommonNameOnly,         // CN=127.0.0.1, no subjectAltName
    DnsNameForAnAddress,    // subjectAltName DNS:127.0.0.1
    CommonNameMatchesOnly,  // CN=127.0.0.1, subjectAltName DNS:localhost.invalid
    // The CA file holds the server's CA and then a block that is no
    // certificate: the setting is refused, so no leg trusts the CA.
    JunkInTheCaFile,
};

QString WithScheme(QString url, const char* scheme)
{
    return QString::fromLatin1(scheme) + url.mid(url.indexOf(QLatin1String("://")));
}

class TlsLegTest : public TlsRoadTest, public ::testing::WithParamInterface<Meeting>
{
};

// Every leg against one server, in the road's order: the store lookup (and
// the whole upload behind it), the storage POST alone, the platform's policy,
// the asynchronous and the blocking callback.
TEST_P(TlsLegTest, EachLegSucceedsOrSaysWhichCheckRefused)
{
    const Meeting meeting = GetParam();
    TlsHandshakeNote::SetUntrustedIssuerHint(QStringLiteral("trust its CA"));
    UploadSettings::SetRetryCount(2);  // a refusal is not tried again
    UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(1));

    devserver::DevServerOptions options;
    options.dataDir = m_files.Root() + "/data";
    options.tls = meeting != Meeting::TlsToPlain;
    if (meeting == Meeting::WrongName)
        options.tlsHosts = QStringList{QStringLiteral("localhost.invalid")};
    if (meeting == Meeting::CommonNameOnly)
        options.tlsHosts = QStringList{QStringLiteral("CN:127.0.0.1")};
    if (meeting == Meeting::DnsNameForAnAddress)
        options.tlsHosts = QStringList{QStringLiteral("DNS:127.0.0.1")};
    if (meeting == Meeting::CommonNameMatchesOnly)
        options.tlsHosts = QStringList{QStringLiteral("CN:127.0.0.1"), QStringLiteral("DNS:localhost.invalid")};
    devserver::DevServer server(options);
    QString error;
    ASSERT_TRUE(server.Start(&error)) << error.toStdString();
    if (meeting == Meeting::JunkInTheCaFile)
    {
        const QString withJunk = m_files.Root() + "/with-junk.pem";
        QFile out(withJunk);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(ReadAll(server.TlsCaFile()) + "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n"
                                                "-----END CERTIFICATE-----\n");
        out.close();
        std::wstring reason;
        EXPECT_FALSE(UploadSettings::SetCaCertificatesFile(withJunk.toStdWString(), &reason));
        EXPECT_TRUE(QString::fromStdWString(reason).contains("block 2 is not a valid certificate"))
            << QString::fromStdWString(reason).toStdString();
    }
    else if (meeting != Meeting::NoCa && meeting != Meeting::TlsToPlain)
        Trust(server.TlsCaFile());
    const char* scheme = meeting == Meeting::PlainToTls ? "http" : "https";
    const QString base = WithScheme(server.BaseUrl(), scheme);
    const QString authority = QStringLiteral("127.0.0.1:%1").arg(server.Port());

    QString words;  // what each refusal must say
    switch (meeting)
    {
    case Meeting::Trusted:
        break;
    case Meeting::NoCa:
    case Meeting::JunkInTheCaFile:
        words = QStringLiteral("issuer not trusted: trust its CA");
        break;
    case Meeting::CommonNameOnly:
        words = QStringLiteral("certificate not for 127.0.0.1");
        break;
    case Meeting::DnsNameForAnAddress:
        words = QStringLiteral("certificate for 127.0.0.1, not 127.0.0.1");
        break;
    case Meeting::CommonNameMatchesOnly:
        words = QStringLiteral("certificate for localhost.invalid, not 127.0.0.1");
        break;
    case Meeting::WrongName:
        words = QStringLiteral("certificate for localhost.invalid, not 127.0.0.1");
        break;
    case Meeting::PlainToTls:
        words = QStringLiteral("the server at %1 speaks TLS: use https://").arg(authority);
        break;
    case Meeting::TlsToPlain:
        words = QStringLiteral("the server at %1 does not speak TLS").arg(authority);
        break;
    }
    const bool refused = !words.isEmpty();

    EnvService::SetRybStructureEndPoint(base.toStdWString());
    UserService::Get()->SetToken(L"dev-token");
    UserService::Get()->SetUserId(L"user-1");
    const QByteArray bytes = QByteArray(200 * 1024, 'l') + "legs";
    const std::wstring path = m_files.Write("leg.kdc", bytes);
    const QString md5 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-tls";
    entity.categoryCode = L"door";
    entity.name = L"leg.kdc";
    entity.md5 = md5.toStdWString();
    entity.objectKey = L"k";

    struct Leg
    {
        const char* label;
        // Runs the leg; true when it succeeded. `said` gets the text that
        // tells the host why it failed.
        std::function<bool(QString& said)> run;
    };
    test::StoreStandIn store;  // plain HTTP: its policy sends the POST to the server under test
    const std::vector<Leg> legs = {
        {"store lookup",
         [&](QString& said) {
             EnvService::SetStoreServiceEndPoint((base + "/store").toStdWString());
             auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", path);
             UploadWorker().DoWork(task);
             said = QString::fromStdWString(task->FailureReason());
             if (task->State() != UploadTask::Uploading)
             {
                 EXPECT_EQ(task->Attempts(), 1) << said.toStdString();
                 EXPECT_TRUE(said.startsWith(QStringLiteral("store service ") + authority + ": ")) << said.toStdString();
                 return false;
             }
             entity = EntityOf(*task);
             return ReadAll(server.ObjectFile(QString::fromStdWString(entity.objectKey))) == bytes;
         }},
        {"storage POST",
         [&](QString& said) {
             // A real policy where the server can hand one out; any form where
             // the handshake comes first.
             std::shared_ptr<QivUploadPolicy> policy;
             if (!refused)
             {
                 EnvService::SetStoreServiceEndPoint((base + "/store").toStdWString());
                 policy = QivStoreClient().GetUploadPolicyByHttp(md5.toStdWString(), L"leg-post.kdc");
                 EXPECT_NE(policy, nullptr);
             }
             std::vector<std::pair<QString, QString>> form = {{"key", md5 + "/k/leg-post.kdc"}};
             QString key = md5 + "/k/leg-post.kdc";
             if (policy)
             {
                 form.clear();
                 for (const auto& parameter : policy->GetFormParameters())
                     form.emplace_back(QString::fromStdWString(parameter.first), QString::fromStdWString(parameter.second));
                 key = QString::fromStdWString(policy->ObjectKey());
             }
             store.SetPolicy(WithScheme(server.StorageUrl(), scheme), key, form);
             EnvService::SetStoreServiceEndPoint(store.Url().toStdWString());
             auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", path);
             UploadWorker().DoWork(task);
             said = QString::fromStdWString(task->FailureReason());
             if (task->State() != UploadTask::Uploading)
             {
                 EXPECT_EQ(task->Attempts(), 1) << said.toStdString();
                 EXPECT_TRUE(said.startsWith(QStringLiteral("storage host ") + authority + ": ")) << said.toStdString();
                 EXPECT_EQ(store.Targets().size(), 2u);  // the lookup and the policy, once each
                 return false;
             }
             return ReadAll(server.ObjectFile(key)) == bytes;
         }},
        {"platform policy",
         [&](QString& said) {
             UploadClient client;  // its network manager lives while the reply runs
             std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> reply(
                 client.GetComponentUploadPolicy(L"proj-tls", L"leg.kdc", entity.md5, L"md"));
             EXPECT_TRUE(Finish(reply.get()));
             said = QString::fromStdWString(reply->ErrorText());
             return reply->Result() && QString::fromStdWString(reply->Result()->Host()) == server.StorageUrl();
         }},
        {"asynchronous callback",
         [&](QString& said) {
             UploadClient client;
             std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
                 client.CallBackComponentUpload(entity));
             EXPECT_TRUE(Finish(reply.get()));
             said = QString::fromStdWString(reply->ErrorText());
             return reply->Result() && !reply->Result()->componentId.empty();
         }},
        {"blocking callback",
         [&](QString& said) {
             test::LogCapture log;
             const std::shared_ptr<ComponentUploadResult> result = UploadClient().CallBackComponentUploadByHttp(entity);
             const std::vector<QString> errors = log.Texts(Level::Error);
             said = QStringList(errors.begin(), errors.end()).join('\n');
             return result && !result->componentId.empty();
         }},
    };
    for (const Leg& leg : legs)
    {
        SCOPED_TRACE(leg.label);
        QString said;
        const bool succeeded = leg.run(said);
        EXPECT_EQ(succeeded, !refused) << said.toStdString();
        if (refused) {
            EXPECT_TRUE(said.contains(words)) << "expected \"" << words.toStdString() << "\" in:\n" << said.toStdString();
        }
    }
    if (refused) {
        EXPECT_TRUE(server.Requests().empty());  // not one request got past the handshake
    } else {
        EXPECT_EQ(server.Components(QStringLiteral("proj-tls")).size(), 1u);  // both callbacks: one component
    }
}

INSTANTIATE_TEST_SUITE_P(Meetings, TlsLegTest,
                         ::testing::Values(Meeting::Trusted, Meeting::NoCa, Meeting::WrongName, Meeting::PlainToTls,
                                           Meeting::TlsToPlain, Meeting::CommonNameOnly, Meeting::DnsNameForAnAddress,
                                           Meeting::CommonNameMatchesOnly, Meeting::JunkInTheCaFile),
                         [](const ::testing::TestParamInfo<Meeting>& info) {
                             switch (info.param)
                             {
                             case Meeting::Trusted: return std::string("TrustedThroughTheCaSettings");
                             case Meeting::NoCa: return std::string("NoCa");
                             case Meeting::WrongName: return std::string("CertificateForAnotherName");
                             case Meeting::PlainToTls: return std::string("HttpToATlsServer");
                             case Meeting::TlsToPlain: return std::string("HttpsToAPlainServer");
                             case Meeting::CommonNameOnly: return std::string("CommonNameOnly");
                             case Meeting::DnsNameForAnAddress: return std::string("DnsNameForAnAddress");
                             case Meeting::CommonNameMatchesOnly: return std::string("CommonNameMatchesOnly");
                             case Meeting::JunkInTheCaFile: return std::string("JunkInTheCaFile");
                             }
                             return std::string();
                         });

} // namespace

namespace {

// A handshake that stalls once, or is reset once, is tried again (with
// retries on) and the upload goes through: neither is a refusal of TLS.
TEST_F(TlsRoadTest, AHandshakeThatStallsOrIsResetOnceIsTriedAgain)
{
    const auto server = StartTls(m_files.Root() + "/data", {"127.0.0.1"});
    Trust(server->TlsCaFile());
    UploadSettings::SetRetryCount(2);
    UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(1));
    QivStoreClient::SetTimeout(std::chrono::milliseconds(500));
    for (const test::FaultyRelay::Fault fault : {test::FaultyRelay::Fault::Stall, test::FaultyRelay::Fault::Reset}) {
        const char* label = fault == test::FaultyRelay::Fault::Stall ? "stall" : "reset";
        SCOPED_TRACE(label);
        // Bytes of its own: not stored yet, so the whole road runs.
        const std::wstring path = m_files.Write(QStringLiteral("%1.kdc").arg(label), QByteArray("tried again: ") + label);
        test::FaultyRelay relay(fault, server->Port());
        ASSERT_TRUE(relay.Start());
        PointHostAt(*server, QStringLiteral("https://127.0.0.1:%1/store").arg(relay.Port()));
        auto task = std::make_shared<UploadTask>(L"proj-tls", L"door", path);
        UploadWorker().DoWork(task);
        EXPECT_EQ(task->State(), UploadTask::Uploading) << QString::fromStdWString(task->FailureReason()).toStdString();
        EXPECT_EQ(task->Attempts(), 2);
    }
    QivStoreClient::SetTimeout(std::chrono::milliseconds(0));
}

} // namespace

namespace {

// The Qt leg refuses a certificate its own rule accepts (a matching common
// name, no matching entry) before the request goes out; the same client's
// next requests, which could find a kept connection, are refused as well.
TEST_F(TlsRoadTest, OneClientSendsNothingToAPeerItsIdentityCheckRefused)
{
    const auto server =
        StartTls(m_files.Root() + "/data", {QStringLiteral("CN:127.0.0.1"), QStringLiteral("DNS:localhost.invalid")});
    Trust(server->TlsCaFile());
    PointHostAt(*server, server->StoreUrl());
    const UploadClient client;
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-tls";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> policy(
            client.GetComponentUploadPolicy(L"proj-tls", L"a.kdc", L"0123456789abcdef0123456789abcdef", L"md"));
        ASSERT_TRUE(Finish(policy.get()));
        EXPECT_TRUE(QString::fromStdWString(policy->ErrorText()).contains("certificate for localhost.invalid, not 127.0.0.1"));
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> callback(client.CallBackComponentUpload(entity));
        ASSERT_TRUE(Finish(callback.get()));
        EXPECT_FALSE(callback->Result());
    }
    EXPECT_TRUE(server->Requests().empty());
}

} // namespace
