// The batch's rules against the emulator, with a scripted platform where the
// platform's answers must be chosen: what reaches the storage, what is
// registered, how each file ends and what the totals say.

#include <client/DevServerFixture.h>
#include <desktop/LargeFile.h>
#include <support/ClosedLoopbackPort.h>
#include <support/ScriptedHttpServer.h>
#include <support/TempFiles.h>
#include <support/TestData.h>

#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadTask/UploadBatch.h>
#include <UploadTask/UploadTaskManager.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kaduhoz::test {
namespace {

using Outcome = UploadBatch::Outcome;

// Joins the parts without escaping. The code and message must hold no quotes or backslashes, and
// data must itself be JSON, such as {} or null.
std::string Envelope(const std::string& code, const std::string& message, const std::string& data)
{
    return "{\"code\":\"" + code + "\",\"message\":\"" + message + "\",\"data\":" + data + "}";
}

// What the scripted platform does with one callback.
enum class Answer { Registered, NotFound, Status429, Status500, Status503, Silent };

// A platform whose upload-policy route (the token check) says yes and whose
// callbacks get the scripted answers in turn; the last one repeats.
class ScriptedPlatform
{
public:
    // The answers must not be empty, since Serve falls back on the last one. The handler holds
    // this object's address, so the platform has to stay where it was made.
    explicit ScriptedPlatform(std::vector<Answer> answers)
        : m_answers(std::move(answers)), m_server([this](ScriptedHttpServer::Exchange& exchange) { Serve(exchange); })
    {
    }
    // Runs before any member goes, so a Silent exchange notices within about 50 ms and need not
    // sleep out its two seconds.
    ~ScriptedPlatform() { m_stopping = true; }

    QString Url() const { return QString::fromStdString(m_server.Url()); }
    int Callbacks() const { return m_callbacks.load(); }

private:
    void Serve(ScriptedHttpServer::Exchange& exchange)
    {
        // A request for the policy route is answered and not counted. Whatever else arrives is
        // taken for a callback and uses up one answer, so Callbacks() is the number of attempts
        // the platform saw.
        const std::string& target = exchange.request().target;
        if (target.find("/suite/upload/uri") != std::string::npos) {
            // Not kept alive: each callback comes on a connection of its own.
            exchange.Reply(200, Envelope("success", "", "{}"),
                           {{"Content-Type", "application/json"}, {"Connection", "close"}});
            exchange.Close();
            return;
        }
        // n counts from 0 and stops at the last answer. With 503, 429, Registered the first three
        // callbacks get these in turn, and a fourth would get Registered again; with a single 503
        // each callback gets it.
        const int n = m_callbacks++;
        const Answer answer = m_answers[std::min<size_t>(static_cast<size_t>(n), m_answers.size() - 1)];
        const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
        switch (answer) {
        case Answer::Registered:
            // The ids follow the callback's number, so the first is 100 and a registration at the
            // third attempt gives 102.
            exchange.Reply(200,
                           Envelope("success", "",
                                    "{\"componentId\":" + std::to_string(100 + n) + ",\"id\":" + std::to_string(100 + n)
                                        + ",\"exists\":false,\"name\":\"file.kdc\"}"),
                           json);
            break;
        case Answer::NotFound:
            // HTTP 200 with a failing code: the platform was reached and has decided, unlike the
            // statuses below.
            exchange.Reply(200, Envelope("object_not_found", "the storage holds no such object", "null"), json);
            break;
        case Answer::Status429: exchange.Reply(429, Envelope("busy", "slow down", "null"), json); break;
        case Answer::Status500: exchange.Reply(500, Envelope("internal_error", "broken", "null"), json); break;
        case Answer::Status503: exchange.Reply(503, Envelope("unavailable", "later", "null"), json); break;
        case Answer::Silent: {
            // The request is read whole, so from the sender's side it has arrived and only the
            // answer is lacking. The wait is at most 40 times 50 ms, or 2 s, and the connection
            // then closes without a reply.
            std::string body;
            exchange.ReadBody(body);
            // Longer than the platform time-out the test sets; then gone.
            for (int i = 0; i < 40 && !m_stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            exchange.Close();
            break;
        }
        }
    }

    std::vector<Answer> m_answers;
    std::atomic<int> m_callbacks{0};
    std::atomic<bool> m_stopping{false};
    // Declared last, so it is made after the answers and counters its handler uses, and destroyed
    // before them.
    ScriptedHttpServer m_server;
};

// Runs real batches against a new emulator for each test, with files in a folder of their own.
// Tests judge a batch from both ends: by what it says of its files and totals, and by the
// requests, components and objects the emulator has afterwards.
class UploadBatchTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(emulator.Start(&error)) << error.toStdString();
        emulator.ConfigureHost();
        // Ten milliseconds, so that the tests which use up their retries do not spend their time
        // waiting. The setting is static and not part of a batch, so it is made before one runs.
        UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(10));
        UploadSettings::SetTransferProgress(true);
    }

    QString Write(const QString& name, const QByteArray& bytes)
    {
        return QString::fromStdWString(files.Write(name, bytes));
    }

    // Runs the batch to its end on this thread's event loop; the limit only
    // catches a hang.
    void Run(UploadBatch& batch)
    {
        // Finished has to arrive while exec runs, since a quit before that is lost. The ASSERT at
        // the end leaves only this function; the calling test goes on with its own checks, which
        // then fail as well.
        QEventLoop loop;
        QObject::connect(&batch, &UploadBatch::Finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(std::chrono::seconds(90), &loop, &QEventLoop::quit);
        batch.Start();
        loop.exec();
        ASSERT_TRUE(batch.Snapshot().finished) << "the batch did not end";
    }

    int EmulatorRequests(const std::string& method, const std::string& prefix)
    {
        int count = 0;
        // The target must begin with the prefix: compare looks at the first prefix.size()
        // characters, and a shorter target does not match.
        for (const auto& request : emulator.Server().Requests())
            count += request.method == method && request.target.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return count;
    }
    // Stands for files sent: in the cases here, each small file that goes to the storage adds one
    // POST.
    int StoragePosts() { return EmulatorRequests("POST", "/storage/"); }

    static std::vector<Outcome> Outcomes(const UploadBatch& batch)
    {
        std::vector<Outcome> outcomes;
        for (const UploadBatch::File& file : batch.Files())
            outcomes.push_back(file.outcome);
        return outcomes;
    }

    DevServerFixture emulator;
    TempFiles files;
};

TEST_F(UploadBatchTest, RegistersEveryFileAndCountsEachOnce)
{
    const QByteArray a = RandomBytes(300000, 1), b = RandomBytes(1000, 2);
    UploadBatch batch(L"proj", L"cat");
    batch.AddFiles({Write("a.kdc", a), Write("b.kdc", b)});
    std::vector<UploadBatch::Progress> seen;
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> at;
    // Keeps each signal with its time, the closing one included. The handler has no receiver
    // object, so it runs on the thread that emits.
    QObject::connect(&batch, &UploadBatch::ProgressChanged, [&](const UploadBatch::Progress& p) {
        seen.push_back(p);
        at.push_back(clock.elapsed());
    });
    Run(batch);

    EXPECT_EQ(Outcomes(batch), std::vector<Outcome>({Outcome::Registered, Outcome::Registered}));
    const auto components = emulator.Server().Components(QStringLiteral("proj"));
    ASSERT_EQ(components.size(), 2u);
    // The files were given as a, then b, and the components are expected in that order, so this
    // also checks that the batch works through its list in turn.
    EXPECT_EQ(components[0].md5, Md5Hex(a));
    EXPECT_EQ(components[1].md5, Md5Hex(b));
    EXPECT_EQ(batch.Files()[0].componentId, components[0].componentId);
    // The host knows a file through its task, so the id must have reached the task as well as the
    // batch's own list.
    EXPECT_EQ(QString::fromStdWString(batch.Files()[1].task->GetNewId()), components[1].componentId);

    ASSERT_FALSE(seen.empty());
    const UploadBatch::Progress last = seen.back();
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(last.registered, 2);
    EXPECT_EQ(last.registeredBytes, static_cast<std::uint64_t>(a.size() + b.size()));
    EXPECT_EQ(last.DoneFraction(), 1.0);
    EXPECT_EQ(last.secondsLeft, 0.0);
    // The last signal is held to the same distance as the rest, so the end of the batch must not
    // crowd the signal before it. The clock gives whole milliseconds, which can make a gap look
    // one shorter than it was.
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 98) << "signals " << i - 1 << " and " << i << " came too close";
    // 300000 and 1000 bytes make 301000, and divided by 1024 that is 293.9 KiB.
    EXPECT_EQ(batch.Summary().toStdString(), "2 of 2 files registered (293.9 KiB of 293.9 KiB)");
}

TEST_F(UploadBatchTest, HashingIsReportedAsItGoesBeforeAnyByteIsSent)
{
    // Large enough that its hash takes well over the signals' interval.
    const qint64 size = qint64(256) << 20;
    const QString large = QString::fromStdWString(SparseFile(files, QStringLiteral("large.kdc"), size));
    ASSERT_FALSE(large.isEmpty());
    UploadBatch batch(L"proj", L"cat");
    batch.AddFiles({large});
    std::vector<UploadBatch::Progress> hashing;
    QObject::connect(&batch, &UploadBatch::ProgressChanged, [&](const UploadBatch::Progress& p) {
        // Counts only signals from the middle of the hash: some bytes hashed but not all, and none
        // sent. A signal at either end would not show that progress is reported on the way.
        if (p.running == 1 && p.sentBytes == 0 && p.hashedBytes > 0 && p.hashedBytes < p.totalBytes)
            hashing.push_back(p);
        // Once the send starts the case has what it needs.
        if (p.sentBytes > 0)
            batch.CancelAll();
    });
    Run(batch);
    ASSERT_FALSE(hashing.empty()) << "no signal while the file was hashed";
    for (size_t i = 1; i < hashing.size(); ++i)
        EXPECT_GE(hashing[i].hashedBytes, hashing[i - 1].hashedBytes);
    // The cancel comes from inside a progress signal, while the file is being sent. It must end as
    // cancelled and leave no object, even though bytes had already moved.
    EXPECT_EQ(batch.FileAt(0).outcome, Outcome::Cancelled);
    EXPECT_EQ(emulator.Server().ObjectCount(), 0);
}

TEST_F(UploadBatchTest, WrongTokenEndsTheBatchBeforeAnyFileIsRead)
{
    // After SetUp, so that only the token is wrong and every address still works. The refusal can
    // then come from nothing but the check.
    UserService::Get()->SetToken(L"not-the-token");
    UploadBatch batch(L"proj", L"cat");
    batch.AddFiles({Write("a.kdc", RandomBytes(5000, 3)), Write("b.kdc", RandomBytes(5000, 4)),
                    Write("c.kdc", RandomBytes(5000, 5))});
    Run(batch);

    EXPECT_EQ(Outcomes(batch), std::vector<Outcome>(3, Outcome::NotStarted));
    // The single request is the token check. A lookup in the store or a send would add to it, and
    // the hash counters below show that no file was read for hashing either.
    EXPECT_EQ(emulator.Server().Requests().size(), 1u) << "one platform request, nothing else";
    EXPECT_EQ(EmulatorRequests("GET", "/store/"), 0);
    EXPECT_EQ(StoragePosts(), 0);
    for (const UploadBatch::File& file : batch.Files())
        EXPECT_EQ(file.task->BytesHashed(), 0u);
    const QString why = batch.StopReason();
    EXPECT_TRUE(why.contains(QStringLiteral("rejected the token (HTTP 401)"))) << why.toStdString();
    EXPECT_TRUE(why.contains(QStringLiteral("valid access token"))) << why.toStdString();
    EXPECT_TRUE(why.endsWith(QStringLiteral("3 files not started"))) << why.toStdString();
    EXPECT_TRUE(batch.Files()[0].reason.contains(QStringLiteral("rejected the token")));
    EXPECT_EQ(batch.Snapshot().DoneFraction(), 0.0);
}

TEST_F(UploadBatchTest, TokenCheckSwitchedOffLetsTheFirstFileMeetTheRejection)
{
    UserService::Get()->SetToken(L"not-the-token");
    UploadBatch batch(L"proj", L"cat");
    // Without the check a bad token is found out at the first callback, at the price of one file
    // hashed and sent. The batch must still stop there, with the same kind of reason, and not
    // repeat the failure for the second file.
    batch.SetCheckToken(false);
    batch.AddFiles({Write("a.kdc", RandomBytes(5000, 3)), Write("b.kdc", RandomBytes(5000, 4))});
    Run(batch);

    // The store and storage take no token: the first file is sent, its
    // callback is refused, and that stops the rest.
    EXPECT_EQ(Outcomes(batch), std::vector<Outcome>({Outcome::Failed, Outcome::NotStarted}));
    EXPECT_EQ(StoragePosts(), 1);
    EXPECT_TRUE(batch.StopReason().contains(QStringLiteral("rejected the token")));
}

// Takes away the store or the platform and looks at how far a batch gets. With stopping on, one
// failed file is enough and the rest are left unread; with it off, each file is tried and fails by
// itself.
TEST_F(UploadBatchTest, ServiceThatCannotBeReachedStopsTheBatchAfterOneFile)
{
    const ClosedLoopbackPort dead;
    ASSERT_NE(dead.Port(), 0);
    const QString deadAddress = QStringLiteral("127.0.0.1:%1").arg(dead.Port());
    struct Case
    {
        const char* name;
        bool store;  // else the platform is gone
        bool stopOn;
        std::vector<Outcome> outcomes;
        int posts;
        // The whole stop reason; %1 is replaced by the dead address, whose port is known only when
        // the test runs.
        const char* stop;
    };
    const Case cases[] = {
        {"store, stop on", true, true,
         {Outcome::Failed, Outcome::NotStarted, Outcome::NotStarted, Outcome::NotStarted}, 0,
         "the store service at %1 cannot be reached: stopping; 3 files not started"},
        {"store, stop off", true, false, std::vector<Outcome>(4, Outcome::Failed), 0, ""},
        // The token check gets no answer and lets the first file go; its
        // callback is refused after its retries.
        {"platform, stop on", false, true,
         {Outcome::Failed, Outcome::NotStarted, Outcome::NotStarted, Outcome::NotStarted}, 1,
         "the platform at %1 cannot be reached: stopping; 3 files not started"},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts back the address the row before pointed at the dead port, so one service at a time
        // is gone. The requests are cleared too, as the posts are counted per row.
        emulator.ConfigureHost();
        emulator.Server().ClearRequests();
        const QString deadUrl = QStringLiteral("http://%1").arg(deadAddress);
        if (c.store)
            EnvService::SetStoreServiceEndPoint((deadUrl + QStringLiteral("/store")).toStdWString());
        else
            EnvService::SetRybStructureEndPoint(deadUrl.toStdWString());
        UploadBatch batch(L"proj", L"cat");
        batch.SetStopOnUnreachable(c.stopOn);
        batch.SetCallbackRetries(1);
        QStringList paths;
        // The seed goes on over the rows: 10 to 13, then 14 to 17, then 18 to 21. New bytes each
        // time mean that an object stored in one row cannot spare a later row its send.
        for (int i = 0; i < 4; ++i, ++seed)
            paths << Write(QStringLiteral("f%1.kdc").arg(seed), RandomBytes(2000, seed));
        batch.AddFiles(paths);
        Run(batch);
        EXPECT_EQ(Outcomes(batch), c.outcomes);
        // Without the store no file gets as far as the storage. Without the platform the first
        // file is sent before its callback is refused, hence the one post in the last row.
        EXPECT_EQ(StoragePosts(), c.posts);
        EXPECT_TRUE(batch.Files()[0].reason.contains(QStringLiteral("connection refused by ") + deadAddress))
            << batch.Files()[0].reason.toStdString();
        EXPECT_EQ(batch.StopReason(), QString::fromLatin1(c.stop).arg(deadAddress));
        if (c.stopOn) {
            // The files not started were never read.
            EXPECT_EQ(batch.Files()[1].task->BytesHashed(), 0u);
            const UploadBatch::Progress p = batch.Snapshot();
            EXPECT_EQ(p.failed, 1);
            EXPECT_EQ(p.notStarted, 3);
        }
    }
}

// A second callback after one that was in fact taken could register the file twice. 503 and 429
// say the request was not taken, so they may be repeated; a 500 or a missing answer leaves that
// open, and a clear refusal would only be repeated, so these end the file at once.
TEST_F(UploadBatchTest, CallbackIsTriedAgainOnlyWhereThePlatformCannotHaveRegistered)
{
    // Well under the 2 s for which a Silent answer holds the connection, so it is the sender that
    // gives up first.
    UploadSettings::SetPlatformRequestTimeout(std::chrono::milliseconds(700));
    struct Case
    {
        const char* name;
        std::vector<Answer> answers;
        int retries;
        Outcome outcome;
        // The first try counts as well: two retries against a lasting 503 make 3 attempts, and no
        // retries make 1. Where the failure must not be repeated it stays 1, even with three
        // retries allowed.
        int attempts;
        const char* reason;
    };
    const Case cases[] = {
        {"503 then 429 then taken", {Answer::Status503, Answer::Status429, Answer::Registered}, 3, Outcome::Registered, 3, ""},
        {"503 until the retries are spent", {Answer::Status503}, 2, Outcome::Failed, 3, "answered HTTP 503"},
        {"no retries", {Answer::Status429, Answer::Registered}, 0, Outcome::Failed, 1, "answered HTTP 429"},
        {"500 may have registered", {Answer::Status500, Answer::Registered}, 3, Outcome::Failed, 1, "answered HTTP 500"},
        {"time-out", {Answer::Silent, Answer::Registered}, 3, Outcome::Failed, 1, "no answer from the platform"},
        {"refused by the platform", {Answer::NotFound}, 3, Outcome::Failed, 1, "the platform answered"},
    };
    unsigned seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the batch, so it outlives it, and made anew for each row so that its
        // count and its answers start from the beginning.
        ScriptedPlatform platform(c.answers);
        EnvService::SetRybStructureEndPoint(platform.Url().toStdWString());
        UploadBatch batch(L"proj", L"cat");
        batch.SetCallbackRetries(c.retries);
        batch.AddFiles({Write(QStringLiteral("%1.kdc").arg(QString::fromLatin1(c.name).replace(' ', '-')),
                              RandomBytes(3000, ++seed))});
        Run(batch);
        const UploadBatch::File file = batch.FileAt(0);
        EXPECT_EQ(file.outcome, c.outcome) << file.reason.toStdString();
        EXPECT_EQ(file.callbackAttempts, c.attempts);
        // The batch's own count is checked against what the platform received, so an attempt that
        // was made but not reported, or the reverse, would show.
        EXPECT_EQ(platform.Callbacks(), c.attempts);
        EXPECT_TRUE(file.reason.contains(QLatin1String(c.reason))) << file.reason.toStdString();
        // The task learns the outcome either way.
        EXPECT_EQ(file.task->GetNewId().empty(), c.outcome != Outcome::Registered);
    }
}

// The store says it has the file, so nothing is sent, and then the platform does not find it. With
// healing on the file is sent after all and the callback made once more; a second "not found" is
// final.
TEST_F(UploadBatchTest, StaleStoreIsHealedOnceAndASecondNotFoundNamesBoth)
{
    struct Case
    {
        const char* name;
        bool heal;
        std::vector<Answer> answers;
        Outcome outcome;
        int posts;
        int callbacks;
    };
    // Traced for the first row: the store's answer saves the send, callback 1 says not found, the
    // file is posted, callback 2 registers it. That makes 1 post and 2 callbacks. With healing off
    // it ends after callback 1 with no post, though a second callback would have been taken.
    const Case cases[] = {
        {"healed", true, {Answer::NotFound, Answer::Registered}, Outcome::Registered, 1, 2},
        {"not found twice", true, {Answer::NotFound, Answer::NotFound}, Outcome::Failed, 1, 2},
        {"healing off", false, {Answer::NotFound, Answer::Registered}, Outcome::Failed, 0, 1},
    };
    int seed = 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store holds the bytes; the platform says it cannot find them.
        const QByteArray bytes = RandomBytes(4000, static_cast<unsigned>(++seed));
        QString error;
        // Puts the bytes into the emulator before the batch starts. The requests are cleared
        // afterwards, so that this does not count among the batch's posts.
        const QString storedKey = emulator.StoreObject(bytes, QStringLiteral("old.kdc"), &error);
        ASSERT_FALSE(storedKey.isEmpty()) << error.toStdString();
        emulator.Server().ClearRequests();
        ScriptedPlatform platform(c.answers);
        // Only the platform is exchanged; the store and the storage are still the emulator's,
        // which is why StoragePosts still sees the healing send.
        EnvService::SetRybStructureEndPoint(platform.Url().toStdWString());

        UploadBatch batch(L"proj", L"cat");
        batch.SetHealStaleStore(c.heal);
        batch.AddFiles({Write(QStringLiteral("%1.kdc").arg(seed), bytes)});
        Run(batch);
        const UploadBatch::File file = batch.FileAt(0);
        EXPECT_EQ(file.outcome, c.outcome) << file.reason.toStdString();
        EXPECT_EQ(StoragePosts(), c.posts);
        EXPECT_EQ(platform.Callbacks(), c.callbacks);
        EXPECT_EQ(file.posted, c.posts > 0);
        // Posted twice, listed once: the host's queue counts it once.
        const auto listed = UploadTaskManager::Get()->GetTasks();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), file.task), 1);
        if (c.heal && c.outcome == Outcome::Failed) {
            EXPECT_TRUE(file.reason.contains(QStringLiteral("the store said it holds the file as ") + storedKey))
                << file.reason.toStdString();
            // Once for each of the two callbacks, so the reason shows what was said before the
            // healing send and after it.
            EXPECT_EQ(file.reason.count(QStringLiteral("the platform answered: the storage holds no such object")), 2)
                << file.reason.toStdString();
        }
    }
}

// Cancels at three moments: before the batch starts, from the signal that a file has started, and
// for all files from the first one's start. Other files must go on as if nothing had happened.
TEST_F(UploadBatchTest, CancelOfOneFileAndOfAll)
{
    struct Case
    {
        const char* name;
        // With -1 no index matches in the handler, and file 1 is cancelled before Run instead.
        int cancelAt;   // the file whose start cancels
        bool all;
        std::vector<Outcome> outcomes;
    };
    const Case cases[] = {
        {"one waiting", -1, false, {Outcome::Registered, Outcome::Cancelled, Outcome::Registered}},
        {"one as it starts", 1, false, {Outcome::Registered, Outcome::Cancelled, Outcome::Registered}},
        {"all as the first starts", 0, true, std::vector<Outcome>(3, Outcome::Cancelled)},
    };
    int seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        emulator.Server().ClearRequests();
        // The emulator lives through all the rows and keeps its components, so each row is
        // measured by what it adds.
        const auto registeredBefore = emulator.Server().Components(QStringLiteral("proj")).size();
        UploadBatch batch(L"proj", L"cat");
        QStringList paths;
        for (int i = 0; i < 3; ++i) {
            ++seed;
            paths << Write(QStringLiteral("c%1.kdc").arg(seed), RandomBytes(5000, static_cast<unsigned>(seed)));
        }
        batch.AddFiles(paths);
        if (c.cancelAt < 0) {
            EXPECT_TRUE(batch.Cancel(1));
        }
        // The handler runs inside the batch's own signal, so Cancel and CancelAll are called while
        // the batch is in the middle of starting the file. It acts only on Running, since the
        // signal also comes for other changes.
        QObject::connect(&batch, &UploadBatch::FileChanged, [&](int index) {
            if (index == c.cancelAt && batch.FileAt(index).outcome == Outcome::Running) {
                if (c.all)
                    batch.CancelAll();
                else
                    EXPECT_TRUE(batch.Cancel(index));
            }
        });
        Run(batch);
        EXPECT_EQ(Outcomes(batch), c.outcomes);
        // File 1 ends as cancelled in each of the rows, so asking again must be refused.
        EXPECT_FALSE(batch.Cancel(1)) << "an ended file cannot be cancelled";
        const int registered = static_cast<int>(std::count(c.outcomes.begin(), c.outcomes.end(), Outcome::Registered));
        EXPECT_EQ(emulator.Server().Components(QStringLiteral("proj")).size(), registeredBefore + registered);
        // As many posts as registered files: a file cancelled as it starts has sent nothing to the
        // storage.
        EXPECT_EQ(StoragePosts(), registered);
        const UploadBatch::Progress p = batch.Snapshot();
        EXPECT_EQ(p.cancelled, 3 - registered);
        EXPECT_EQ(p.registered, registered);
        // The batch is over, but cancelled bytes are not done bytes, so the fraction stays below
        // 1.
        EXPECT_LT(p.DoneFraction(), 1.0);
        if (c.all) {
            EXPECT_EQ(p.DoneFraction(), 0.0);
            // Three files of 5000 bytes are 15000 bytes, or 14.6 KiB.
            EXPECT_EQ(batch.Summary().toStdString(), "0 of 3 files registered (0 bytes of 14.6 KiB); 3 cancelled");
        }
    }
}

TEST_F(UploadBatchTest, TotalsAfterFailuresCountRegisteredBytesOnly)
{
    // Answers go to callbacks, not to files. The missing file makes none, so a is registered, b
    // gets the 500 and c the third answer.
    ScriptedPlatform platform({Answer::Registered, Answer::Status500, Answer::Registered});
    EnvService::SetRybStructureEndPoint(platform.Url().toStdWString());
    const QByteArray a = RandomBytes(10240, 50), b = RandomBytes(20480, 51), c = RandomBytes(1024, 52);
    UploadBatch batch(L"proj", L"cat");
    // The file called "missing" is there when it is added and is removed before the run, so the
    // batch finds out only when its turn comes. It is empty, so it adds nothing to the total bytes
    // either way.
    batch.AddFiles({Write("a.kdc", a), Write("b.kdc", b), Write("missing", QByteArray()), Write("c.kdc", c)});
    ASSERT_TRUE(QFile::remove(files.Path("missing")));
    Run(batch);

    EXPECT_EQ(Outcomes(batch),
              std::vector<Outcome>({Outcome::Registered, Outcome::Failed, Outcome::Failed, Outcome::Registered}));
    EXPECT_TRUE(batch.FileAt(2).reason.contains(QStringLiteral("does not exist")));
    const UploadBatch::Progress p = batch.Snapshot();
    EXPECT_EQ(p.total, 4);
    EXPECT_EQ(p.registered + p.failed, 4);
    EXPECT_EQ(p.waiting + p.running + p.cancelled + p.notStarted, 0);
    EXPECT_EQ(p.totalBytes, static_cast<std::uint64_t>(a.size() + b.size() + c.size()));
    EXPECT_EQ(p.registeredBytes, static_cast<std::uint64_t>(a.size() + c.size()));
    // 11264 of 31744 bytes, about 0.35, although b's 20480 bytes were sent too: what was sent but
    // not registered does not count as done.
    EXPECT_DOUBLE_EQ(p.DoneFraction(), double(a.size() + c.size()) / double(a.size() + b.size() + c.size()));
    // 11264 bytes are 11.0 KiB and 31744 are 31.0 KiB.
    EXPECT_EQ(batch.Summary().toStdString(), "2 of 4 files registered (11.0 KiB of 31.0 KiB); 2 failed");
}

TEST_F(UploadBatchTest, AnswerThatDoesNotComeShowsAsStalledFromAnotherThread)
{
    // Every byte is sent at once; the storage then holds its answer back.
    devserver::Faults faults;
    // Two seconds longer than the 5 s without a moving byte after which a batch shows as stalled,
    // so the watcher, looking every 50 ms, has time to see it.
    faults.storageDelayMs = 7000;
    emulator.Server().SetFaults(faults);
    UploadBatch batch(L"proj", L"cat");
    batch.AddFiles({Write("slow.kdc", RandomBytes(20000, 70))});
    // The batch's thread is inside the library meanwhile: a host reads the
    // totals from its own.
    std::atomic<bool> done{false};
    std::atomic<bool> stalled{false};
    std::atomic<std::uint64_t> sentWhenStalled{0};
    // Keeps the count from the first stalled snapshot only. It uses the batch by reference, so it
    // has to be stopped and joined before the batch goes; a std::thread destroyed while still
    // joinable would end the program.
    std::thread watcher([&] {
        while (!done) {
            const UploadBatch::Progress p = batch.Snapshot();
            if (p.stalled && !stalled) {
                sentWhenStalled = p.sentBytes;
                stalled = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    Run(batch);
    done = true;
    watcher.join();
    EXPECT_TRUE(stalled) << "no byte moved for 5 s while the answer was held";
    // All 20000 bytes were out by then, so the stall is the wait for the answer and not a send
    // that got stuck.
    EXPECT_EQ(sentWhenStalled.load(), 20000u);
    EXPECT_EQ(batch.FileAt(0).outcome, Outcome::Registered);
    // The late answer still counts: the file is registered, and the stalled mark must not outlast
    // the wait.
    EXPECT_FALSE(batch.Snapshot().stalled);
}

TEST_F(UploadBatchTest, WithoutRegistrationFilesEndStored)
{
    UploadBatch batch(L"proj", L"cat");
    // The batch then ends a file once it is stored and tells the platform of no component. The
    // object must be there under the file's md5 all the same.
    batch.SetRegisterFiles(false);
    const QByteArray bytes = RandomBytes(3000, 60);
    batch.AddFiles({Write("s.kdc", bytes)});
    Run(batch);
    EXPECT_EQ(batch.FileAt(0).outcome, Outcome::Uploaded);
    EXPECT_TRUE(emulator.Server().Components(QStringLiteral("proj")).empty());
    EXPECT_FALSE(emulator.Server().ObjectKeyForMd5(Md5Hex(bytes)).isEmpty());
    // With registration off, a stored file has reached its goal, so the batch is expected to
    // report success here although no component exists.
    EXPECT_TRUE(batch.Snapshot().AllRegistered());
}

} // namespace
} // namespace kaduhoz::test
