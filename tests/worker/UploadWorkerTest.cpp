// The upload worker's successful paths against the local emulator: a real
// file, real HTTP over loopback, the signals in the order they are emitted.
#include "WorkerTestSupport.h"

#include <HostServices/EnvService.h>
#include <MultiPartForm/MultiPartFormBuilder.h>
#include <UploadClient/CallbackComponentUploadEntiy.h>
#include <support/LogCapture.h>
#include <support/TempFiles.h>
#include <support/WarningCapture.h>

#include <QJsonObject>
#include <QMetaType>
#include <QSignalSpy>
#include <QUrl>

using namespace kaduhoz;
using namespace kaduhoz::test;

namespace {

// The boundary a form travels under unless the file holds the delimiter itself. The tests compare
// the Content-Type header with it, and plant it in a file to force another one.
const std::string kBoundary = "9431149156168";

// StoragePath gives the path alone, because a recorded target starts at the path and carries
// neither scheme nor host. The request counts in the tests rely on the emulator that SetUp starts
// for each test.
class UploadWorkerTest : public EmulatorTest
{
protected:
    std::string StoragePath() const { return QUrl(m_server->StorageUrl()).path().toStdString(); }
};

// Goes through QString so that UTF-8 is decoded. Widening byte by byte would turn each non-ASCII
// character of a name into several wrong ones.
std::wstring Wide(const std::string& utf8)
{
    return QString::fromStdString(utf8).toStdWString();
}

} // namespace

TEST_F(UploadWorkerTest, UploadsTheFileAndStoresTheCallbackBody)
{
    TempFiles files;
    // 256 KiB plus the form's text stays well under 1 MiB, so the emulator can record the whole
    // body and the byte comparisons below cover all of it.
    const QByteArray content = RandomBytes(256 * 1024, 7);
    // The name mixes non-ASCII letters, spaces, brackets, "&" and "=". Left unescaped in the
    // policy query, its "&x=1" would read as a further parameter.
    const QString name = QStringLiteral("梁 KL-1 (v2)&x=1.kdz");
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write(name, content));
    task->SetYilProjectAppName(L"YilApp");
    task->SetYilProjectAppVersion(L"3.1");

    UploadWorker worker;
    SignalLog signalLog;
    // Both objects are watched before DoWork, since the log only holds what is emitted after
    // connecting. One log for both keeps the order between worker and task signals.
    signalLog.Watch(worker);
    signalLog.Watch(*task);
    QSignalSpy spy(&worker, &UploadWorker::StateChanged);
    LogCapture log;
    WarningCapture warnings;

    worker.DoWork(task);

    // The worker announces itself with Idle on both sides, and the task is left in Uploading when
    // DoWork returns. No progress event belongs to this path, unlike the lookup hit in the next
    // test, which gives "progress 0->1".
    EXPECT_EQ(signalLog.Events(), (std::vector<std::string>{"worker Idle->Idle", "task Waiting->Uploading"}));
    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(qvariant_cast<UploadWorker::WorkerState>(spy.at(0).at(0)), UploadWorker::Idle);
    EXPECT_EQ(qvariant_cast<UploadWorker::WorkerState>(spy.at(0).at(1)), UploadWorker::Idle);
    EXPECT_EQ(task->State(), UploadTask::Uploading);
    EXPECT_FLOAT_EQ(task->Progress(), 0.0f);
    EXPECT_EQ(worker.State(), UploadWorker::Idle);

    // Lookup, policy, post: in this order and nothing else.
    const QString md5 = Md5Hex(content);
    const auto requests = m_server->Requests();
    // An ASSERT, because the indexes 0 to 2 below would run past the end of a shorter list.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/store/objects?md5=" + md5.toStdString());
    EXPECT_EQ(requests[1].method, "GET");
    // The name is percent-encoded from its UTF-8 bytes: "(v2)&x=1" has to arrive as
    // "%28v2%29%26x%3D1".
    EXPECT_EQ(requests[1].target, "/store/policy?md5=" + md5.toStdString() + "&name="
                                      + name.toUtf8().toPercentEncoding().toStdString());
    const devserver::RecordedRequest& post = requests[2];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, StoragePath());

    EXPECT_EQ(post.Header("Content-Type"), "multipart/form-data; boundary=" + kBoundary);
    // The length is declared up front and equals the bytes received, and the empty
    // Transfer-Encoding shows that the body did not go out in chunks.
    EXPECT_EQ(post.Header("Content-Length"), std::to_string(post.bodyLength));
    EXPECT_EQ(post.Header("Transfer-Encoding"), "");
    // The emulator may record less than it received. SplitForm needs the closing delimiter, so a
    // body cut short would come back as no parts at all.
    ASSERT_EQ(post.body.size(), post.bodyLength);

    // The policy's fields in their order, then the file under the task's name.
    const std::vector<FormPart> parts = SplitForm(post.body, kBoundary);
    // Seven policy fields and the file. The fixed indexes below depend on this: 0 is the key, 6
    // the success status, 7 the file.
    ASSERT_EQ(parts.size(), 8u);
    std::vector<std::string> fieldNames;
    for (const FormPart& part : parts)
        fieldNames.push_back(part.isFile ? "file:" + part.fileName : part.name);
    EXPECT_EQ(fieldNames, (std::vector<std::string>{"key", "policy", "x-amz-algorithm", "x-amz-credential",
                                                    "x-amz-date", "x-amz-signature", "success_action_status",
                                                    "file:" + name.toStdString()}));
    EXPECT_EQ(parts[6].data, "200");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 256 KiB of binary data.
    EXPECT_TRUE(parts[7].data == content.toStdString());

    // The body on the wire is exactly the builder's form for those fields.
    MultiPartFormBuilder builder;
    // The bound leaves out the last part, which is the file: with 8 parts i runs from 0 to 6.
    // Written as i + 1, it cannot wrap below zero for an empty list.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
        builder.AddParameter(Wide(parts[i].name), Wide(parts[i].data));
    // The file goes in after the fields, as on the wire, and under the same name, since both the
    // order and the part's header count in the byte comparison.
    builder.AddFileBytes(name.toStdWString(), content);
    QByteArray expectedForm;
    builder.Build(expectedForm);
    EXPECT_EQ(post.body.size(), static_cast<std::size_t>(expectedForm.size()));
    EXPECT_TRUE(post.body == expectedForm.toStdString());

    // The storage holds the file under the policy's key, and the callback body
    // names that key.
    const std::string key = parts[0].data;
    // The key is read from the posted form and not written out here, because the policy chooses
    // it. Storage, digest index and callback body must then agree on that one value.
    EXPECT_EQ(m_server->ObjectBytes(QString::fromStdString(key)), content);
    EXPECT_EQ(m_server->ObjectKeyForMd5(md5).toStdString(), key);
    const QJsonObject body = BodyOf(*task);
    EXPECT_EQ(body.value("objectKey").toString().toStdString(), key);
    EXPECT_EQ(body.value("md5").toString(), md5);
    EXPECT_EQ(body.value("name").toString(), name);
    EXPECT_EQ(body.value("categoryCode").toString(), QStringLiteral("beam"));
    // The project is absent from the body although the entity further down carries it, so
    // BuildCallbackBody leaves it out as well. Otherwise the last comparison could not hold.
    EXPECT_FALSE(body.contains("projectId"));

    // The only log entry of an upload is the callback body; no warnings.
    const auto entries = log.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, IHozLogger::Level::Info);
    // The entry holds the complete body, so its text changes with each field the callback gains or
    // loses.
    EXPECT_EQ(entries[0].text, QStringLiteral("request for calling back component upload. request body:")
                                   + QString::fromStdString(task->GetBodyDataString()));
    EXPECT_TRUE(warnings.Warnings().empty());

    // Byte for byte the body that the callback entity of this task gives.
    CallbackComponentUploadEntiy entity;
    entity.projectId = L"proj-1";
    entity.categoryCode = L"beam";
    entity.name = name.toStdWString();
    entity.md5 = md5.toStdWString();
    entity.objectKey = Wide(key);
    entity.yilProjectAppName = L"YilApp";
    entity.yilProjectAppVersion = L"3.1";
    EXPECT_EQ(task->GetBodyDataString(), BuildCallbackBody(entity).toStdString());
}

TEST_F(UploadWorkerTest, FileTheStoreHoldsAlreadyIsNotPostedAgain)
{
    TempFiles files;
    const QByteArray content = RandomBytes(8192, 11);
    const QString md5 = Md5Hex(content);
    {
        // The first upload has a worker of its own that is gone before the second starts. The hit
        // below can therefore only come from the store.
        UploadWorker first;
        auto original = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("a.bin", content));
        first.DoWork(original);
        // Without a stored object the second task would be an ordinary upload, and the checks
        // below would fail for the wrong reason.
        ASSERT_EQ(original->State(), UploadTask::Uploading);
    }
    const QString key = m_server->ObjectKeyForMd5(md5);
    ASSERT_FALSE(key.isEmpty());
    // Drops the lookup, policy and post of the first upload, so that the count of 1 below concerns
    // the second task alone. The stored object stays, as the hit shows.
    m_server->ClearRequests();

    auto task = std::make_shared<UploadTask>(L"proj-2", L"column", files.Write("copy of a.bin", content));
    UploadWorker worker;
    SignalLog signalLog;
    signalLog.Watch(worker);
    signalLog.Watch(*task);
    LogCapture log;

    worker.DoWork(task);

    // On a hit the task never enters Uploading: it remains Waiting while its progress jumps to 1.
    // Code that waits for the Uploading state would miss this outcome.
    EXPECT_EQ(signalLog.Events(), (std::vector<std::string>{"worker Idle->Idle", "progress 0->1"}));
    EXPECT_EQ(task->State(), UploadTask::Waiting);
    EXPECT_FLOAT_EQ(task->Progress(), 1.0f);
    const QJsonObject body = BodyOf(*task);
    // The key is the one of the first upload, while name and category are the second task's own.
    // Only the bytes are shared between the two.
    EXPECT_EQ(body.value("objectKey").toString(), key);
    EXPECT_EQ(body.value("md5").toString(), md5);
    EXPECT_EQ(body.value("name").toString(), QStringLiteral("copy of a.bin"));
    EXPECT_EQ(body.value("categoryCode").toString(), QStringLiteral("column"));

    // Only the lookup: no policy, no post.
    const auto requests = m_server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/store/objects?md5=" + md5.toStdString());
    EXPECT_EQ(log.Entries().size(), 1u);
}

TEST_F(UploadWorkerTest, EmptyFileIsUploadedWithTheDigestOfNoBytes)
{
    TempFiles files;
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("empty.kdz", QByteArray()));
    UploadWorker worker;

    worker.DoWork(task);

    ASSERT_EQ(task->State(), UploadTask::Uploading);
    // The digest is written out and not taken from Md5Hex, so that a mistake in the helper cannot
    // hide one in the worker.
    const QString md5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    const QJsonObject body = BodyOf(*task);
    EXPECT_EQ(body.value("md5").toString(), md5);
    EXPECT_FALSE(body.value("objectKey").toString().isEmpty());
    EXPECT_EQ(m_server->ObjectKeyForMd5(md5), body.value("objectKey").toString());
    const auto posts = RequestsTo(*m_server, StoragePath());
    ASSERT_EQ(posts.size(), 1u);
    const auto parts = SplitForm(posts[0].body, kBoundary);
    ASSERT_EQ(parts.size(), 8u);
    // An empty file still has to appear as a file part with a filename. Being left out, or turned
    // into a text field, would fail here.
    EXPECT_TRUE(parts[7].isFile);
    EXPECT_EQ(parts[7].data, "");
}

TEST_F(UploadWorkerTest, FileHoldingTheDelimiterTravelsUnderAnotherBoundary)
{
    TempFiles files;
    // A complete closing delimiter sits between two random blocks of 4096 bytes. Under the usual
    // boundary a parser would end the form there and keep only the first 4096 bytes of the file.
    const QByteArray content = RandomBytes(4096, 3) + "\r\n--" + QByteArray::fromStdString(kBoundary)
                               + "--\r\n" + RandomBytes(4096, 4);
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("tricky.kdz", content));
    UploadWorker worker;

    worker.DoWork(task);

    ASSERT_EQ(task->State(), UploadTask::Uploading);
    const auto posts = RequestsTo(*m_server, StoragePath());
    ASSERT_EQ(posts.size(), 1u);
    const std::string boundary = BoundaryOf(posts[0].Header("Content-Type"));
    EXPECT_FALSE(boundary.empty());
    EXPECT_NE(boundary, kBoundary);
    // Split with the boundary the header announces, as a receiver would do. That the full content
    // comes back shows that the new boundary does not occur in the file.
    const auto parts = SplitForm(posts[0].body, boundary);
    ASSERT_EQ(parts.size(), 8u);
    EXPECT_TRUE(parts[7].data == content.toStdString());
    const QString key = BodyOf(*task).value("objectKey").toString();
    EXPECT_EQ(m_server->ObjectBytes(key), content);
}

// The body goes out in steps of 1 MiB read across the form's header, the file
// and the closing delimiter: whatever the size, what arrives is Build's form.
// The emulator records only the start of a long body; the rest is checked by
// its length and by the file the emulator took out of the form.
TEST_F(UploadWorkerTest, FilesOfSeveralSendStepsArriveAsTheBuildersForm)
{
    struct Case { const char* what; int size; bool withDelimiter; };
    // The sizes are those of the file alone, and the form's text comes on top: 2 << 20 is a file
    // of 2097152 bytes in a longer body. The second case is 600 bytes short of a step, so that
    // this text carries it over.
    const Case cases[] = {
        {"under one step", (1 << 20) - 4096, false},
        {"just over one step", (1 << 20) - 600, false},
        {"two steps exactly", 2 << 20, false},
        {"several steps, odd size", (3 << 20) + 7, false},
        {"several steps, under another boundary", (3 << 20) + 7, true},
    };
    // Raised for each case, giving seeds 41 to 45 and names from "big-41.kdz" on. All cases share
    // one emulator, and a repeated content would be found by the lookup and not posted.
    unsigned seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFiles files;
        QByteArray content = RandomBytes(c.size, ++seed);
        // CRLF, two dashes and the 13 digits make 17 bytes, so the replacement keeps the size. It
        // lands at offset 1572867, past the first 1 MiB, where a search of only the first step
        // would not find it.
        if (c.withDelimiter)
            content.replace(c.size / 2, 17, "\r\n--" + QByteArray::fromStdString(kBoundary));
        const std::string name = "big-" + std::to_string(seed) + ".kdz";
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write(QString::fromStdString(name), content));
        UploadWorker worker;

        worker.DoWork(task);

        ASSERT_EQ(task->State(), UploadTask::Uploading);
        const auto posts = RequestsTo(*m_server, StoragePath());
        ASSERT_FALSE(posts.empty());
        // The emulator keeps the requests of the earlier cases too, so this case's post is the
        // last one.
        const devserver::RecordedRequest& post = posts.back();
        const std::string boundary = BoundaryOf(post.Header("Content-Type"));
        // Checked both ways: the usual boundary must be kept when nothing collides, and given up
        // when something does.
        EXPECT_EQ(boundary == kBoundary, !c.withDelimiter);

        // The policy's fields, from the text before the file part.
        const std::size_t fileAt = post.body.find("\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"");
        ASSERT_NE(fileAt, std::string::npos);
        // The recorded start of a long body has no closing delimiter, which SplitForm would
        // refuse. Cutting before the file part and adding a closing delimiter makes a well-formed
        // form of the seven fields.
        const std::vector<FormPart> fields = SplitForm(post.body.substr(0, fileAt) + "\r\n--" + boundary + "--", boundary);
        ASSERT_EQ(fields.size(), 7u);
        // Built with the boundary seen on the wire, so that the case under another boundary can be
        // compared byte for byte as well.
        MultiPartFormBuilder builder(Wide(boundary));
        for (const FormPart& field : fields)
            builder.AddParameter(Wide(field.name), Wide(field.data));
        builder.AddFileBytes(Wide(name), content);
        QByteArray expectedForm;
        builder.Build(expectedForm);

        EXPECT_EQ(post.Header("Content-Length"), std::to_string(expectedForm.size()));
        EXPECT_EQ(post.bodyLength, static_cast<std::size_t>(expectedForm.size()));
        ASSERT_LE(post.body.size(), post.bodyLength);
        // The limit is 1046528 bytes. Only the first case, with 1044480, lies below it; the second
        // has 1047976 and is already compared by its start.
        if (c.size < (1 << 20) - 2048) {
            EXPECT_EQ(post.body.size(), post.bodyLength);  // recorded whole
        }
        // Whole comparisons; no dump of MiBs on failure.
        EXPECT_TRUE(post.body == expectedForm.left(static_cast<int>(post.body.size())).toStdString());
        EXPECT_TRUE(m_server->ObjectBytes(BodyOf(*task).value("objectKey").toString()) == content);
    }
}

// The state signal comes even without a task, so a slot cannot take it as a sign that an upload
// has begun. Nothing is requested or logged after it.
TEST_F(UploadWorkerTest, EmptyTaskPointerOnlyAnnouncesTheWork)
{
    UploadWorker worker;
    QSignalSpy spy(&worker, &UploadWorker::StateChanged);
    LogCapture log;

    worker.DoWork(nullptr);

    ASSERT_EQ(spy.count(), 1);
    EXPECT_EQ(qvariant_cast<UploadWorker::WorkerState>(spy.at(0).at(0)), UploadWorker::Idle);
    EXPECT_EQ(qvariant_cast<UploadWorker::WorkerState>(spy.at(0).at(1)), UploadWorker::Idle);
    EXPECT_TRUE(m_server->Requests().empty());
    EXPECT_TRUE(log.Entries().empty());
}

TEST_F(UploadWorkerTest, WorkerStaysIdleAndHasItsOwnId)
{
    UploadWorker worker;
    UploadWorker other;
    // The lookup goes by the fully qualified name. Queued connections need the type registered
    // under the name that the signal's signature uses.
    EXPECT_NE(QMetaType::type("kaduhoz::UploadWorker::WorkerState"), QMetaType::UnknownType);
    EXPECT_NE(worker.Id(), other.Id());
    const QString id = QString::fromStdWString(worker.Id());
    // 36 characters of a UUID with its hyphens, and the two braces.
    EXPECT_EQ(id.size(), 38);
    EXPECT_TRUE(id.startsWith('{') && id.endsWith('}'));
    EXPECT_EQ(id, id.toLower());

    TempFiles files;
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("a.kdz", RandomBytes(100, 1)));
    // Takes the state before, during and after the upload. The slot runs inside DoWork, and the
    // expected length of 3 also demands that the task changes state exactly once.
    std::vector<UploadWorker::WorkerState> seen{worker.State()};
    QObject::connect(task.get(), &UploadTask::OnStateChanged,
                     [&](const UploadTask::TaskState&, const UploadTask::TaskState&) { seen.push_back(worker.State()); });
    worker.DoWork(task);
    seen.push_back(worker.State());

    EXPECT_EQ(task->State(), UploadTask::Uploading);
    EXPECT_EQ(seen, (std::vector<UploadWorker::WorkerState>(3, UploadWorker::Idle)));
}

TEST_F(UploadWorkerTest, DoWorkNestedInATaskSignalLeavesTheOuterUploadIntact)
{
    TempFiles files;
    const QByteArray outerBytes = RandomBytes(64 * 1024, 21);
    const QByteArray innerBytes = RandomBytes(32 * 1024, 22);
    auto outer = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("outer.kdz", outerBytes));
    auto inner = std::make_shared<UploadTask>(L"proj-1", L"slab", files.Write("inner.kdz", innerBytes));
    UploadWorker worker;
    QSignalSpy spy(&worker, &UploadWorker::StateChanged);
    // The slot runs in the middle of the outer DoWork, and the inner call finishes before the
    // outer one goes on. Anything the worker kept in members for the outer file would be
    // overwritten by then. Nothing is connected to the inner task, so the nesting ends at one
    // level.
    QObject::connect(outer.get(), &UploadTask::OnStateChanged,
                     [&](const UploadTask::TaskState&, const UploadTask::TaskState& newState) {
                         if (newState == UploadTask::Uploading)
                             worker.DoWork(inner);
                     });

    worker.DoWork(outer);

    // One announcement for each DoWork call, nested or not.
    EXPECT_EQ(spy.count(), 2);
    // Digest, name and stored bytes are checked for both tasks, so a mix-up shows whichever of the
    // two uploads it damages.
    for (const auto& [task, bytes] : {std::make_pair(outer, outerBytes), std::make_pair(inner, innerBytes)}) {
        ASSERT_EQ(task->State(), UploadTask::Uploading) << task->TargetName().size();
        const QJsonObject body = BodyOf(*task);
        EXPECT_EQ(body.value("md5").toString(), Md5Hex(bytes));
        EXPECT_EQ(body.value("name").toString().toStdWString(), task->TargetName());
        EXPECT_EQ(m_server->ObjectBytes(body.value("objectKey").toString()), bytes);
    }
}
