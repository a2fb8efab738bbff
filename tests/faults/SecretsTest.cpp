// The whole path with a known token and a known policy signing secret: uploads
// through the agent (successful, stored already, refused by the storage, cut
// mid-body), then the asynchronous and the blocking callback (accepted,
// failing, with a wrong token). No log entry, debug warning or Qt message may
// hold the token, the secret or any signature the storage received.

#include <gtest/gtest.h>  // before cpprest, whose U() clashes with gtest

#include <client/DevServerFixture.h>
#include <client/EventLoopWait.h>

#include <DevServer/MultiPartParser.h>
#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadClient/UploadClient.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>

#include <support/LogCapture.h>
#include <support/TempFiles.h>
#include <support/WarningCapture.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMutex>
#include <QMutexLocker>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <string>
#include <vector>

using namespace kaduhoz;

namespace {

// Every Qt message of the process (debug warnings travel this way too).
class QtMessages
{
public:
    // The list is hooked up before the handler is installed, so the first message after the
    // install already has somewhere to go. Keep one instance alive at a time: the list pointer is
    // static, so a second instance would redirect it and its destructor would set it to null.
    QtMessages()
    {
        s_messages = &m_messages;
        m_previous = qInstallMessageHandler(&QtMessages::Record);
    }
    // The previous handler goes back first, so new messages stop coming here before the list they
    // are appended to is unhooked and destroyed.
    ~QtMessages()
    {
        qInstallMessageHandler(m_previous);
        s_messages = nullptr;
    }

    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // logging.
    QStringList Messages() const
    {
        QMutexLocker lock(&s_mutex);
        return m_messages;
    }

private:
    // Qt takes a plain function pointer as its handler, hence a static method and static state. Qt
    // may call it from whichever thread logs, hence the lock. The file and function pointers can
    // be null when Qt is built without message context, so they fall back to empty text. Nothing
    // is passed on to the previous handler: messages are kept here and not printed.
    static void Record(QtMsgType, const QMessageLogContext& context, const QString& message)
    {
        QMutexLocker lock(&s_mutex);
        if (s_messages)
            s_messages->append(QString::fromUtf8(context.file ? context.file : "") + QLatin1Char(' ')
                               + QString::fromUtf8(context.function ? context.function : "") + QLatin1Char(' ')
                               + message);
    }

    static QMutex s_mutex;
    static QStringList* s_messages;
    QStringList m_messages;
    QtMessageHandler m_previous = nullptr;
};

QMutex QtMessages::s_mutex;
QStringList* QtMessages::s_messages = nullptr;

// The Id128 form is 32 hex digits without braces or dashes, so "token" gives 37 characters. That
// is well above the minimum of 16 the search below demands, and random enough that a match can't
// be chance.
QString Unique(const char* prefix)
{
    return QString::fromLatin1(prefix) + QUuid::createUuid().toString(QUuid::Id128);
}

// Text that is no JSON, a missing key and a value that is no string all give an empty string and
// no error.
QString Field(const std::string& body, const char* key)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(QLatin1String(key)).toString();
}

// Rebuilds the callback's input from a finished upload: project and category come from the task,
// the rest from its callback body. The task needs such a body; for a failed upload, name, md5 and
// objectKey would be empty.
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

} // namespace

// Runs in three stages: make traffic that succeeds and fails, collect the secrets from the options
// and from what the emulator received, then search all captured text for each of them. The
// captures are created before the agent starts and stay alive to the end.
TEST(SecretsTest, NoTokenSecretOrSignatureReachesLogsWarningsOrQtMessages)
{
    const QString token = Unique("token");
    const QString wrongToken = Unique("stale");
    const QString secret = Unique("secret");
    devserver::DevServerOptions options;
    options.token = token;
    options.signingSecret = secret;
    test::DevServerFixture fixture(options);
    QString error;
    ASSERT_TRUE(fixture.Start(&error)) << error.toStdString();
    devserver::DevServer& server = fixture.Server();

    QtMessages qtMessages;
    test::LogCapture log;
    test::WarningCapture warnings;
    fixture.ConfigureHost(L"user-secrets");
    UploadAgent::Start();
    UploadTaskManager* queue = UploadTaskManager::Get();
    test::TempFiles files;
    // The faults are set before the task is added and cleared right after, so this relies on
    // AddTaskFromFiles returning only once the transfer is over; with a queue that returned
    // earlier, the reset could disarm the fault. One file goes in per call, so the last task in
    // the list is the one just added.
    const auto upload = [&](const QString& name, const QByteArray& bytes, const devserver::Faults& faults) {
        server.SetFaults(faults);
        queue->AddTaskFromFiles(L"project-s", L"door", {files.Write(name, bytes)});
        server.SetFaults({});
        return queue->GetTasks().back();
    };

    const auto first = upload("first.kdz", QByteArray(3000, 'a'), {});
    const auto second = upload("second.kdz", QByteArray(5000, 'b'), {});
    const auto again = upload("again.kdz", QByteArray(3000, 'a'), {});  // stored already
    devserver::Faults refused;
    refused.storageStatus = 403;
    const auto forbidden = upload("refused.kdz", QByteArray(700, 'c'), refused);
    devserver::Faults cut;
    cut.storageCloseMidBody = true;
    const auto broken = upload("cut.kdz", QByteArray(64 * 1024, 'd'), cut);

    ASSERT_EQ(first->State(), UploadTask::Uploading);
    ASSERT_EQ(second->State(), UploadTask::Uploading);
    // The state isn't checked here, because a file found stored already stays in Waiting and never
    // reaches Uploading. Its callback body is what shows success.
    ASSERT_FALSE(again->GetBodyDataString().empty());
    ASSERT_EQ(forbidden->State(), UploadTask::Failed);
    ASSERT_EQ(broken->State(), UploadTask::Failed);

    UploadClient client;
    for (const auto& task : {first, second, again}) {
        // The caller owns the reply, and it must outlive the wait and the reading of its result.
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
            client.CallBackComponentUpload(EntityOf(*task)));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(test::WaitForFinished(reply.get()));
        // On failure only the length of the error text is printed, not the text itself.
        ASSERT_TRUE(reply->Result()) << reply->ErrorText().size();
        task->SetResult(reply->Result());
        EXPECT_TRUE(client.CallBackComponentUploadByHttp(EntityOf(*task)));
    }

    // Failing callbacks log their errors: those entries must be clean too.
    devserver::Faults platformDown;
    platformDown.platformStatus = 500;
    server.SetFaults(platformDown);
    {
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
            client.CallBackComponentUpload(EntityOf(*first)));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(test::WaitForFinished(reply.get()));
        EXPECT_FALSE(reply->Result());
        EXPECT_FALSE(reply->ErrorText().empty());
        EXPECT_FALSE(client.CallBackComponentUploadByHttp(EntityOf(*first)));
    }
    // The 500 has to go before the wrong token comes in; otherwise the next callbacks would fail
    // for the platform's error and the token's refusal would go untested.
    server.SetFaults({});
    // The token is held by a process-wide service, so it applies to the existing client too and is
    // put back after the block.
    UserService::Get()->SetToken(wrongToken.toStdWString());
    {
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> reply(
            client.CallBackComponentUpload(EntityOf(*second)));
        ASSERT_TRUE(reply);
        ASSERT_TRUE(test::WaitForFinished(reply.get()));
        EXPECT_FALSE(reply->Result());
        EXPECT_FALSE(client.CallBackComponentUploadByHttp(EntityOf(*second)));
    }
    UserService::Get()->SetToken(token.toStdWString());

    // What went over the wire: the token in the platform requests and the
    // signatures of the storage posts.
    QStringList secrets = {token, wrongToken, secret};
    int withToken = 0;
    int signatures = 0;
    for (const auto& request : server.Requests()) {
        if (request.Header("Authorization") == token.toStdString())
            ++withToken;
        // With a start position of 0, rfind can match only at the very beginning, which makes this
        // a prefix test: "/storage/x" passes and "/a/storage/x" does not.
        if (request.method != "POST" || request.target.rfind("/storage/", 0) != 0)
            continue;
        const std::string boundary = devserver::MultiPartParser::BoundaryFromContentType(request.Header("Content-Type"));
        devserver::MultiPartParser parser;
        if (boundary.empty() || !parser.Parse(request.body, boundary))
            continue;  // the post that was cut
        for (const auto& part : parser.Parts()) {
            if (part.name == "x-amz-signature") {
                // The signatures can't be known in advance, so they are picked from the form
                // fields the storage received and join the list of texts to search for.
                secrets.append(QString::fromStdString(std::string(parser.Data(part))));
                ++signatures;
            }
        }
    }
    // Three tasks with one asynchronous and one blocking callback each make six. The two calls
    // with the wrong token don't match the comparison above.
    EXPECT_GE(withToken, 6) << "the callbacks carried the token";
    // The three are the first, the second and the refused upload: a 403 still leaves the whole
    // post on record. The repeated file needs no post, and the cut one doesn't parse.
    EXPECT_GE(signatures, 3) << "the storage posts carried signatures";

    // The run left traces to scan: request bodies, replies, errors.
    const auto entries = log.Entries();
    // A search through an empty log would pass whatever the code does, so a minimum of entries is
    // required, and at least one of them must come from an error path.
    ASSERT_GE(entries.size(), 10u);
    EXPECT_FALSE(log.Texts(IHozLogger::Level::Error).empty());

    std::vector<QString> haystack;
    for (const auto& entry : entries)
        haystack.push_back(entry.text);
    // File, function, author and date are searched along with the message, so a secret in one of
    // those fields is found too.
    for (const auto& warning : warnings.Warnings())
        haystack.push_back(QString::fromStdString(warning.file + " " + warning.function) + QLatin1Char(' ')
                           + QString::fromStdWString(warning.message + L" " + warning.author + L" " + warning.date));
    for (const QString& message : qtMessages.Messages())
        haystack.push_back(message);

    for (const QString& needle : secrets) {
        // An empty needle is contained in every text and a very short one could match by accident,
        // so a signature that came out empty stops the test here with a clear reason.
        ASSERT_GE(needle.size(), 16) << "a secret too short to search for";
        // Ignoring case also catches a hex signature written in capitals. EXPECT lets the loop go
        // on, so one run names every leaking text.
        for (const QString& text : haystack)
            EXPECT_FALSE(text.contains(needle, Qt::CaseInsensitive)) << "leaked: " << text.toStdString();
    }
}

// A base address with a user name and password: the "request url:" entries,
// the handler's "fail to get response from ..." and the address parser's
// error must all leave the password out.
TEST(SecretsTest, CredentialsInThePlatformAddressNeverReachTheLog)
{
    // The capitals in the prefix mix with lower-case hex digits. An address parser may change the
    // case of what it is given, which is why the search at the end ignores case.
    const QString password = Unique("PASSWORD");
    test::DevServerFixture fixture;
    QString error;
    ASSERT_TRUE(fixture.Start(&error)) << error.toStdString();
    fixture.ConfigureHost(L"user-secrets");
    const QString base = fixture.Server().PlatformUrl();
    ASSERT_TRUE(base.startsWith(QStringLiteral("http://")));
    const QString withCredentials = QStringLiteral("http://svc:%1@").arg(password) + base.mid(7);

    QtMessages qtMessages;
    test::LogCapture log;
    test::WarningCapture warnings;
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"project-s";
    entity.name = L"Door.kdc";

    // Sends three requests to the given address: policy, asynchronous callback and blocking
    // callback. Whether they succeed is left unchecked, since the same steps serve an answering
    // platform, a failing one and an invalid address; the replies only have to finish. An ASSERT
    // in here leaves the lambda, not the test.
    const auto exchange = [&](const QString& address) {
        EnvService::SetRybStructureEndPoint(address.toStdWString());
        UploadClient client;
        std::unique_ptr<CustomReply<std::shared_ptr<UploadPolicy>>> policy(
            client.GetComponentUploadPolicy(L"project-s", L"Door.kdc", L"0123456789abcdef0123456789abcdef", L"md"));
        std::unique_ptr<CustomReply<std::shared_ptr<ComponentUploadResult>>> callback(
            client.CallBackComponentUpload(entity));
        ASSERT_TRUE(policy && callback);
        EXPECT_TRUE(test::WaitForFinished(policy.get()));
        EXPECT_TRUE(test::WaitForFinished(callback.get()));
        client.CallBackComponentUploadByHttp(entity);
    };

    exchange(withCredentials);  // answered
    devserver::Faults platformDown;
    platformDown.platformStatus = 500;
    fixture.Server().SetFaults(platformDown);
    exchange(withCredentials);  // failing: the handler names the address
    fixture.Server().SetFaults({});
    // No valid address at all: the parser's own text would repeat it.
    exchange(QStringLiteral("http://svc:%1@127.0.0.1:99999 x/").arg(password));

    // Gathered once all three exchanges are over, so the checks below see the entries of each.
    const QStringList texts = [&] {
        QStringList all;
        for (const auto& entry : log.Entries())
            all << entry.text;
        for (const auto& warning : warnings.Warnings())
            all << QString::fromStdWString(warning.message);
        return all + qtMessages.Messages();
    }();
    // The entries that carry the address are there, so the search below means something.
    EXPECT_GE(texts.filter(QStringLiteral("request url:http://")).size(), 4) << texts.join('\n').toStdString();
    // The match includes the start of the address, so it shows that the address is still logged
    // and not dropped altogether. The exchange against the 500 is the one that brings this entry.
    EXPECT_FALSE(texts.filter(QStringLiteral("fail to get response from http://")).isEmpty());
    // Comes from the exchange with the invalid address, whose port 99999 is above 65535 and is
    // followed by a space.
    EXPECT_FALSE(texts.filter(QStringLiteral("the platform address is not a valid URI")).isEmpty())
        << texts.join('\n').toStdString();
    // Only the password is looked for; the user name svc may appear.
    for (const QString& text : texts)
        EXPECT_FALSE(text.contains(password, Qt::CaseInsensitive)) << "leaked: " << text.toStdString();
}
