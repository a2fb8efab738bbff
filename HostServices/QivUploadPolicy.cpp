/*
 * Carries an upload policy as a plain value and checks nothing itself; QivStoreClient tests host,
 * key and parameter names before it builds one.
 */
#include "QivUploadPolicy.h"

namespace kaduhoz {

QivUploadPolicy::QivUploadPolicy() = default;

QivUploadPolicy::QivUploadPolicy(std::wstring host, std::wstring objectKey, FormParameters formParameters)
    : m_host(std::move(host))
    , m_objectKey(std::move(objectKey))
    , m_formParameters(std::move(formParameters))
{
}

// Declaring the copy operations suppresses implicit moves, so std::move on a policy still copies.
QivUploadPolicy::QivUploadPolicy(const QivUploadPolicy& other) = default;
QivUploadPolicy& QivUploadPolicy::operator=(const QivUploadPolicy& other) = default;
QivUploadPolicy::~QivUploadPolicy() = default;

// Returns a copy: changing it leaves the policy untouched until SetFormParameters() is called.
QivUploadPolicy::FormParameters QivUploadPolicy::GetFormParameters() const { return m_formParameters; }
std::wstring QivUploadPolicy::Host() const { return m_host; }
std::wstring QivUploadPolicy::ObjectKey() const { return m_objectKey; }

void QivUploadPolicy::SetFormParameters(FormParameters formParameters) { m_formParameters = std::move(formParameters); }
void QivUploadPolicy::SetHost(std::wstring host) { m_host = std::move(host); }
void QivUploadPolicy::SetObjectKey(std::wstring objectKey) { m_objectKey = std::move(objectKey); }

} // namespace kaduhoz
