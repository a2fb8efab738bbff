// What the worker finds out before sending, what it says when the storage
// refuses, and which failures it tries again: the opt-in size-range check,
// the storage's error document, renewed policies, failed lookups, and the
// one rule for transport failures. The store and the storage host are one
// scripted loopback server, so each answer is the test's.
#include "WorkerTestSupport.h"

#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <UploadAgent/UploadSettings.h>
#include <support/ClosedLoopbackPort.h>
#include <support/LogCapture.h>
#include <support/ScriptedHttpServer.h>
#include <support/StoreStandIn.h>
#include <support/TempFiles.h>

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kaduhoz;
using namespace kaduhoz::test;
using Exchange = ScriptedHttpServer::Exchange;

namespace {

// The tests compare one of these lists whole and in order with the events of a run, so an extra,
// missing or swapped state change fails. They differ in how far the task got: kFailedAtOnce means
// it never reached Uploading. Retries add no event: a 503 followed by a 200 still gives kStored.
const std::vector<std::string> kStored{"worker Idle->Idle", "task Waiting->Uploading"};
const std::vector<std::string> kFailedAtOnce{"worker Idle->Idle", "task Waiting->Failed"};
const std::vector<std::string> kFailedAfterUploading{"worker Idle->Idle", "task Waiting->Uploading",
                                                     "task Uploading->Failed"};

// The base64 "policy" field of an S3 browser upload.
std::string PolicyField(const QJsonObject& document)
{
    return QJsonDocument(document).toJson(QJsonDocument::Compact).toBase64().toStdString();
}

// Its only condition is the bucket, so a policy made here puts no limit on the size and the expiry
// alone decides. The callers pass a UTC time a minute in the past or an hour ahead, far enough
// from now that a slow run can't change which side it falls on.
std::string ExpiringAt(const QDateTime& when)
{
    return PolicyField(QJsonObject{{"expiration", when.toString(Qt::ISODateWithMs)},
                                   {"conditions", QJsonArray{QJsonObject{{"bucket", "b"}}}}});
}

// Both ends belong to the range: the tests expect a file of exactly the minimum or the maximum to
// be posted. The expiry is an hour ahead, so it plays no part in the outcome.
std::string SizeRange(qint64 minimum, qint64 maximum)
{
    return PolicyField(QJsonObject{
        {"expiration", QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODateWithMs)},
        {"conditions", QJsonArray{QJsonObject{{"bucket", "b"}}, QJsonArray{"content-length-range", minimum, maximum}}}});
}

struct Post
{
    std::string signature;  // the form's "x-amz-signature" value: which policy it carried
    std::string fileBytes;
};

// The store's two routes and the storage host on one server. Each policy
// handed out has its own signature ("sig-1", "sig-2", ...) and the "policy"
// field the test sets; each storage POST goes to the test's script.
class ScriptedStore
{
public:
    using PostScript = std::function<void(Exchange&, int post)>;

    // Points the process-wide store endpoint at this server, so the instance made last is the one
    // the worker asks. A test that wants another store has to set the endpoint after this
    // constructor has run.
    explicit ScriptedStore(PostScript post)
        : m_post(std::move(post))
        , m_server([this](Exchange& exchange) { Serve(exchange); })
    {
        EnvService::SetStoreServiceEndPoint(QString::fromStdString(m_server.Url() + "/store").toStdWString());
    }

    ScriptedHttpServer& Server() { return m_server; }
    // Host and port in the form the failure reasons and retry warnings are expected to show them,
    // without scheme or path.
    std::string HostName() const { return "127.0.0.1:" + std::to_string(m_server.Port()); }
    int Lookups() const { return m_lookups.load(); }
    int Policies() const { return m_policies.load(); }
    std::vector<Post> Posts() const
    {
        // Hands out a copy made under the lock, so a test can look through it without holding up
        // the server's threads.
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }

    // The "policy" field of the n-th policy handed out (1-based); the last repeats.
    void SetPolicyFields(std::vector<std::string> fields)
    {
        // The fields are read when a policy is asked for, so set them before the upload starts; a
        // policy already handed out keeps the field it had.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_policyFields = std::move(fields);
    }
    void SetLookupStatus(int status) { m_lookupStatus = status; }
    // Called as the lookup is answered: the hash pass is over by then.
    void OnLookup(std::function<void()> action) { m_onLookup = std::move(action); }

    // Reads the whole form and records it; the script then answers.
    void Receive(Exchange& exchange)
    {
        std::string body;
        exchange.ReadBody(body);
        Post post;
        // The file part is known by its isFile flag and not by its name; of the other fields only
        // the signature is kept. A form without either leaves that member of the Post empty.
        for (const FormPart& part : SplitForm(body, BoundaryOf(exchange.request().Header("Content-Type")))) {
            if (part.isFile)
                post.fileBytes = part.data;
            else if (part.name == "x-amz-signature")
                post.signature = part.data;
        }
        // Locked only once the body has been read and split: a long upload would otherwise block
        // Posts() and the policy route, which take the same mutex.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(post);
    }

private:
    // Routes by the start of the target, so whatever follows the route's name, such as a query, is
    // ignored. The store's routes are tried first and under any method; a POST to another target
    // counts as a storage upload, and what is left gets a 404.
    void Serve(Exchange& exchange)
    {
        const std::string& target = exchange.request().target;
        if (target.rfind("/store/objects", 0) == 0) {
            ++m_lookups;
            // Runs before the reply goes out, so what the action did is in place before the worker
            // can act on the answer. The FIFO test depends on this order. The function is read
            // here without the lock, so it has to be set before the upload starts.
            if (m_onLookup)
                m_onLookup();
            // The status is looked at on each lookup, so a refusal set by the test meets the
            // retries too and does not clear after the first.
            if (m_lookupStatus != 200)
                exchange.Reply(m_lookupStatus, "busy");
            else
                exchange.Reply(200, R"({"md5": "", "objectKey": ""})", {{"Content-Type", "application/json"}});
        } else if (target.rfind("/store/policy", 0) == 0) {
            // The number is taken once and used for both the field and the signature, so the two
            // always belong to the same policy.
            const int n = ++m_policies;
            std::string field;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // With the fields {expired, fresh}, policy 1 takes index 0, policy 2 index 1, and
                // policy 3 index 1 again, because min(3, 2) - 1 = 1. The empty list is handled
                // apart, since min(n, 0) - 1 would wrap around to a huge index.
                field = m_policyFields.empty() ? "P" : m_policyFields[std::min<size_t>(n, m_policyFields.size()) - 1];
            }
            // The storage host named here is this same server under "/bucket", so the worker's
            // POST comes back to Serve and falls through to the POST branch. Nothing checks the
            // signature; it is a label that tells the test which policy a POST carried.
            const QJsonObject policy{
                {"host", QString::fromStdString(m_server.Url() + "/bucket")},
                {"objectKey", "k/1.kdz"},
                {"formParameters",
                 QJsonArray{QJsonObject{{"name", "key"}, {"value", "k/1.kdz"}},
                            QJsonObject{{"name", "policy"}, {"value", QString::fromStdString(field)}},
                            QJsonObject{{"name", "x-amz-signature"}, {"value", QStringLiteral("sig-%1").arg(n)}}}}};
            exchange.Reply(200, QJsonDocument(policy).toJson(QJsonDocument::Compact).toStdString(),
                           {{"Content-Type", "application/json"}});
        } else if (exchange.request().method == "POST") {
            // The count goes up before the call, so the script sees 1 for the first POST. Scripts
            // that index a list of answers rely on that.
            m_post(exchange, ++m_posts);
        } else {
            exchange.Reply(404);
        }
    }

    PostScript m_post;
    std::atomic<int> m_posts{0};
    std::atomic<int> m_lookups{0};
    std::atomic<int> m_policies{0};
    std::atomic<int> m_lookupStatus{200};
    std::function<void()> m_onLookup;
    mutable std::mutex m_mutex;  // guards the two members below
    std::vector<std::string> m_policyFields;
    std::vector<Post> m_received;
    ScriptedHttpServer m_server;  // last: its threads use the members above
};

std::string Reason(const UploadTask& task) { return QString::fromStdWString(task.FailureReason()).toStdString(); }

std::string ErrorDocument(const std::string& code, const std::string& message)
{
    // Code and message go in as they are, without XML escaping, which lets a test place raw
    // control characters in the document; markup in them would change its structure. The request
    // id is there as in a real answer, but no expected reason contains it.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message
           + "</Message><RequestId>4442587FB7D0A2F9</RequestId></Error>";
}

class FailureSemanticsTest : public ScriptedWorkerTest
{
protected:
    std::shared_ptr<UploadTask> TaskOf(const QByteArray& content)
    {
        return std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("file.kdz", content));
    }

    // Keeps the order of the log, so the i-th warning found belongs to the i-th retry.
    static std::vector<QString> At(const std::vector<LogEntry>& entries, IHozLogger::Level level)
    {
        std::vector<QString> found;
        for (const LogEntry& entry : entries) {
            if (entry.level == level)
                found.push_back(entry.text);
        }
        return found;
    }
};

// --- the policy's size range ---------------------------------------------------

TEST_F(FailureSemanticsTest, FileOutsideThePolicysSizeRangeIsNotSent)
{
    struct Case {
        const char* what;
        bool check;
        std::string policy;
        int size;
        std::string reason;  // empty: posted and stored
    };
    const int kib = 1024;
    // Sizes appear rounded where that tells them apart: 1536 KiB against 1024 KiB reads 1.5 MiB
    // over 1.0 MiB. 4097 against 4096 is expected in plain bytes, as both would round to 4.0 KiB.
    // A policy that can't be read does not stop the upload: those cases send 1536 KiB and expect
    // it stored, the same as with the check off.
    const std::vector<Case> cases = {
        {"inside", true, SizeRange(10, 4 * kib), 2 * kib, ""},
        {"at the maximum", true, SizeRange(10, 4 * kib), 4 * kib, ""},
        {"at the minimum", true, SizeRange(4 * kib, 8 * kib), 4 * kib, ""},
        {"over", true, SizeRange(0, 1024 * kib), 1536 * kib, "1.5 MiB is over the storage's limit of 1.0 MiB"},
        {"one byte over", true, SizeRange(0, 4 * kib), 4 * kib + 1,
         "4097 bytes is over the storage's limit of 4096 bytes"},
        {"under", true, SizeRange(4 * kib, 8 * kib), 100, "100 bytes is under the storage's minimum of 4.0 KiB"},
        {"a policy that does not decode", true, "not-base64!", 1536 * kib, ""},
        {"base64 that is not JSON", true, QByteArray("{\"conditions\": [").toBase64().toStdString(), 1536 * kib, ""},
        {"check off", false, SizeRange(0, 1024 * kib), 1536 * kib, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadSettings::SetCheckSizeRange(c.check);
        // The script names the store that is still being built. That works because it runs only
        // when a POST arrives, and none does before Upload below.
        ScriptedStore store([&](Exchange& exchange, int) {
            store.Receive(exchange);
            exchange.Reply(200);
        });
        store.SetPolicyFields({c.policy});
        const QByteArray content = RandomBytes(c.size, 21);
        auto task = TaskOf(content);

        const Run run = Upload(task);

        if (c.reason.empty()) {
            EXPECT_EQ(run.events, kStored);
            ASSERT_EQ(store.Posts().size(), 1u);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both contents on a
            // mismatch, up to 1.5 MiB of random bytes each.
            EXPECT_TRUE(store.Posts()[0].fileBytes == content.toStdString());
        } else {
            EXPECT_EQ(run.events, kFailedAtOnce);
            EXPECT_EQ(Reason(*task), c.reason);
            EXPECT_TRUE(store.Posts().empty());
            // The range is part of the policy, so one policy has to be fetched before the file can
            // be refused. Exactly one also shows that the refusal is not retried with another.
            EXPECT_EQ(store.Policies(), 1);
            const auto errors = At(run.log, IHozLogger::Level::Error);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_TRUE(errors[0].contains(QString::fromStdString(c.reason))) << errors[0].toStdString();
        }
    }
}

// --- the storage's reason ---------------------------------------------------------

TEST_F(FailureSemanticsTest, StoragesErrorDocumentReachesTheReasonAndTheLog)
{
    struct Case {
        const char* what;
        bool detail;
        int status;
        std::string body;
        std::string said;  // what follows "answered HTTP <status>" in the reason
    };
    // 8 MiB, used twice in the oversized case. The 16 MiB answer is meant to be far more than the
    // socket buffers hold, so the server can only send it whole if the worker goes on reading.
    const std::string padding(8 << 20, ' ');
    const std::vector<Case> cases = {
        {"S3's document", true, 400,
         ErrorDocument("EntityTooLarge", "Your proposed upload exceeds the maximum allowed size"),
         " EntityTooLarge: Your proposed upload exceeds the maximum allowed size"},
        {"a code without a message", true, 409, "<Error><Code>OperationAborted</Code></Error>", " OperationAborted"},
        {"not XML", true, 400, "Bad Request: the form is broken", ""},
        {"XML of another kind", true, 400, "<PostResponse><Key>k</Key></PostResponse>", ""},
        {"control characters in the message", true, 400,
         ErrorDocument("InvalidArgument", "line one\r\nline two \x1b[31mred\x07"),
         // XML reads a CR LF as one line feed.
         " InvalidArgument: line one\\x0aline two \\x1b[31mred\\x07"},
        // Bidi controls and zero-width characters could reorder the reason shown.
        {"bidi and zero-width characters in the message", true, 400,
         ErrorDocument("InvalidArgument", "name \xE2\x80\xAE" "exe.txt\xE2\x80\x8B \xE2\x81\xA6x\xE2\x81\xA9\xEF\xBB\xBF"),
         " InvalidArgument: name \\u202Eexe.txt\\u200B \\u2066x\\u2069\\uFEFF"},
        // The document's start is read; the rest of a huge answer is not.
        {"an answer over 64 KiB", true, 400, ErrorDocument("EntityTooLarge", "too large") + padding + padding,
         " EntityTooLarge: too large"},
        {"detail off", false, 400, ErrorDocument("EntityTooLarge", "too large"), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadSettings::SetStorageErrorDetail(c.detail);
        // Written on a server thread and read by the test, hence atomic. It is declared before the
        // store so that it outlives the script that refers to it.
        std::atomic<bool> sentWhole{false};
        ScriptedStore store([&](Exchange& exchange, int) {
            store.Receive(exchange);
            // Written out by hand because the result of Send is needed: it tells whether the whole
            // answer went out. The declared length is that of the full body, also in the oversized
            // case.
            sentWhole = exchange.Send("HTTP/1.1 " + std::to_string(c.status) + " Refused\r\nContent-Type: "
                                      "application/xml\r\nContent-Length: " + std::to_string(c.body.size())
                                      + "\r\n\r\n" + c.body);
        });
        auto task = TaskOf(RandomBytes(5000, 22));

        const Run run = Upload(task);

        EXPECT_EQ(run.events, kFailedAfterUploading);
        const std::string prefix = "storage host " + store.HostName() + " answered HTTP " + std::to_string(c.status);
        EXPECT_EQ(Reason(*task), prefix + c.said);
        const auto errors = At(run.log, IHozLogger::Level::Error);
        // Without a usable document the reason ends at the status, and no Error entry is expected
        // although the task failed. With one, a single entry carries the storage's words.
        if (c.said.empty()) {
            EXPECT_TRUE(errors.empty());
        } else {
            ASSERT_EQ(errors.size(), 1u);
            // substr(1) drops the space that joins the words to the status in the reason. The loop
            // below makes sure the control characters reach the log only in their escaped form, so
            // that an answer can't break or forge a log line.
            EXPECT_TRUE(errors[0].contains(QString::fromStdString(c.said.substr(1)))) << errors[0].toStdString();
            for (const char control : {'\r', '\n', '\x1b', '\x07'})
                EXPECT_FALSE(errors[0].contains(QLatin1Char(control))) << errors[0].toStdString();
        }
        // Only the padded case is over 1 MiB; the other bodies are short enough to be sent whole,
        // so the flag would say nothing about them.
        if (c.body.size() > (1u << 20)) {
            EXPECT_FALSE(sentWhole.load()) << "the whole answer was read";
        }
    }
}

// --- retries that can succeed -----------------------------------------------------

TEST_F(FailureSemanticsTest, RefusedPolicyIsTriedOnceMoreWithAFreshOne)
{
    struct Case {
        const char* what;
        bool renew;
        std::vector<std::string> policyFields;  // one per policy handed out; the last repeats
        std::vector<std::pair<int, std::string>> answers;  // status and body, one per POST; the last repeats
        bool stored;
        std::vector<std::string> signatures;  // of the policies the POSTs carried, in order
        std::string reason;                   // when failed, contained in the reason
    };
    const std::string expired = ExpiringAt(QDateTime::currentDateTimeUtc().addSecs(-60));
    const std::string fresh = ExpiringAt(QDateTime::currentDateTimeUtc().addSecs(3600));
    const std::pair<int, std::string> ok{200, ""};
    // Two of the 503 cases differ only in the policy. With {expired, fresh} the first POST still
    // carries sig-1, as the expiry is looked at before the retry, which then takes sig-2. With
    // {fresh} the retry sends sig-1 again. Among the 403s, AccessDenied, SignatureDoesNotMatch and
    // an answer without a document lead to a renewal; AccountProblem does not.
    const std::vector<Case> cases = {
        {"403 for an expired policy, then a fresh one passes", true, {fresh},
         {{403, ErrorDocument("AccessDenied", "Invalid according to Policy: Policy expired.")}, ok}, true,
         {"sig-1", "sig-2"}, ""},
        {"403 without a document, then a fresh one passes", true, {fresh}, {{403, ""}, ok}, true, {"sig-1", "sig-2"},
         ""},
        {"a second 403 is final", true, {fresh},
         {{403, ErrorDocument("SignatureDoesNotMatch", "The request signature we calculated does not match")}}, false,
         {"sig-1", "sig-2"}, "answered HTTP 403"},
        {"403 of another kind is final", true, {fresh}, {{403, ErrorDocument("AccountProblem", "suspended")}}, false,
         {"sig-1"}, "answered HTTP 403"},
        {"renewal off: a 403 is final", false, {fresh}, {{403, ""}, ok}, false, {"sig-1"}, "answered HTTP 403"},
        {"a retry whose policy expired takes a fresh one", true, {expired, fresh}, {{503, ""}, ok}, true,
         {"sig-1", "sig-2"}, ""},
        {"a retry whose policy holds keeps it", true, {fresh}, {{503, ""}, ok}, true, {"sig-1", "sig-1"}, ""},
        {"other 4xx are not retried", true, {fresh}, {{400, ErrorDocument("MalformedPOSTRequest", "bad")}, ok}, false,
         {"sig-1"}, "answered HTTP 400"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two retries allow three attempts, one more than any case uses. The second 403 therefore
        // ends the task by rule and not because the attempts ran out.
        UploadSettings::SetRetryCount(2);
        UploadSettings::SetRenewPolicy(c.renew);
        ScriptedStore store([&](Exchange& exchange, int post) {
            store.Receive(exchange);
            // The same clamping as for the policy fields: with one answer listed, POST 2 gets
            // index min(2, 1) - 1 = 0, so that answer repeats.
            const auto& answer = c.answers[std::min<size_t>(post, c.answers.size()) - 1];
            exchange.Reply(answer.first, answer.second, {{"Content-Type", "application/xml"}});
        });
        store.SetPolicyFields(c.policyFields);
        auto task = TaskOf(RandomBytes(3000, 23));

        const Run run = Upload(task);

        EXPECT_EQ(run.events, c.stored ? kStored : kFailedAfterUploading);
        std::vector<std::string> signatures;
        for (const Post& post : store.Posts())
            signatures.push_back(post.signature);
        EXPECT_EQ(signatures, c.signatures);
        // The set counts distinct signatures: {"sig-1", "sig-1"} is two attempts on one policy,
        // {"sig-1", "sig-2"} two attempts on two. A policy fetched but never used would show up
        // here as one too many.
        EXPECT_EQ(store.Policies(), static_cast<int>(std::set<std::string>(c.signatures.begin(), c.signatures.end()).size()));
        EXPECT_EQ(task->Attempts(), static_cast<int>(c.signatures.size()));
        if (!c.stored) {
            EXPECT_NE(Reason(*task).find(c.reason), std::string::npos) << Reason(*task);
        }
        // Each retry says what, which attempt, after how long and why.
        const auto warnings = At(run.log, IHozLogger::Level::Warn);
        // Fatal on a mismatch, since the count is one warning per repeated POST and the loop below
        // pairs them by position.
        ASSERT_EQ(warnings.size(), c.signatures.size() - 1);
        // A single arg() fills both places of %1 with the port. Group 1 is the optional "with a
        // fresh policy", so the attempt number is group 2. The pattern has no end anchor, because
        // the storage's own words may follow the status.
        const QRegularExpression form(QStringLiteral(
            R"(^retrying the storage upload to 127\.0\.0\.1:%1( with a fresh policy)? \(attempt (\d) of 3\) in \d+\.\d s after: storage host 127\.0\.0\.1:%1 answered HTTP \d{3})")
                                          .arg(store.Server().Port()));
        for (size_t i = 0; i < warnings.size(); ++i) {
            const auto match = form.match(warnings[i]);
            ASSERT_TRUE(match.hasMatch()) << warnings[i].toStdString();
            // The first attempt has no warning, so the warning at index 0 announces attempt 2.
            EXPECT_EQ(match.captured(2).toInt(), static_cast<int>(i) + 2);
        }
    }
}

TEST_F(FailureSemanticsTest, FailedLookupEndsTheTaskWhenAsked)
{
    struct Case {
        const char* what;
        bool end;
        bool storeDown;    // the store's port is closed
        int lookupStatus;  // otherwise the lookup answers this
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"answered 500", true, false, 500, "store service answered HTTP 500"},
        {"refused", true, true, 0, "connection refused by 127.0.0.1:"},
        // Off, as always: the failure reads as "not stored" and the upload goes on.
        {"answered 500, off", false, false, 500, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadSettings::SetEndOnFailedLookup(c.end);
        UploadSettings::SetRetryCount(1);
        ScriptedStore store([&](Exchange& exchange, int) {
            store.Receive(exchange);
            exchange.Reply(200);
        });
        // The status 0 of the refused case is not a real one and becomes 200. That lookup goes to
        // the closed port and never gets here.
        store.SetLookupStatus(c.lookupStatus == 0 ? 200 : c.lookupStatus);
        const ClosedLoopbackPort closedStore;
        // Has to come after the store is built, as its constructor sets the endpoint to itself.
        if (c.storeDown)
            EnvService::SetStoreServiceEndPoint(closedStore.Url(QStringLiteral("/store")).toStdWString());
        auto task = TaskOf(RandomBytes(2000, 24));

        const Run run = Upload(task);

        if (c.reason.empty()) {
            EXPECT_EQ(run.events, kStored);
            EXPECT_EQ(store.Policies(), 1);
            continue;
        }
        EXPECT_EQ(run.events, kFailedAtOnce);
        // Compared only at the start, because the closed port's number differs from run to run and
        // follows the colon.
        EXPECT_EQ(Reason(*task).rfind(c.reason, 0), 0u) << Reason(*task);
        // One retry, of the lookup: no policy was asked after it.
        const auto warnings = At(run.log, IHozLogger::Level::Warn);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_TRUE(warnings[0].startsWith(QStringLiteral("retrying the store lookup (attempt 2 of 2)")))
            << warnings[0].toStdString();
        EXPECT_EQ(store.Policies(), 0);
        EXPECT_TRUE(store.Posts().empty());
        EXPECT_EQ(task->Attempts(), 2);  // the lookup itself was retried
    }
}

TEST_F(FailureSemanticsTest, ConnectionCutMidBodyNamesTheBytesSent)
{
    // Without retries the first cut is final, and the reason speaks of that one connection.
    UploadSettings::SetRetryCount(0);
    ScriptedStore store([](Exchange& exchange, int) {
        std::string part;
        // Takes half of what the request still has to deliver and then closes, so the worker is
        // cut off with megabytes left to send.
        exchange.ReadBody(part, exchange.BodyLeft() / 2);
        exchange.Close();
    });
    const QByteArray content = RandomBytes(6 << 20, 25);
    auto task = TaskOf(content);

    const Run run = Upload(task);

    EXPECT_EQ(run.events, kFailedAfterUploading);
    // Groups 1 and 2 are the amount sent and its unit, group 3 the size of the whole form. The
    // amount is only checked to be above zero: what the sender has handed to the socket need not
    // equal the half the server read.
    const QRegularExpression form(QStringLiteral(R"(^connection to %1 closed after (\d+(?:\.\d+)?) (bytes|KiB|MiB) of (\d+\.\d+) MiB$)")
                                      .arg(QRegularExpression::escape(QString::fromStdString(store.HostName()))));
    const auto match = form.match(QString::fromStdWString(task->FailureReason()));
    ASSERT_TRUE(match.hasMatch()) << Reason(*task);
    EXPECT_GT(match.captured(1).toDouble(), 0.0);
    EXPECT_NEAR(match.captured(3).toDouble(), 6.0, 0.01);  // the form: the file and a few hundred bytes

    // Nothing went out to a host that refuses the connection.
    const ClosedLoopbackPort closed;
    // A second store that does answer, but whose policy points at the closed port. The lookup and
    // the policy succeed and only the POST is refused, which is why the task gets as far as
    // Uploading.
    StoreStandIn refusing;
    refusing.SetPolicy(closed.Url(QStringLiteral("/bucket")), QStringLiteral("k/1.kdz"),
                       {{QStringLiteral("key"), QStringLiteral("k/1.kdz")}});
    EnvService::SetStoreServiceEndPoint(refusing.Url().toStdWString());
    auto refused = TaskOf(content);

    EXPECT_EQ(Upload(refused).events, kFailedAfterUploading);
    EXPECT_EQ(Reason(*refused), "connection refused by 127.0.0.1:" + std::to_string(closed.Port()));
}

// --- failures that another try would meet again --------------------------------------

class PermanentTransportTest : public EmulatorTest
{
protected:
    devserver::DevServerOptions Options() const override
    {
        devserver::DevServerOptions options;
        options.tls = true;  // its CA is not trusted: every handshake is refused
        return options;
    }
    void TearDown() override
    {
        // The settings are process-wide and would carry over into the tests that follow.
        // GoogleTest calls TearDown after a fatal assertion too, so they are put back on that path
        // as well.
        UploadSettings::Reset();
        EmulatorTest::TearDown();
    }
};

TEST_F(PermanentTransportTest, RefusedCertificatesAndUnknownNamesAreTriedOnce)
{
    struct Case {
        const char* what;
        bool storeOverTls;  // else the storage host is the one at fault
        QString storageHost;
        std::string reason;
    };
    // The first two cases get a working store and fail at the storage host; the third fails at the
    // store itself and so needs no storage host. The .invalid domain is reserved and never
    // resolves, whatever network the test runs on.
    const std::vector<Case> cases = {
        {"storage certificate refused", false, m_server->StorageUrl(), "issuer not trusted"},
        {"storage name that does not resolve", false, QStringLiteral("http://no-such-host.invalid/bucket"),
         "resolv"},
        {"store certificate refused", true, QString(), "issuer not trusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three retries would allow four attempts, so the single attempt expected below shows that
        // the failure was judged permanent. The delay of 1 ms keeps a run that does retry short.
        UploadSettings::SetRetryCount(3);
        UploadSettings::SetRetryBaseDelay(std::chrono::milliseconds(1));
        // Needed for the case with the store at fault: with this off, a failed lookup reads as
        // "not stored" and the task would go on to ask for a policy.
        UploadSettings::SetEndOnFailedLookup(true);
        StoreStandIn store;
        store.SetPolicy(c.storageHost, QStringLiteral("k/1.kdz"), {{QStringLiteral("key"), QStringLiteral("k/1.kdz")}});
        EnvService::SetStoreServiceEndPoint(c.storeOverTls ? m_server->StoreUrl().toStdWString()
                                                           : store.Url().toStdWString());
        TempFiles files;
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("a.kdz", RandomBytes(3000, 26)));
        LogCapture log;
        UploadWorker worker;

        worker.DoWork(task);

        EXPECT_EQ(task->State(), UploadTask::Failed);
        EXPECT_EQ(task->Attempts(), 1);
        EXPECT_TRUE(log.Texts(IHozLogger::Level::Warn).empty()) << log.All().toStdString();
        // Looks for a part of the text in any case: "resolv" fits both "resolve" and "resolving",
        // so the exact wording of the resolver's message does not matter.
        EXPECT_NE(QString::fromStdWString(task->FailureReason()).indexOf(QString::fromStdString(c.reason), 0,
                                                                          Qt::CaseInsensitive),
                  -1)
            << Reason(*task);
        EXPECT_TRUE(m_server->Requests().empty());  // not one request got past a handshake
    }
}

// --- the file is opened once ---------------------------------------------------------

TEST_F(FailureSemanticsTest, FileSwappedForAFifoAfterTheHashPassIsSentFromTheFileHashed)
{
    const QByteArray content = RandomBytes(300000, 27);
    auto task = TaskOf(content);
    // The POSIX calls below need the path as bytes in the file system's encoding. It is taken
    // once, before the lookup action and the watching thread use it.
    const QByteArray path = QFile::encodeName(QString::fromStdWString(task->FilePath()));
    ScriptedStore store([&](Exchange& exchange, int) {
        store.Receive(exchange);
        exchange.Reply(200);
    });
    // Between the hash pass and the send the path becomes a FIFO nobody writes to.
    store.OnLookup([&path] {
        ::unlink(path.constData());
        ::mkfifo(path.constData(), 0600);
    });
    // Should the worker open the path again, it would wait there for a
    // writer for ever: this watch is that writer, and notes that it was needed.
    std::atomic<bool> done{false};
    std::atomic<bool> fifoOpened{false};
    std::thread watch([&] {
        while (!done.load()) {
            // Succeeds on a FIFO only while someone has it open for reading.
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            // Opening for writing also succeeds while the path is still the regular file; without
            // O_TRUNC its bytes stay as they are. Between unlink and mkfifo it fails, as O_CREAT
            // is not given, and on a FIFO without a reader O_NONBLOCK makes it fail instead of
            // wait.
            if (fd >= 0) {
                struct stat opened {};
                // Asks about the descriptor and not the path, so a swap that happens right after
                // the open can't make the regular file count as the FIFO.
                if (::fstat(fd, &opened) == 0 && S_ISFIFO(opened.st_mode))
                    fifoOpened = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const Run run = Upload(task);
    // Stops and joins the thread before the first assertion. A failed ASSERT returns from the
    // test, and destroying a thread that is still joinable ends the whole process.
    done = true;
    watch.join();

    EXPECT_FALSE(fifoOpened.load()) << "the path was opened again";
    EXPECT_EQ(run.events, kStored) << Reason(*task);
    ASSERT_EQ(store.Posts().size(), 1u);
    EXPECT_TRUE(store.Posts()[0].fileBytes == content.toStdString());
    struct stat entry {};
    ASSERT_EQ(::stat(path.constData(), &entry), 0);
    EXPECT_TRUE(S_ISFIFO(entry.st_mode));  // the swap did happen
}

} // namespace

// --- cancel while a store request waits ---------------------------------------

// The store takes the request and never answers; a cancel from another
// thread ends the task well within the store's 60 s deadline, whichever of
// its requests the task waits on.
TEST_F(FailureSemanticsTest, ACancelEndsATaskWaitingOnTheStore)
{
    // In the first round the lookup itself hangs. In the second the lookup is answered and the
    // task waits on the policy request, so both waits are cancelled in turn.
    for (const std::string silentOn : {"/store/objects", "/store/policy"}) {
        SCOPED_TRACE(silentOn);
        std::atomic<bool> release{false};
        std::atomic<bool> asked{false};
        ScriptedHttpServer store([&](ScriptedHttpServer::Exchange& exchange) {
            const std::string& target = exchange.request().target;
            if (target.rfind(silentOn, 0) == 0) {
                // Set only once the request has reached the server, so the cancel comes while the
                // task is waiting and not before it has started.
                asked = true;
                while (!release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                exchange.Close();
                return;
            }
            exchange.Reply(200, R"({"md5": "", "objectKey": ""})", {{"Content-Type", "application/json"}});
        });
        EnvService::SetStoreServiceEndPoint(QString::fromStdString(store.Url() + "/store").toStdWString());
        // Timeout and deadline are both three times the 20 s bound checked below, so neither can
        // end the wait in time to pass for the cancel.
        QivStoreClient::SetTimeout(std::chrono::seconds(60));
        QivStoreClient::SetDeadline(std::chrono::seconds(60));
        const auto task = TaskOf("waits on the store");
        std::thread canceller([&] {
            while (!asked)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            task->Cancel();
        });
        UploadWorker worker;
        const auto start = std::chrono::steady_clock::now();
        worker.DoWork(task);
        const auto took = std::chrono::steady_clock::now() - start;
        // Set only after DoWork has returned and the time is taken, so the task can't have been
        // ended by the server closing the connection. It also has to come before the store goes
        // out of scope, because the handler loops until it sees the flag.
        release = true;
        canceller.join();
        EXPECT_EQ(task->State(), UploadTask::Failed);
        EXPECT_TRUE(task->IsCancelled());
        EXPECT_LT(took, std::chrono::seconds(20)) << "the task waited out the store";  // a bound only a hang breaks
    }
}
