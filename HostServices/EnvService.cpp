/*
 * Holds two service addresses in one process-wide record that getters copy from and setters
 * overwrite.
 */
#include "EnvService.h"

#include <QString>
#include <QtGlobal>

#include <utility>

namespace kaduhoz {

namespace {

struct Endpoints
{
    std::wstring platform = qEnvironmentVariable("KADUHOZ_PLATFORM_URL").toStdWString();
    std::wstring store = qEnvironmentVariable("KADUHOZ_STORE_URL").toStdWString();
};

// The first call of any getter or setter creates the record and reads both environment variables;
// later changes to the environment are not seen.
Endpoints& Current()
{
    static auto* endpoints = new Endpoints();
    return *endpoints;
}

} // namespace

std::wstring EnvService::GetRybStructureEndPoint() { return Current().platform; }
void EnvService::SetRybStructureEndPoint(std::wstring endPoint) { Current().platform = std::move(endPoint); }
std::wstring EnvService::GetStoreServiceEndPoint() { return Current().store; }
void EnvService::SetStoreServiceEndPoint(std::wstring endPoint) { Current().store = std::move(endPoint); }

} // namespace kaduhoz
