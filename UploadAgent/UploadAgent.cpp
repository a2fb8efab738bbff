#include "UploadAgent.h"

#include <UploadTask/UploadTaskManager.h>
#include <UploadWorker/UploadWorker.h>
#include <UploadWorker/UploadWorkerManager.h>

namespace kaduhoz {

UploadAgent* UploadAgent::s_pAgent = nullptr;

void UploadAgent::Start()
{
    if (!s_pAgent)
        s_pAgent = new UploadAgent(nullptr);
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
