#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QMetaType>

#include <memory>
#include <string>

namespace kaduhoz {

// The platform server's answer to a component callback.
class KADUHOZ_UPLOAD_EXPORT ComponentUploadResult
{
public:
    ComponentUploadResult();
    ComponentUploadResult(const ComponentUploadResult& other);
    ComponentUploadResult& operator=(const ComponentUploadResult& other);
    virtual ~ComponentUploadResult();

    std::wstring componentId;  // the component's id on the platform, as decimal text for numbers
    bool exists = false;       // the component was registered already
    std::wstring name;         // the name under which it was registered
};

} // namespace kaduhoz

Q_DECLARE_METATYPE(std::shared_ptr<kaduhoz::ComponentUploadResult>)
