#pragma once

#include <KaduHozUploadServiceExport.h>

#include <QByteArray>

#include <string>

namespace kaduhoz {

// What the platform server is told about a component file once it lies in
// object storage. Filled directly by the caller; every member may be empty.
struct KADUHOZ_UPLOAD_EXPORT CallbackComponentUploadEntiy
{
    CallbackComponentUploadEntiy();
    CallbackComponentUploadEntiy(const CallbackComponentUploadEntiy& other);
    CallbackComponentUploadEntiy& operator=(const CallbackComponentUploadEntiy& other);
    virtual ~CallbackComponentUploadEntiy();

    std::wstring projectId;            // goes into the callback path, never into the body
    std::wstring categoryCode;
    std::wstring name;                 // name under which the component is registered
    std::wstring md5;                  // digest text of the uploaded bytes
    std::wstring objectKey;            // storage key the file was uploaded under
    std::wstring yilProjectAppName;
    std::wstring yilProjectAppVersion;
};

// The UTF-8 JSON body of the component callback: nine string members, keys in
// sorted order, indented. Host values (file suffix, software name and version)
// are read on every call. Writes one info log entry with the whole body.
KADUHOZ_UPLOAD_EXPORT QByteArray BuildCallbackBody(const CallbackComponentUploadEntiy& entity);

} // namespace kaduhoz
