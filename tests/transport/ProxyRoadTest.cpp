// Every leg through a real proxy (tinyproxy), on both HTTP stacks: the store
// lookup and policy, the storage POST, the platform's policy and callback
// (Qt) and the blocking callback (cpprest). The servers sit behind a door
// that lets in only the proxy's connections, so a leg that goes around the
// proxy fails and is counted.

#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTask.h>
#include <UploadWorker/UploadWorker.h>

#include <support/LogCapture.h>
#include <support/ProxyOnlyGate.h>
#include <support/ScriptedHttpServer.h>
#include <support/TempFiles.h>
#include <support/TinyProxy.h>

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

using namespace kaduhoz;

namespace {

// Runs the event loop until the reply finished; false when it did not in time.
bool Finish(CustomReplyBase* reply)
{
    if (!reply)
        return false;
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(20000);
    while (!reply->IsFinished() && limit.isActive())
        loop.processEvents(QEventLoop::WaitForMoreEvents, 50);
    return reply->IsFinished();
}

// What each leg came to.
struct Road
{
    bool uploaded = false;       // lookup, policy and storage POST
    bool asyncPolicy = false;    // the platform's policy, Qt
    bool asyncCallback = false;  // the callback, Qt
    bool blockingCallback = false;
    QString errors;              // every failure's text and the log
};

Road RunRoad(const QString& base, test::TempFiles& files, const QString& name)
{
    EnvService::SetRybStructureEndPoint(base.toStdWString());
    EnvService::SetStoreServiceEndPoint((base + "/store").toStdWString());
    UserService::Get()->SetToken(L"dev-token");
    UserService::Get()->SetUserId(L"user-1");
    test::LogCapture log;
    Road road;

    auto task = std::make_shared<UploadTask>(L"proj-proxy", L"door",
                                             files.Write(name, QByteArray(200 * 1024, 'p') + name.toUtf8()));
    UploadWorker worker;
    worker.DoWork(task);
    road.uploaded = task->State() == UploadTask::Uploading;
    road.errors += QString::fromStdWString(task->FailureReason()) + '\n';

    UploadClient client;
    std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> policy(
        client.GetComponentUploadPolicy(L"proj-proxy", name.toStdWString(), L"00000000000000000000000000000000", L"md"));
    road.asyncPolicy = Finish(policy.get()) && policy->ErrorText().empty() && policy->Result();
    if (policy)
        road.errors += QString::fromStdWString(policy->ErrorText()) + '\n';

    if (road.uploaded) {
        const QJsonObject body = QJsonDocument::fromJson(QByteArray::fromStdString(task->GetBodyDataString())).object();
        CallbackComponentUploadEntiy entity;
        entity.projectId = L"proj-proxy";
        entity.categoryCode = L"door";
        entity.name = body.value("name").toString().toStdWString();
        entity.md5 = body.value("md5").toString().toStdWString();
        entity.objectKey = body.value("objectKey").toString().toStdWString();
        // A client of its own: the POST is its manager's first request, with
        // no proxy challenge answered before.
        UploadClient callbackClient;
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> callback(
            callbackClient.CallBackComponentUpload(entity));
        road.asyncCallback = Finish(callback.get()) && callback->Result();
        if (callback)
            road.errors += QString::fromStdWString(callback->ErrorText()) + '\n';
        road.blockingCallback = client.CallBackComponentUploadByHttp(entity) != nullptr;
    }
    road.errors += log.All();
    return road;
}

class ProxyRoadTest : public ::testing::TestWithParam<bool>  // https
{
protected:
    void SetUp() override
    {
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(name);
        qunsetenv("SSL_CERT_FILE");
    }
    void TearDown() override
    {
        UploadSettings::Reset();
        for (const char* name : {"http_proxy", "https_proxy", "no_proxy"})
            qunsetenv(name);
    }

    bool Https() const { return GetParam(); }
    QString Scheme() const { return Https() ? QStringLiteral("https") : QStringLiteral("http"); }

    // The emulator behind the door, reached by the door's address.
    void StartBehindGate(const test::TinyProxy& proxy)
    {
        m_gate = std::make_unique<test::ProxyOnlyGate>();
        m_base = QStringLiteral("%1://127.0.0.1:%2").arg(Scheme()).arg(m_gate->Port());
        StartServer(m_base);
        m_gate->Open(m_server->Port(), proxy.Pid());
    }
    // The emulator reached directly.
    void StartDirect()
    {
        StartServer(QString());
        m_base = m_server->BaseUrl();
    }

    void StartServer(const QString& publicUrl)
    {
        devserver::DevServerOptions options;
        options.dataDir = m_files.Root() + "/data";
        options.tls = Https();
        options.publicUrl = publicUrl;
        m_server = std::make_unique<devserver::DevServer>(options);
        QString error;
        ASSERT_TRUE(m_server->Start(&error)) << error.toStdString();
        if (Https()) {
            ASSERT_TRUE(UploadSettings::SetCaCertificatesFile(m_server->TlsCaFile().toStdWString()));
        }
    }

    // Every request line the proxy took is to the server's door, each leg's
    // among them: CONNECT for https, the whole request for http.
    void ExpectEveryLegThroughTheProxy(const test::TinyProxy& proxy, int since)
    {
        const QStringList requests = proxy.Requests().mid(since);
        const QString door = QStringLiteral("127.0.0.1:%1").arg(m_gate->Port());
        ASSERT_FALSE(requests.isEmpty()) << proxy.Log().toStdString();
        if (Https()) {
            for (const QString& request : requests)
                EXPECT_EQ(request, "CONNECT " + door + " HTTP/1.1");
        } else {
            const QString prefix = "http://" + door;
            for (const char* leg : {"GET %1/store/objects", "GET %1/store/policy", "POST %1/storage/components",
                                    "GET %1/structural/project/proj-proxy/suite/upload/uri",
                                    "POST %1/structural/v2/project/proj-proxy/suite/upload"}) {
                const QString start = QString::fromLatin1(leg).arg(prefix);
                EXPECT_TRUE(std::any_of(requests.begin(), requests.end(),
                                        [&](const QString& request) { return request.startsWith(start); }))
                    << start.toStdString() << " in\n" << requests.join('\n').toStdString();
            }
            // The two callbacks, asynchronous and blocking.
            EXPECT_EQ(requests.filter("POST " + prefix + "/structural/v2/").size(), 2) << requests.join('\n').toStdString();
        }
        EXPECT_EQ(m_gate->Refused(), 0);
        EXPECT_GT(m_gate->Passed(), 0);
    }

    test::TempFiles m_files;
    std::unique_ptr<test::ProxyOnlyGate> m_gate;
    std::unique_ptr<devserver::DevServer> m_server;
    QString m_base;
};

TEST_P(ProxyRoadTest, EveryLegGoesThroughTheProxySetOrFromTheEnvironment)
{
    test::TinyProxy proxy;
    ASSERT_TRUE(proxy.Started()) << proxy.Error().toStdString();
    StartBehindGate(proxy);

    struct Case { const char* what; void (*configure)(const test::TinyProxy&); };
    const Case cases[] = {
        {"SetProxy", [](const test::TinyProxy& p) { ASSERT_TRUE(UploadSettings::SetProxy(p.Url().toStdString())); }},
        {"the environment", [](const test::TinyProxy& p) {
             qputenv("http_proxy", p.Url().toUtf8());
             qputenv("https_proxy", p.Url().toUtf8());
             UploadSettings::SetProxyFromEnvironment(true);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        UploadSettings::SetProxy(std::string());
        UploadSettings::SetProxyFromEnvironment(false);
        c.configure(proxy);
        const int since = proxy.Requests().size();
        const Road road = RunRoad(m_base, m_files, QStringLiteral("through-%1.kdc").arg(n++));
        EXPECT_TRUE(road.uploaded) << c.what << ": " << road.errors.toStdString();
        EXPECT_TRUE(road.asyncPolicy) << c.what << ": " << road.errors.toStdString();
        EXPECT_TRUE(road.asyncCallback) << c.what << ": " << road.errors.toStdString();
        EXPECT_TRUE(road.blockingCallback) << c.what << ": " << road.errors.toStdString();
        ExpectEveryLegThroughTheProxy(proxy, since);
    }
}

// The door works: without a proxy every leg is refused at it.
TEST_P(ProxyRoadTest, WithoutAProxyTheDoorRefusesEveryLeg)
{
    test::TinyProxy proxy;
    ASSERT_TRUE(proxy.Started()) << proxy.Error().toStdString();
    StartBehindGate(proxy);
    const Road road = RunRoad(m_base, m_files, QStringLiteral("direct.kdc"));
    EXPECT_FALSE(road.uploaded);
    EXPECT_FALSE(road.asyncPolicy);
    EXPECT_GT(m_gate->Refused(), 0);
    EXPECT_EQ(m_gate->Passed(), 0);
    EXPECT_TRUE(proxy.Requests().isEmpty());
}

TEST_P(ProxyRoadTest, HostsTheNoProxyListNamesGoDirect)
{
    test::TinyProxy proxy;
    ASSERT_TRUE(proxy.Started()) << proxy.Error().toStdString();
    StartDirect();
    struct Case { const char* what; void (*configure)(const test::TinyProxy&); };
    const Case cases[] = {
        {"SetNoProxy", [](const test::TinyProxy& p) {
             ASSERT_TRUE(UploadSettings::SetProxy(p.Url().toStdString()));
             UploadSettings::SetNoProxy("localhost, 127.0.0.1");
         }},
        {"no_proxy", [](const test::TinyProxy& p) {
             qputenv("http_proxy", p.Url().toUtf8());
             qputenv("https_proxy", p.Url().toUtf8());
             qputenv("no_proxy", "127.0.0.0/8");
             UploadSettings::SetProxyFromEnvironment(true);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        UploadSettings::Reset();
        if (Https()) {
            ASSERT_TRUE(UploadSettings::SetCaCertificatesFile(m_server->TlsCaFile().toStdWString()));
        }
        c.configure(proxy);
        const Road road = RunRoad(m_base, m_files, QStringLiteral("direct-%1.kdc").arg(n++));
        EXPECT_TRUE(road.uploaded && road.asyncPolicy && road.asyncCallback && road.blockingCallback)
            << c.what << ": " << road.errors.toStdString();
        EXPECT_TRUE(proxy.Requests().isEmpty()) << c.what << ": " << proxy.Log().toStdString();
    }
}

// A proxy that asks for a password: none gets its 407 on every leg, the
// right one passes, a wrong one fails with a text that says so, once (no
// retry can make a wrong password right), and the password shows nowhere.
TEST_P(ProxyRoadTest, BasicAuthenticationOnEveryLeg)
{
    const QString password = QStringLiteral("pw-Z9x-secret");
    test::TinyProxy proxy(test::TinyProxy::Options{QStringLiteral("ann"), password});
    ASSERT_TRUE(proxy.Started()) << proxy.Error().toStdString();
    StartBehindGate(proxy);
    UploadSettings::SetRetryCount(3);
    UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(1));

    struct Case { const char* what; QString url; bool passes; };
    const Case cases[] = {
        {"no credentials", proxy.Url(), false},
        {"the right password", proxy.Url(QStringLiteral("ann"), password), true},
        {"a wrong password", proxy.Url(QStringLiteral("ann"), QStringLiteral("wrong-Q7-pass")), false},
    };
    int n = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(UploadSettings::SetProxy(c.url.toStdString()));
        const int since = proxy.Requests().size();
        const size_t requestsBefore = m_server->Requests().size();
        const Road road = RunRoad(m_base, m_files, QStringLiteral("auth-%1.kdc").arg(n++));
        EXPECT_EQ(road.uploaded, c.passes) << c.what << ": " << road.errors.toStdString();
        EXPECT_EQ(road.asyncPolicy, c.passes) << c.what << ": " << road.errors.toStdString();
        EXPECT_FALSE(road.errors.contains(password)) << road.errors.toStdString();
        EXPECT_FALSE(road.errors.contains(QLatin1String("wrong-Q7-pass"))) << road.errors.toStdString();
        if (c.passes) {
            EXPECT_TRUE(road.asyncCallback && road.blockingCallback) << c.what << ": " << road.errors.toStdString();
            ExpectEveryLegThroughTheProxy(proxy, since);
            // The credentials are the proxy's: never inside a tunnel, never
            // passed on to a server.
            for (const auto& request : m_server->Requests())
                EXPECT_EQ(request.Header("Proxy-Authorization"), "") << request.method << " " << request.target;
            continue;
        }
        // tinyproxy answers a wrong password with 401, a missing one with 407.
        EXPECT_TRUE(road.errors.contains(QLatin1String("407")) || road.errors.contains(QLatin1String("401")))
            << c.what << ": " << road.errors.toStdString();
        // The store lookup and the policy request once each, although three
        // retries are allowed; Qt's stack answers the proxy's challenge once.
        const QStringList requests = proxy.Requests().mid(since);
        const QString all = requests.join('\n');
        if (Https()) {
            EXPECT_LE(requests.size(), 4) << c.what << ":\n" << all.toStdString();
        } else {
            EXPECT_EQ(requests.filter(QStringLiteral("/store/objects")).size(), 1) << c.what << ":\n" << all.toStdString();
            EXPECT_EQ(requests.filter(QStringLiteral("/store/policy")).size(), 1) << c.what << ":\n" << all.toStdString();
        }
        EXPECT_TRUE(road.errors.contains(QLatin1String("proxy"), Qt::CaseInsensitive) || !Https()) << road.errors.toStdString();
        EXPECT_EQ(m_server->Requests().size(), requestsBefore) << c.what;
    }
}

// A proxy variable that does not parse fails each leg with the variable's
// name, where going direct would bypass the proxy the user meant.
TEST_P(ProxyRoadTest, AProxyVariableThatDoesNotParseFailsEveryLegWithItsName)
{
    StartDirect();
    UploadSettings::SetRetryCount(3);  // a setting stays wrong: not tried again
    UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(1));
    qputenv(Https() ? "https_proxy" : "http_proxy", "http://ann:var-PW-8@proxy.invalid:port");
    UploadSettings::SetProxyFromEnvironment(true);
    const Road road = RunRoad(m_base, m_files, QStringLiteral("bad-variable.kdc"));
    EXPECT_FALSE(road.uploaded);
    EXPECT_FALSE(road.asyncPolicy);
    EXPECT_TRUE(road.errors.contains(Https() ? "https_proxy" : "http_proxy")) << road.errors.toStdString();
    EXPECT_FALSE(road.errors.contains("var-PW-8")) << road.errors.toStdString();
    EXPECT_TRUE(m_server->Requests().empty());
    EXPECT_FALSE(road.errors.contains("retrying")) << road.errors.toStdString();
}

// A proxy that relays plain HTTP may close each connection after its answer
// without saying so, and a request sent as that close comes would be lost:
// a connection to a proxy is kept only on an answer that says it will be.
// Direct, HTTP/1.1's default holds: kept unless the answer says close.
TEST(ProxyConnectionTest, KeptOnlyWhenTheProxysAnswerSaysItWillBe)
{
    const std::string answer = R"({"md5": "", "objectKey": "k/1", "host": "http://127.0.0.1:1/b", "formParameters": []})";
    using Fields = std::vector<std::pair<std::string, std::string>>;
    struct Case { const char* what; bool proxy; Fields fields; int connections; };
    const Case cases[] = {
        {"proxy, nothing said", true, {}, 3},
        {"proxy, Connection: keep-alive", true, {{"Connection", "keep-alive"}}, 1},
        {"proxy, Proxy-Connection: Keep-Alive", true, {{"Proxy-Connection", "Keep-Alive"}}, 1},
        {"proxy, keep-alive among other options", true, {{"Connection", "Upgrade , keep-alive"}}, 1},
        {"proxy, an option that only looks like it", true, {{"Connection", "keep-alive-not"}}, 3},
        {"direct, nothing said", false, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Fields fields = c.fields;
        fields.emplace_back("Content-Type", "application/json");
        test::ScriptedHttpServer server([&](test::ScriptedHttpServer::Exchange& exchange) {
            exchange.Reply(200, answer, fields);
        });
        UploadSettings::Reset();
        // Through the proxy, the store's address is one nothing listens on.
        const std::string store = c.proxy ? "http://127.0.0.1:9/store" : server.Url() + "/store";
        if (c.proxy) {
            ASSERT_TRUE(UploadSettings::SetProxy(server.Url()));
        }
        EnvService::SetStoreServiceEndPoint(QString::fromStdString(store).toStdWString());
        QivStoreClient client;
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(client.GetObjectKeyByHttp(L"0123456789abcdef0123456789abcdef"), L"k/1") << i;
        EXPECT_EQ(server.Connections(), c.connections);
        const auto requests = server.Requests();
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].target.rfind(c.proxy ? store : "/store", 0), 0u) << requests[0].target;
    }
    UploadSettings::Reset();
}

INSTANTIATE_TEST_SUITE_P(Scheme, ProxyRoadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

} // namespace
