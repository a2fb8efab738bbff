#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QMetaType>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kaduhoz {

// Where and how to post a file to object storage: the storage host and the
// form fields that go with the file, in the order they were added.
class KADUHOZ_UPLOAD_EXPORT UploadPolicy
{
public:
    UploadPolicy();
    UploadPolicy(const UploadPolicy& other);
    UploadPolicy& operator=(const UploadPolicy& other);
    virtual ~UploadPolicy();

    std::wstring Host() const;
    void SetHost(const std::wstring& host);

    std::vector<std::pair<std::wstring, std::wstring>> GetFormParameters() const;
    // Appends; an earlier pair with the same name is kept.
    void SetFormParameter(const std::wstring& name, const std::wstring& value);

private:
    std::wstring m_host;
    std::vector<std::pair<std::wstring, std::wstring>> m_formParameters;
};

} // namespace kaduhoz

Q_DECLARE_METATYPE(std::shared_ptr<kaduhoz::UploadPolicy>)
