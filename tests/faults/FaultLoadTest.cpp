// A thousand small uploads through the agent, in batches, against the local
// emulator, with a fault drawn at random (seeded, so a failure can be replayed)
// for every upload: storage errors, 204, a connection cut mid-body, slow
// answers, a failing or unreachable store, files already stored, missing files.
// Every task must end with a callback body or Failed, as its fault says; none
// may be lost or counted twice; and the process must not gain descriptors or
// memory between the first hundred uploads and the last.

#include "ProcessUsage.h"

#include <DevServer/DevServer.h>
#include <HostServices/CipherUtils.h>
#include <HostServices/EnvService.h>
#include <HostServices/IHozLogger.h>
#include <HostServices/QivStoreClient.h>
#include <UploadAgent/UploadAgent.h>
#include <UploadTask/UploadTask.h>
#include <UploadTask/UploadTaskManager.h>

#include <support/ClosedLoopbackPort.h>
#include <support/TempFiles.h>
#include <support/WarningCapture.h>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KADUHOZ_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KADUHOZ_UNDER_ASAN 1
#endif
#endif

using namespace kaduhoz;

namespace {

constexpr int kUploads = 1000;
// Growth allowed between the first hundred uploads and the last. Descriptors:
// none is expected; a couple of slack for lazily opened ones (Qt, resolver).
constexpr int kFdTolerance = 4;
// Memory: the manager keeps every task with its callback body (about 1 KiB
// each), the rest must stay flat; allocator caching gets some slack.
constexpr std::int64_t kRssTolerance = 16 << 20;

enum class Fault {
    None,
    StorageError,      // storage answers 500, 502 or 503
    StorageNoContent,  // storage answers 204: not 200, so a failure
    StorageCut,        // storage closes the connection mid-body
    StorageSlow,       // storage answers after 50 ms
    StoreSlow,         // store answers after 50 ms
    StoreError,        // store answers 500 with a body that is no JSON
    StoreGarbage,      // store answers 200 with bytes that are no JSON
    StoreUnreachable,  // nothing listens at the store's address
    AlreadyStored,     // same bytes as an earlier upload that succeeded
    MissingFile,       // the path names no file
};

const char* Name(Fault fault)
{
    switch (fault) {
    case Fault::None: return "none";
    case Fault::StorageError: return "storage-error";
    case Fault::StorageNoContent: return "storage-204";
    case Fault::StorageCut: return "storage-cut";
    case Fault::StorageSlow: return "storage-slow";
    case Fault::StoreSlow: return "store-slow";
    case Fault::StoreError: return "store-error";
    case Fault::StoreGarbage: return "store-garbage";
    case Fault::StoreUnreachable: return "store-unreachable";
    case Fault::AlreadyStored: return "already-stored";
    case Fault::MissingFile: return "missing-file";
    }
    return "?";
}

bool Succeeds(Fault fault)
{
    return fault == Fault::None || fault == Fault::StorageSlow || fault == Fault::StoreSlow
           || fault == Fault::AlreadyStored;
}

struct Planned {
    std::wstring path;
    QByteArray bytes;
    Fault fault = Fault::None;
    int original = -1;        // AlreadyStored: the upload whose bytes these are
    int storageStatus = 0;    // StorageError
};

QString ObjectKeyOf(const std::string& body)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(QStringLiteral("objectKey")).toString();
}

unsigned Seed()
{
    // KADUHOZ_FAULT_SEED replays or explores another sequence.
    const char* text = std::getenv("KADUHOZ_FAULT_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : 20240611u;
}

class FaultLoadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previousLogger = IHozLogger::Install(std::make_shared<NullHozLogger>());
        QString error;
        ASSERT_TRUE(server.Start(&error)) << error.toStdString();
        QivStoreClient::SetTimeout(std::chrono::seconds(10));  // a stuck store fails the run, not hangs it
    }

    void TearDown() override { IHozLogger::Install(previousLogger); }

    void Plan(unsigned seed)
    {
        std::mt19937 random(seed);
        // Weights per fault, in the order of the enumeration.
        std::discrete_distribution<int> pick({40, 8, 6, 7, 5, 5, 6, 4, 6, 8, 2});
        std::uniform_int_distribution<int> size(1, 16 * 1024);
        std::uniform_int_distribution<int> byte(0, 255);
        const int statuses[] = {500, 502, 503};
        for (int i = 0; i < kUploads; ++i) {
            Planned planned;
            planned.fault = static_cast<Fault>(pick(random));
            const QString name = QStringLiteral("part-%1.kdz").arg(i, 4, 10, QLatin1Char('0'));
            if (planned.fault == Fault::AlreadyStored) {
                std::vector<int> candidates;
                for (int k = 0; k < i; ++k)
                    if (Succeeds(plan[k].fault) && plan[k].fault != Fault::AlreadyStored)
                        candidates.push_back(k);
                if (candidates.empty()) {
                    planned.fault = Fault::None;
                } else {
                    planned.original = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(random)];
                    planned.bytes = plan[planned.original].bytes;
                }
            }
            if (planned.fault == Fault::StorageError)
                planned.storageStatus = statuses[std::uniform_int_distribution<int>(0, 2)(random)];
            if (planned.bytes.isEmpty()) {
                // Unique bytes: the index up front, so no two files share a digest.
                planned.bytes = QByteArray::number(i) + ':';
                const int n = size(random);
                while (planned.bytes.size() < n)
                    planned.bytes.append(static_cast<char>(byte(random)));
            }
            if (planned.fault == Fault::MissingFile)
                planned.path = files.Path(name).toStdWString();
            else
                planned.path = files.Write(name, planned.bytes);
            plan.push_back(planned);
        }
    }

    // Runs right before the worker gets the task: sets the emulator up for
    // this task's fault.
    void Inject(const Planned& planned)
    {
        devserver::Faults faults;
        switch (planned.fault) {
        case Fault::StorageError: faults.storageStatus = planned.storageStatus; break;
        case Fault::StorageNoContent: faults.storageStatus = 204; break;
        case Fault::StorageCut: faults.storageCloseMidBody = true; break;
        case Fault::StorageSlow: faults.storageDelayMs = 50; break;
        case Fault::StoreSlow: faults.storeDelayMs = 50; break;
        case Fault::StoreError: faults.storeStatus = 500; break;
        case Fault::StoreGarbage: faults.storeRawBody = "<html>bad gateway</html>"; break;
        default: break;
        }
        server.SetFaults(faults);
        EnvService::SetStoreServiceEndPoint(
            (planned.fault == Fault::StoreUnreachable ? closedStore.Url(QStringLiteral("/store")) : server.StoreUrl()).toStdWString());
    }

    std::shared_ptr<IHozLogger> previousLogger;
    devserver::DevServer server;
    test::TempFiles files;
    test::ClosedLoopbackPort closedStore;
    std::vector<Planned> plan;
};

} // namespace

TEST_F(FaultLoadTest, ThousandUploadsWithRandomFaultsEndCountedOnceWithoutGrowth)
{
    const unsigned seed = Seed();
    RecordProperty("seed", static_cast<int>(seed));
    Plan(seed);
    test::WarningCapture warnings;
    UploadTaskManager* queue = UploadTaskManager::Get();

    // Connected before the agent, so each fault is in place before the worker
    // sees the task.
    std::vector<std::shared_ptr<UploadTask>> announced;
    QObject::connect(queue, &UploadTaskManager::WorkerRequired, [&](std::shared_ptr<UploadTask> task) {
        const std::size_t index = announced.size();
        announced.push_back(task);
        ASSERT_LT(index, plan.size());
        Inject(plan[index]);
    });
    // The signal hands out the manager's live counters; keep them and read
    // them after each batch (a task found stored already never changes state,
    // so no emission follows its counting).
    const int32_t* reportedTotal = nullptr;
    std::map<UploadTask::TaskState, int32_t>* reportedCounts = nullptr;
    QObject::connect(queue, &UploadTaskManager::TasksStateChanged,
                     [&](const int32_t& total, std::map<UploadTask::TaskState, int32_t>& counts) {
                         reportedTotal = &total;
                         reportedCounts = &counts;
                     });
    std::vector<std::vector<std::shared_ptr<UploadTask>>> addedPerCall;
    QObject::connect(queue, &UploadTaskManager::OnUploadTaskItemsChanged,
                     [&](std::vector<std::shared_ptr<UploadTask>> added, std::vector<std::shared_ptr<UploadTask>>) {
                         addedPerCall.push_back(added);
                     });
    UploadAgent::Start();

    std::mt19937 batchRandom(seed + 1);
    std::uniform_int_distribution<int> batchSize(5, 30);
    std::map<Fault, int> outcomes;
    int done = 0;
    int batches = 0;
    int fdAfterFirstHundred = -1;
    std::int64_t rssAfterFirstHundred = -1;
    while (done < kUploads) {
        const int count = std::min(batchSize(batchRandom), kUploads - done);
        std::vector<std::wstring> paths;
        for (int i = done; i < done + count; ++i)
            paths.push_back(plan[i].path);
        const std::size_t callsBefore = addedPerCall.size();

        queue->AddTaskFromFiles(L"project-faults", L"beam", paths);
        ++batches;

        // The batch is reported once, with exactly its tasks.
        ASSERT_EQ(addedPerCall.size(), callsBefore + 1) << "batch " << batches;
        const auto tasks = queue->GetTasks();
        ASSERT_EQ(tasks.size(), static_cast<std::size_t>(done + count)) << "batch " << batches;
        ASSERT_EQ(announced.size(), tasks.size()) << "every task was handed to a worker once";
        ASSERT_EQ(addedPerCall.back().size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(addedPerCall.back()[i], tasks[done + i]);

        for (int i = done; i < done + count; ++i) {
            const Planned& planned = plan[i];
            const auto& task = tasks[i];
            ASSERT_EQ(task, announced[i]);
            ASSERT_EQ(task->FilePath(), planned.path);
            const std::string body = task->GetBodyDataString();
            SCOPED_TRACE(testing::Message() << "upload " << i << " fault " << Name(planned.fault) << " seed " << seed);
            // Either a callback body or Failed, never both, never neither.
            EXPECT_NE(body.empty(), task->State() != UploadTask::Failed);
            if (Succeeds(planned.fault)) {
                ASSERT_FALSE(body.empty());
                const QString key = ObjectKeyOf(body);
                EXPECT_EQ(server.ObjectBytes(key), planned.bytes);
                if (planned.fault == Fault::AlreadyStored) {
                    EXPECT_EQ(task->State(), UploadTask::Waiting);
                    EXPECT_EQ(task->Progress(), 1.0f);
                    EXPECT_EQ(key, ObjectKeyOf(tasks[planned.original]->GetBodyDataString()));
                } else {
                    EXPECT_EQ(task->State(), UploadTask::Uploading);
                }
            } else {
                EXPECT_EQ(task->State(), UploadTask::Failed);
                EXPECT_TRUE(body.empty());
            }
            ++outcomes[planned.fault];
        }

        // The manager's counts are the tasks' states.
        std::map<UploadTask::TaskState, int32_t> actual;
        for (const auto& task : tasks)
            ++actual[task->State()];
        ASSERT_TRUE(reportedTotal && reportedCounts) << "TasksStateChanged was emitted";
        EXPECT_EQ(*reportedTotal, static_cast<int32_t>(tasks.size()));
        for (const UploadTask::TaskState state : {UploadTask::Waiting, UploadTask::Uploading, UploadTask::Failed})
            EXPECT_EQ((*reportedCounts)[state], actual[state]) << "state " << state << " after batch " << batches;
        int32_t countedTasks = 0;
        for (const auto& entry : *reportedCounts)
            countedTasks += entry.second;
        EXPECT_EQ(countedTasks, static_cast<int32_t>(tasks.size())) << "no task is counted twice";

        done += count;
        server.ClearRequests();  // the emulator records bodies; keep its memory flat too
        if (fdAfterFirstHundred < 0 && done >= 100) {
            fdAfterFirstHundred = test::OpenFileDescriptors();
            rssAfterFirstHundred = test::ResidentBytes();
        }
        if (HasFatalFailure())
            return;
    }

    // No task is listed twice.
    const auto tasks = queue->GetTasks();
    std::set<const UploadTask*> distinct;
    std::set<std::wstring> ids;
    for (const auto& task : tasks) {
        distinct.insert(task.get());
        ids.insert(task->Id());
    }
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kUploads));
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kUploads));
    EXPECT_GE(batches, 20);
    EXPECT_TRUE(warnings.Warnings().empty());

    // Every kind of fault was met, or the run proves less than it claims.
    for (int f = 0; f <= static_cast<int>(Fault::MissingFile); ++f)
        EXPECT_GT(outcomes[static_cast<Fault>(f)], 0) << Name(static_cast<Fault>(f));

    const int fdAtEnd = test::OpenFileDescriptors();
    const std::int64_t rssAtEnd = test::ResidentBytes();
    RecordProperty("fd_after_100", fdAfterFirstHundred);
    RecordProperty("fd_after_1000", fdAtEnd);
    RecordProperty("rss_kib_after_100", static_cast<int>(rssAfterFirstHundred >> 10));
    RecordProperty("rss_kib_after_1000", static_cast<int>(rssAtEnd >> 10));
    std::printf("uploads %d in %d batches; fds %d -> %d; RSS %lld KiB -> %lld KiB\n", kUploads, batches,
                fdAfterFirstHundred, fdAtEnd, static_cast<long long>(rssAfterFirstHundred >> 10),
                static_cast<long long>(rssAtEnd >> 10));
    for (const auto& [fault, n] : outcomes)
        std::printf("  %-18s %4d\n", Name(fault), n);
    ASSERT_GT(fdAfterFirstHundred, 0);
    EXPECT_LE(fdAtEnd - fdAfterFirstHundred, kFdTolerance);
#ifndef KADUHOZ_UNDER_ASAN
    // Under AddressSanitizer freed memory sits in quarantine and RSS means
    // little; LeakSanitizer checks that build instead.
    EXPECT_LE(rssAtEnd - rssAfterFirstHundred, kRssTolerance);
#endif
}
