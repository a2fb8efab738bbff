// The whole road against a real S3-compatible store: the library uploads
// through the agent with policies the emulator hands out for the Ceph store
// (external store mode), the blocking callback registers each file with the
// emulator, which first checks the object in the store with a signed HEAD.
#include <gtest/gtest.h>  // before cpprest, whose U() clashes with gtest

#include "CephStore.h"

#include <client/DevServerFixture.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStringList>
#include <QUuid>

#include <ostream>

#include <memory>
#include <string>
#include <vector>

using namespace kaduhoz;
using namespace kaduhoz::test;

namespace {

QString Field(const std::string& body, const char* key)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(QLatin1String(key)).toString();
}

QString Unquoted(const std::string& etag)
{
    QString text = QString::fromStdString(etag);
    if (text.startsWith('"') && text.endsWith('"') && text.size() >= 2)
        text = text.mid(1, text.size() - 2);
    return text;
}

CallbackComponentUploadEntiy EntityOf(const UploadTask& task)
{
    const std::string body = task.GetBodyDataString();
    CallbackComponentUploadEntiy entity;
    entity.projectId = task.ProjectId();
    entity.categoryCode = task.CategoryCode();
    entity.name = Field(body, "name").toStdWString();
    entity.md5 = Field(body, "md5").toStdWString();
    entity.objectKey = Field(body, "objectKey").toStdWString();
    return entity;
}

// The emulator in external store mode, pointed at the Ceph store, and the
// host's services pointed at the emulator. Every case runs in a process of
// its own, so the agent starts once per case.
class CephFixture
{
public:
    explicit CephFixture(devserver::DevServerOptions options = {})
    {
        if (!store.Error().isEmpty())
            return;
        options.external = store.Options();
        emulator = std::make_unique<DevServerFixture>(options);
        QString error;
        if (!emulator->Start(&error)) {
            startError = error;
            return;
        }
        emulator->ConfigureHost();
        UploadAgent::Start();
    }

    // Empty when the store and the emulator run, else why not.
    QString Error() const { return !store.Error().isEmpty() ? store.Error() : startError; }

    devserver::DevServer& Server() { return emulator->Server(); }

    // A project of its own per case: the store's bucket is shared by the group.
    const std::wstring project = L"ceph-" + QUuid::createUuid().toString(QUuid::Id128).toStdWString();

    // Uploads the files; gives the tasks that this call added, in order.
    std::vector<std::shared_ptr<UploadTask>> Upload(const std::vector<std::wstring>& paths)
    {
        const std::size_t before = UploadTaskManager::Get()->GetTasks().size();
        UploadTaskManager::Get()->AddTaskFromFiles(project, L"cat", paths);
        const auto tasks = UploadTaskManager::Get()->GetTasks();
        return {tasks.begin() + static_cast<std::ptrdiff_t>(before), tasks.end()};
    }

    CephStore store;
    QString startError;
    std::unique_ptr<DevServerFixture> emulator;
};

#define ASSERT_STORE_RUNS(fixture) ASSERT_TRUE((fixture).Error().isEmpty()) << (fixture).Error().toStdString()

// The task uploaded and registered, the store holding exactly the bytes.
void ExpectStoredAndRegistered(CephFixture& ceph, const UploadTask& task, const QByteArray* bytes, qint64 size,
                               const QString& md5)
{
    ASSERT_NE(task.State(), UploadTask::Failed);
    const std::string body = task.GetBodyDataString();
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(Field(body, "md5"), md5);
    const QString key = Field(body, "objectKey");

    const devserver::ExternalStore::Reply head = ceph.store.Client().Head(key);
    EXPECT_EQ(head.status, 200) << head.error.toStdString();
    EXPECT_EQ(Unquoted(head.etag), md5);
    EXPECT_EQ(head.contentLength, size);
    if (bytes) {
        const devserver::ExternalStore::Reply get = ceph.store.Client().Get(key);
        ASSERT_EQ(get.status, 200) << get.body;
        EXPECT_TRUE(QByteArray::fromStdString(get.body) == *bytes) << "the stored bytes differ from the file";
    }

    UploadClient client;
    const auto registered = client.CallBackComponentUploadByHttp(EntityOf(task));
    ASSERT_TRUE(registered) << "the emulator did not register " << key.toStdString();
    EXPECT_EQ(ceph.Server().ObjectKeyForMd5(md5), key);
}

TEST(CephStoreTest, FilesArriveWholeWithTheTaskMd5AsETagAndAreRegistered)
{
    CephFixture ceph;
    ASSERT_STORE_RUNS(ceph);
    TempFiles files;
    struct FileCase { QString name; QByteArray bytes; };
    const std::vector<FileCase> cases = {
        {"empty.kdc", QByteArray()},
        {"text.kdc", QByteArray("a small text file\r\n")},
        {QString::fromUtf8("梁 KL-1 \"quoted\".kdz"), RandomBytes(200 * 1024, 7)},
        {"several-mib.bin", RandomBytes(5 * 1024 * 1024 + 13, 8)},
    };
    std::vector<std::wstring> paths;
    for (const FileCase& c : cases)
        paths.push_back(files.Write(c.name, c.bytes));
    const auto tasks = ceph.Upload(paths);
    ASSERT_EQ(tasks.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name.toStdString());
        ExpectStoredAndRegistered(ceph, *tasks[i], &cases[i].bytes, cases[i].bytes.size(), Md5Hex(cases[i].bytes));
    }
    EXPECT_EQ(ceph.Server().Components(QString::fromStdWString(ceph.project)).size(), cases.size());
}

TEST(CephStoreTest, TwoHundredSmallFiles)
{
    CephFixture ceph;
    ASSERT_STORE_RUNS(ceph);
    TempFiles files;
    std::vector<QByteArray> contents;
    std::vector<std::wstring> paths;
    for (int i = 0; i < 200; ++i) {
        contents.push_back(RandomBytes(1024 + i * 37, 1000u + static_cast<unsigned>(i)));
        paths.push_back(files.Write(QStringLiteral("small-%1.kdc").arg(i), contents.back()));
    }
    const auto tasks = ceph.Upload(paths);
    ASSERT_EQ(tasks.size(), contents.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectStoredAndRegistered(ceph, *tasks[i], &contents[i], contents[i].size(), Md5Hex(contents[i]));
    }
    EXPECT_EQ(ceph.Server().Components(QString::fromStdWString(ceph.project)).size(), contents.size());
}

TEST(CephStoreTest, FileHoldingTheDelimiterIsAcceptedUnderItsRandomBoundary)
{
    CephFixture ceph;
    ASSERT_STORE_RUNS(ceph);
    TempFiles files;
    const QByteArray bytes = RandomBytes(4096, 3) + "\r\n--9431149156168\r\nContent-Disposition: form-data; "
                                                    "name=\"file\"\r\n\r\n--9431149156168--\r\n" + RandomBytes(4096, 4);
    const auto tasks = ceph.Upload({files.Write("delimiter.kdc", bytes)});
    ASSERT_EQ(tasks.size(), 1u);
    ExpectStoredAndRegistered(ceph, *tasks[0], &bytes, bytes.size(), Md5Hex(bytes));
}

TEST(CephStoreTest, CallbackRegistersOnlyWhatTheStoreHoldsWithThatMd5)
{
    CephFixture ceph;
    ASSERT_STORE_RUNS(ceph);
    const QByteArray bytes("placed straight into the store");
    const QString key = QStringLiteral("direct/") + QUuid::createUuid().toString(QUuid::Id128) + "/d.kdc";
    const devserver::ExternalStore::Reply put = ceph.store.Client().Put(key, bytes.toStdString());
    ASSERT_EQ(put.status, 200) << put.body << put.error.toStdString();

    struct Case { const char* label; QString key; QString md5; bool registered; };
    const std::vector<Case> cases = {
        {"another md5", key, Md5Hex("other bytes"), false},
        {"a key the store does not hold", key + ".missing", Md5Hex(bytes), false},
        {"the key and md5 the store holds", key, Md5Hex(bytes), true},
    };
    UploadClient client;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CallbackComponentUploadEntiy entity;
        entity.projectId = ceph.project;
        entity.categoryCode = L"cat";
        entity.name = L"d.kdc";
        entity.md5 = c.md5.toStdWString();
        entity.objectKey = c.key.toStdWString();
        EXPECT_EQ(static_cast<bool>(client.CallBackComponentUploadByHttp(entity)), c.registered);
        EXPECT_EQ(ceph.Server().Components(QString::fromStdWString(ceph.project)).size(), c.registered ? 1u : 0u);
    }
    EXPECT_EQ(ceph.Server().ObjectKeyForMd5(Md5Hex(bytes)), key);
}

// Policies the store must refuse: the task fails and nothing is registered.
struct RefusedCase {
    const char* label;
    void (*apply)(devserver::DevServerOptions&);
    int status;                       // what the store answers the form
    const char* code;
};

void PrintTo(const RefusedCase& c, std::ostream* out)
{
    *out << c.label;
}

// Runs curl and gives its standard output; the test fails when curl does not run.
QByteArray Curl(const QStringList& args)
{
    QProcess curl;
    curl.start(QStringLiteral("curl"), QStringList{"-s", "--max-time", "60"} + args);
    if (!curl.waitForFinished(90000) || curl.exitStatus() != QProcess::NormalExit) {
        ADD_FAILURE() << "curl did not run: " << curl.errorString().toStdString();
        return {};
    }
    return curl.readAllStandardOutput();
}

// Posts a policy the emulator hands out, as a browser would, straight to the
// store: gives the store's status line and body.
QByteArray PostPolicyForm(CephFixture& ceph, const QString& path, const QByteArray& bytes)
{
    const QJsonObject policy = QJsonDocument::fromJson(
        Curl({ceph.Server().StoreUrl() + "/policy?md5=" + Md5Hex(bytes) + "&name=refused.kdc"})).object();
    QStringList args{"-w", "\n%{http_code}"};
    for (const QJsonValue field : policy.value("formParameters").toArray())
        args << "--form-string" << field["name"].toString() + "=" + field["value"].toString();
    args << "-F" << "file=@" + path << policy.value("host").toString();
    return Curl(args);
}

class CephRefusedPolicyTest : public ::testing::TestWithParam<RefusedCase>
{
};

TEST_P(CephRefusedPolicyTest, FailsTheTaskAndRegistersNothing)
{
    devserver::DevServerOptions options;
    GetParam().apply(options);
    CephFixture ceph(options);
    ASSERT_STORE_RUNS(ceph);
    TempFiles files;
    const QByteArray bytes = RandomBytes(64 * 1024, 11);
    const auto tasks = ceph.Upload({files.Write("refused.kdc", bytes)});
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->State(), UploadTask::Failed);
    EXPECT_TRUE(tasks[0]->GetBodyDataString().empty());
    EXPECT_TRUE(ceph.Server().Components(QString::fromStdWString(ceph.project)).empty());
    EXPECT_EQ(ceph.Server().ObjectKeyForMd5(Md5Hex(bytes)), "");

    // The store refused it for the flaw of the policy, not for anything else.
    const QByteArray answer = PostPolicyForm(ceph, files.Path("refused.kdc"), bytes);
    EXPECT_TRUE(answer.endsWith("\n" + QByteArray::number(GetParam().status))) << answer.toStdString();
    EXPECT_TRUE(answer.contains("<Code>" + QByteArray(GetParam().code) + "</Code>")) << answer.toStdString();
}

// Ceph answers AccessDenied where S3 says SignatureDoesNotMatch.
const RefusedCase kRefusedCases[] = {
    {"TamperedSignature", [](devserver::DevServerOptions& o) { o.policyTestHooks.tamperSignature = true; }, 403,
     "AccessDenied"},
    {"ExpiredPolicy", [](devserver::DevServerOptions& o) { o.policyTestHooks.lifetimeSeconds = -60; }, 403,
     "AccessDenied"},
    {"KeyOutsideThePolicy", [](devserver::DevServerOptions& o) { o.policyTestHooks.keyOutsidePolicy = true; }, 403,
     "AccessDenied"},
    {"FileOverTheSizeRange", [](devserver::DevServerOptions& o) { o.maxObjectBytes = 1024; }, 400, "EntityTooLarge"},
};

INSTANTIATE_TEST_SUITE_P(Policies, CephRefusedPolicyTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return info.param.label; });

// Kept apart by its name so that a pass can leave it out: 1 GiB through the
// library, which holds a file whole until the transfer engine streams it.
TEST(CephLargeFileTest, OneGibibyteFileArrivesWhole)
{
    CephFixture ceph;
    ASSERT_STORE_RUNS(ceph);
    TempFiles files;
    const qint64 size = qint64(1) << 30;
    const QString path = files.Path("large.bin");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    QCryptographicHash md5(QCryptographicHash::Md5);
    const int chunk = 16 << 20;
    for (qint64 written = 0; written < size; written += chunk) {
        const QByteArray bytes = RandomBytes(chunk, 500u + static_cast<unsigned>(written / chunk));
        md5.addData(bytes);
        ASSERT_EQ(file.write(bytes), chunk);
    }
    file.close();
    const auto tasks = ceph.Upload({path.toStdWString()});
    ASSERT_EQ(tasks.size(), 1u);
    ExpectStoredAndRegistered(ceph, *tasks[0], nullptr, size, QString::fromLatin1(md5.result().toHex()));
}

#ifdef KADUHOZ_UPLOAD_EXE
// The command line with its embedded emulator in external store mode.
TEST(CephStoreTest, CommandLineUploadsThroughTheStore)
{
    const CephStore store;
    ASSERT_TRUE(store.Error().isEmpty()) << store.Error().toStdString();
    TempFiles files;
    const QByteArray first = RandomBytes(300 * 1024, 21);
    const QByteArray second("second file\n");
    const std::wstring firstPath = files.Write("cli-1.kdc", first);
    const std::wstring secondPath = files.Write("cli-2.kdc", second);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KADUHOZ_PLATFORM_URL", "KADUHOZ_STORE_URL", "KADUHOZ_TOKEN", "KADUHOZ_S3_ACCESS_KEY"})
        environment.remove(name);
    environment.insert("KADUHOZ_S3_SECRET_KEY", store.Options().secretKey);
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KADUHOZ_UPLOAD_EXE),
                  {"--json", "--s3-endpoint", store.Options().endpoint, "--s3-bucket", store.Options().bucket,
                   "--s3-region", store.Options().region, "--s3-access-key", store.Options().accessKey,
                   QString::fromStdWString(firstPath), QString::fromStdWString(secondPath)});
    ASSERT_TRUE(process.waitForFinished(120000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    EXPECT_EQ(process.exitCode(), 0) << err.toStdString();
    EXPECT_FALSE((out + err).contains(store.Options().secretKey.toUtf8()));

    // Every file registered under the key the command reports, holding its bytes.
    const QJsonArray tasks = QJsonDocument::fromJson(out).object().value("tasks").toArray();
    ASSERT_EQ(tasks.size(), 2) << out.toStdString();
    const QByteArray* contents[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject task = tasks[i].toObject();
        EXPECT_EQ(task.value("state").toString(), "registered") << out.toStdString();
        EXPECT_EQ(task.value("md5").toString(), Md5Hex(*contents[i]));
        const QString key = task.value("objectKey").toString();
        const devserver::ExternalStore::Reply get = store.Client().Get(key);
        EXPECT_EQ(get.status, 200) << key.toStdString();
        EXPECT_TRUE(QByteArray::fromStdString(get.body) == *contents[i]);
        EXPECT_EQ(Unquoted(store.Client().Head(key).etag), Md5Hex(*contents[i]));
    }
}

// The command line against the store over HTTPS: its CA given once with
// --ca-file reaches the workers' storage POST and the emulator's HEAD; the
// store's certificate is checked for its name and its issuer on every run.
struct HttpsCase {
    const char* label;
    bool caFile;            // --ca-file names the store's CA
    bool otherName;         // the store is addressed by a name its certificate is not for
    const char* refusal;    // nullptr: every file registered; else what the failure says
};

void PrintTo(const HttpsCase& c, std::ostream* out)
{
    *out << c.label;
}

class CephHttpsTest : public ::testing::TestWithParam<HttpsCase>
{
};

TEST_P(CephHttpsTest, CommandLineUploadsOverHttpsOnlyToAStoreItTrusts)
{
    const HttpsCase& c = GetParam();
    const CephStore store;
    ASSERT_TRUE(store.Error().isEmpty()) << store.Error().toStdString();
    QString endpoint = store.TlsOptions().endpoint;
    if (c.otherName)
        endpoint.replace(QStringLiteral("127.0.0.1"), QStringLiteral("localhost"));
    TempFiles files;
    const QByteArray bytes = RandomBytes(256 * 1024, 31);
    const std::wstring path = files.Write("https.kdc", bytes);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"KADUHOZ_PLATFORM_URL", "KADUHOZ_STORE_URL", "KADUHOZ_TOKEN", "KADUHOZ_S3_ACCESS_KEY",
                             "KADUHOZ_CA_FILE", "SSL_CERT_FILE"})
        environment.remove(name);
    environment.insert("KADUHOZ_S3_SECRET_KEY", store.Options().secretKey);
    process.setProcessEnvironment(environment);
    QStringList args{"--json", "--retries", "2", "--s3-endpoint", endpoint, "--s3-bucket", store.Options().bucket,
                     "--s3-region", store.Options().region, "--s3-access-key", store.Options().accessKey};
    if (c.caFile)
        args << "--ca-file" << store.TlsOptions().caFile;
    process.start(QStringLiteral(KADUHOZ_UPLOAD_EXE), args << QString::fromStdWString(path));
    ASSERT_TRUE(process.waitForFinished(120000));
    const QByteArray out = process.readAllStandardOutput();
    const QByteArray err = process.readAllStandardError();
    const QJsonArray tasks = QJsonDocument::fromJson(out).object().value("tasks").toArray();
    ASSERT_EQ(tasks.size(), 1) << out.toStdString() << err.toStdString();
    const QJsonObject task = tasks[0].toObject();
    if (!c.refusal) {
        EXPECT_EQ(process.exitCode(), 0) << err.toStdString();
        EXPECT_EQ(task.value("state").toString(), "registered") << out.toStdString();
        // Read back over HTTPS with a signed GET.
        const devserver::ExternalStore::Reply get = store.TlsClient().Get(task.value("objectKey").toString());
        EXPECT_EQ(get.status, 200) << get.error.toStdString();
        EXPECT_TRUE(QByteArray::fromStdString(get.body) == bytes);
    } else {
        EXPECT_EQ(process.exitCode(), 5) << err.toStdString();  // a certificate refused
        EXPECT_NE(task.value("state").toString(), "registered") << out.toStdString();
        const QString error = task.value("error").toString();
        EXPECT_TRUE(error.contains(QString::fromUtf8(c.refusal))) << error.toStdString();
        EXPECT_TRUE(error.contains(QStringLiteral("storage host"))) << error.toStdString();
        // Nothing reached the store under the file's digest: nothing to register.
        EXPECT_TRUE(task.value("objectKey").toString().isEmpty() || store.TlsClient().Head(task.value("objectKey").toString()).status == 404);
    }
}

const HttpsCase kHttpsCases[] = {
    {"TrustedThroughCaFile", true, false, nullptr},
    {"NoCaFile", false, false, "issuer not trusted: give its CA with --ca-file"},
    {"CertificateForAnotherName", true, true, "certificate for 127.0.0.1, not localhost"},
};

INSTANTIATE_TEST_SUITE_P(Https, CephHttpsTest, ::testing::ValuesIn(kHttpsCases),
                         [](const ::testing::TestParamInfo<HttpsCase>& info) { return info.param.label; });
#endif

} // namespace
