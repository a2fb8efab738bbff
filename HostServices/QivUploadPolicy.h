#pragma once

#include <KaduHozHostServicesExport.h>

#include <string>
#include <utility>
#include <vector>

namespace kaduhoz {

// Where and how to post one file to object storage, as the store service
// hands it out. The form parameters carry the storage policy and its
// signature: never write their values to a log.
class KADUHOZ_HOST_EXPORT QivUploadPolicy
{
public:
    using FormParameters = std::vector<std::pair<std::wstring, std::wstring>>;  // name, value

    QivUploadPolicy();
    QivUploadPolicy(std::wstring host, std::wstring objectKey, FormParameters formParameters);
    QivUploadPolicy(const QivUploadPolicy& other);
    QivUploadPolicy& operator=(const QivUploadPolicy& other);
    virtual ~QivUploadPolicy();

    // The form fields in the order in which they are to be sent.
    FormParameters GetFormParameters() const;
    // The absolute address the form is posted to.
    std::wstring Host() const;
    // The key under which the storage keeps the file.
    std::wstring ObjectKey() const;

    void SetFormParameters(FormParameters formParameters);
    void SetHost(std::wstring host);
    void SetObjectKey(std::wstring objectKey);

private:
    std::wstring m_host;
    std::wstring m_objectKey;
    FormParameters m_formParameters;
};

} // namespace kaduhoz
