#include "UploadAgent.h"

#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorker.h>
#include <UploadWorker/UploadWorkerManager.h>

#include <QCoreApplication>
#include <QThread>

#include <array>
#include <map>
#include <mutex>

namespace kaduhoz {

namespace {

// The process-wide objects that must share the host's thread.
std::array<QObject*, 3> Shared(QObject* agent)
{
    return {UploadTaskManager::Get(), UploadWorkerManager::Get(), agent};
}

// The threads whose end lets go of the shared objects, one watch each;
// written by Start and by the finishing thread. Never destroyed: a thread
// may finish while the process exits.
std::mutex& WatchMutex()
{
    static std::mutex* const mutex = new std::mutex;
    return *mutex;
}

std::map<QThread*, QMetaObject::Connection>& Watches()
{
    static auto* const watches = new std::map<QThread*, QMetaObject::Connection>;
    return *watches;
}

void ReleaseWhenFinished(QThread* thread, QObject* agent)
{
    const std::lock_guard<std::mutex> lock(WatchMutex());
    std::map<QThread*, QMetaObject::Connection>& watches = Watches();
    if (watches.count(thread) != 0)
        return;
    // Runs on the finishing thread, the only one that may let go of what
    // lives there; the next Start takes it over.
    watches[thread] = QObject::connect(
        thread, &QThread::finished, agent,
        [thread, agent] {
            for (QObject* object : Shared(agent)) {
                if (object->thread() == thread)
                    object->moveToThread(nullptr);
            }
            const std::lock_guard<std::mutex> lock(WatchMutex());
            const auto watch = Watches().find(thread);
            if (watch != Watches().end()) {
                QObject::disconnect(watch->second);
                Watches().erase(watch);
            }
        },
        Qt::DirectConnection);
}

} // namespace

UploadAgent* UploadAgent::s_pAgent = nullptr;

void UploadAgent::Start()
{
    if (!s_pAgent)
        s_pAgent = new UploadAgent(nullptr);
    // Left on a finished thread, the wiring would queue every task to an
    // event loop that never runs again: no upload would start.
    const QCoreApplication* const application = QCoreApplication::instance();
    for (QObject* object : Shared(s_pAgent)) {
        if (!object->thread())
            object->moveToThread(QThread::currentThread());  // with the events posted to it meanwhile
        QThread* const thread = object->thread();
        // The application's thread ends with the process.
        if (thread && !(application && thread == application->thread()))
            ReleaseWhenFinished(thread, s_pAgent);
    }
}

UploadAgent::UploadAgent(QObject* parent) : QObject(parent)
{
    UploadTaskManager* taskManager = UploadTaskManager::Get();
    UploadWorkerManager* workerManager = UploadWorkerManager::Get();
    // Both managers live on this thread, so these deliver at once, inside the emission.
    connect(taskManager, &UploadTaskManager::WorkerRequired, workerManager,
            &UploadWorkerManager::DispatchWorker, Qt::AutoConnection);
    connect(workerManager, &UploadWorkerManager::TaskRequired, taskManager,
            &UploadTaskManager::AssginTask, Qt::AutoConnection);
}

UploadAgent::~UploadAgent() = default;

} // namespace kaduhoz
