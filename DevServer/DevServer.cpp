/*
 * Forwards the public interface to one DevServerImpl: lifecycle, addresses and connection counts
 * go to it directly, while faults, recorded requests, objects and components go to its State().
 * That state is a member of the implementation, not something Start() creates, so Stop() does not
 * destroy it.
 */
#include "DevServer.h"

#include "AsciiCase.h"
#include "DevServerImpl.h"

namespace kaduhoz {
namespace devserver {

// Returns the first match in the order received, so a repeated header yields its earliest value.
// An absent header and an empty one look the same to the caller.
std::string RecordedRequest::Header(const std::string& name) const
{
    for (const auto& [key, value] : headers) {
        if (AsciiCase::Equals(key, name)) {
            return value;
        }
    }
    return {};
}

DevServer::DevServer(DevServerOptions options) : impl_(std::make_unique<DevServerImpl>(std::move(options))) {}

// Defaulted here because unique_ptr needs the complete DevServerImpl to delete it; that destructor
// calls Stop(), which joins the threads.
DevServer::~DevServer() = default;

bool DevServer::Start(QString* error) { return impl_->Start(error); }
void DevServer::Stop() { impl_->Stop(); }
quint16 DevServer::Port() const { return impl_->Port(); }
// Uses the bound port, so read it after Start(): once stopped, the address ends in ":0".
QString DevServer::BaseUrl() const { return impl_->BaseUrl(); }
// Built on BaseUrl() even when publicUrl is set, unlike StorageUrl().
QString DevServer::StoreUrl() const { return impl_->BaseUrl() + QStringLiteral("/store"); }
QString DevServer::StorageUrl() const { return impl_->StorageUrl(); }
QString DevServer::PlatformUrl() const { return impl_->BaseUrl(); }
QString DevServer::DataDir() const { return impl_->DataDir(); }
QString DevServer::TlsCaFile() const { return impl_->TlsCaFile(); }
QString DevServer::ControlSecret() const { return impl_->ControlSecret(); }
void DevServer::SetFaults(const Faults& faults) { impl_->State().SetFaults(faults); }
Faults DevServer::GetFaults() const { return impl_->State().GetFaults(); }
std::vector<RecordedRequest> DevServer::Requests() const { return impl_->State().Requests(); }
void DevServer::ClearRequests() { impl_->State().ClearRequests(); }
int DevServer::ObjectCount() const { return impl_->State().ObjectCount(); }
DevServer::Connections DevServer::OpenConnections() const { return impl_->OpenConnections(); }
QByteArray DevServer::ObjectBytes(const QString& objectKey) const { return impl_->State().ObjectBytes(objectKey); }
QString DevServer::ObjectFile(const QString& objectKey) const { return impl_->State().ObjectFile(objectKey); }
QString DevServer::ObjectKeyForMd5(const QString& md5) const { return impl_->State().ObjectKeyForMd5(md5); }

std::vector<DevServer::Component> DevServer::Components(const QString& projectId) const
{
    return impl_->State().Components(projectId);
}

}  // namespace devserver
}  // namespace kaduhoz
