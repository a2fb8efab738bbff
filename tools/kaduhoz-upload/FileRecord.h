#pragma once

#include <UploadTask/UploadTask.h>

#include <QString>

#include <memory>

namespace kaduhoz::cli {

// What the command knows about one file given on the command line.
struct FileRecord
{
    enum class Step {
        Pending,        // not reached yet
        Checking,       // the library is reading, hashing and looking it up in the store
        Uploading,      // posting the file to the storage host
        Uploaded,       // posted; callback body ready
        AlreadyStored,  // the store had it: no post; callback body ready
        Registering,    // the callback is under way
        Registered,
        Failed,
    };

    QString path;        // as given
    QString fileName;    // the name it is registered under
    qint64 size = -1;    // bytes; -1 when unknown
    QString sizeText;    // the task's own rendering ("1.50K")
    std::shared_ptr<UploadTask> task;  // empty when the file never reached the library

    Step step = Step::Pending;
    bool uploaded = false;       // posted to the storage host
    bool alreadyStored = false;  // the store held the bytes: nothing was posted
    bool uploadFailed = false;   // failed before the callback
    QString md5;
    QString objectKey;
    QString componentId;
    QString registeredName;
    QString remark;
    bool exists = false;         // the platform had the component already
    QString error;
    int logMark = 0;             // error entries before this file's work began

    bool Done() const { return step == Step::Registered || step == Step::Failed; }
};

} // namespace kaduhoz::cli
