#include "UploadWorkerManager.h"

#include <UploadWorker/UploadWorker.h>

#include <HostServices/DebugMessageMgr.h>

#include <QMetaType>
#include <QPointer>

namespace kaduhoz {

namespace {

void RegisterMetaTypes()
{
    static const bool registered = [] {
        qRegisterMetaType<std::shared_ptr<UploadWorker>>();
        qRegisterMetaType<std::shared_ptr<UploadTask>>();
        qRegisterMetaType<UploadWorker::WorkerState>();
        return true;
    }();
    Q_UNUSED(registered);
}

} // namespace

UploadWorkerManager* UploadWorkerManager::s_pInstance = nullptr;

UploadWorkerManager* UploadWorkerManager::Get()
{
    if (!s_pInstance)
        s_pInstance = new UploadWorkerManager(nullptr);
    return s_pInstance;
}

UploadWorkerManager::UploadWorkerManager(QObject* parent) : QObject(parent)
{
    RegisterMetaTypes();
}

UploadWorkerManager::~UploadWorkerManager() = default;

std::vector<std::shared_ptr<UploadWorker>> UploadWorkerManager::Workers() const
{
    return m_workers;
}

void UploadWorkerManager::DispatchWorker(std::shared_ptr<UploadTask> spUploadTask)
{
    if (!spUploadTask)
        return;

    // Picked before DoWork runs: a nested dispatch may append to the list.
    std::shared_ptr<UploadWorker> idleWorker;
    for (const std::shared_ptr<UploadWorker>& worker : m_workers) {
        if (worker && worker->State() == UploadWorker::Idle) {
            idleWorker = worker;
            break;
        }
    }
    if (idleWorker) {
        idleWorker->DoWork(spUploadTask);
        return;
    }

    // A full pool leaves the task Waiting until a worker asks for work.
    if (static_cast<int32_t>(m_workers.size()) >= m_maxWorkerCount)
        return;

    std::shared_ptr<UploadWorker> newUploadWorker = std::make_shared<UploadWorker>();
    if (!newUploadWorker) {
        TOVI_SHOW_DEBUG_WARN("kaduhoz::UploadWorkerManager::DispatchWorker", L"newUploadWorker为空",
                             L"kaduhoz", L"2026-12-22");
        return;
    }

    // The worker is the context, so the watcher goes with it. It holds the
    // worker weakly: a strong pointer inside the worker's own connection
    // would keep the worker alive for ever.
    QPointer<UploadWorkerManager> self(this);
    std::weak_ptr<UploadWorker> watched = newUploadWorker;
    connect(
        newUploadWorker.get(), &UploadWorker::StateChanged, newUploadWorker.get(),
        [self, watched](UploadWorker::WorkerState oldState, UploadWorker::WorkerState newState) {
            if (oldState != UploadWorker::Busy || newState != UploadWorker::Idle || !self)
                return;
            if (std::shared_ptr<UploadWorker> spUploadWorker = watched.lock())
                emit self->TaskRequired(spUploadWorker);
        },
        Qt::DirectConnection);

    newUploadWorker->DoWork(spUploadTask);
    // Joins the pool only once its first task is over.
    m_workers.push_back(newUploadWorker);
}

} // namespace kaduhoz
