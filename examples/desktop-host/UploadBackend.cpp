#include "UploadBackend.h"

#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadAgent/UploadSettings.h>

#include <QMetaType>

#include <utility>

using namespace kaduhoz;

UploadBackend::UploadBackend(Services services)
    : m_services(std::move(services)),
      m_batch(new UploadBatch(m_services.projectId.toStdWString(), m_services.categoryCode.toStdWString(), this))
{
    // Queued delivery copies the arguments: their types must be known by name.
    qRegisterMetaType<std::shared_ptr<UploadTask>>("std::shared_ptr<kaduhoz::UploadTask>");
}

void UploadBackend::Start()
{
    EnvService::SetRybStructureEndPoint(m_services.platformUrl.toStdWString());
    EnvService::SetStoreServiceEndPoint(m_services.storeUrl.toStdWString());
    UserService::Get()->SetToken(m_services.token.toStdWString());
    UploadSettings::SetTransferProgress(true);  // the rows show bytes sent
    UploadSettings::SetProxyFromEnvironment(true);  // the office's proxy, as for the desktop's other programs
}

void UploadBackend::AddFiles(const QStringList& paths)
{
    const size_t before = m_batch->Files().size();
    m_batch->AddFiles(paths);
    const std::vector<UploadBatch::File> files = m_batch->Files();
    for (size_t i = before; i < files.size(); ++i)
        emit TaskCreated(files[i].task);
    // The first files start the batch: the token is asked before any is read.
    if (!m_started && !paths.isEmpty()) {
        m_started = true;
        m_batch->Start();
    }
}
