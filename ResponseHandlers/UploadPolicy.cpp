/*
 * Plain storage for a host and an ordered list of name and value pairs; both getters return
 * copies, so changing what they return leaves the policy as it was.
 */
#include "UploadPolicy.h"

namespace kaduhoz {

UploadPolicy::UploadPolicy() = default;
UploadPolicy::UploadPolicy(const UploadPolicy& other) = default;
UploadPolicy& UploadPolicy::operator=(const UploadPolicy& other) = default;
UploadPolicy::~UploadPolicy() = default;

std::wstring UploadPolicy::Host() const { return m_host; }

void UploadPolicy::SetHost(const std::wstring& host) { m_host = host; }

std::vector<std::pair<std::wstring, std::wstring>> UploadPolicy::GetFormParameters() const
{
    return m_formParameters;
}

void UploadPolicy::SetFormParameter(const std::wstring& name, const std::wstring& value)
{
    m_formParameters.emplace_back(name, value);
}

} // namespace kaduhoz
