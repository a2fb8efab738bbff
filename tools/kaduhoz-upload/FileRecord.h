#pragma once

#include <QString>

#include <cstdint>

namespace kaduhoz::cli {

// What the command knows about one file to upload, as its worker reports it.
struct FileRecord
{
    enum class Step {
        Pending,        // not handed to a worker yet
        Hashing,        // the library is reading, hashing and looking it up in the store
        Uploading,      // posting the file to the storage host
        Uploaded,       // posted; callback body ready
        AlreadyStored,  // the store had it: no post; callback body ready
        Registering,    // the callback is under way
        Registered,
        Checked,        // --dry-run: hashed and looked up
        Failed,
        Interrupted,    // the run ended while this file was under way: abandoned, not registered
        Skipped,        // the run ended before this file was started
    };

    QString path;          // as given (or found under a directory given)
    QString absolutePath;  // what the library is handed
    QString fileName;      // the name it is registered under
    int sameNameBefore = -1;  // the nearest earlier file registered under the same name, or -1
    qint64 size = -1;      // bytes; -1 when unknown
    QString sizeText;      // the task's own rendering ("1.50K")
    QString taskId;        // the library's task, in the worker process
    QString taskState;

    Step step = Step::Pending;
    bool uploaded = false;       // posted to the storage host
    bool alreadyStored = false;  // the store held the bytes: nothing was posted
    bool uploadFailed = false;   // failed before the callback
    std::uint64_t bytesSent = 0; // of the storage POST under way
    std::uint64_t bytesHashed = 0; // read and hashed before the store lookup
    int attempts = 0;            // of the upload; 0 when it never ran
    qint64 startedMs = -1;       // on the run's clock: handed to a worker
    qint64 postStartedMs = -1;   // the storage POST began
    qint64 endedMs = -1;         // reached a final step
    QString md5;
    QString objectKey;
    QString componentId;
    QString registeredName;
    QString remark;
    bool exists = false;         // the platform had the component already
    QString error;
    // A passing word about the file under way (a retry and its reason): after
    // the figures on its live line, and a line of its own where there is none.
    QString note;
    qint64 noteEndsMs = -1;      // a retry's note gives way when its pause is over; -1: it stays
    int attemptsAllowed = 0;     // "of 4" of the attempt under way; 0 when no retry was said

    bool Done() const
    {
        return step == Step::Registered || step == Step::Failed || step == Step::Checked
            || step == Step::Interrupted || step == Step::Skipped;
    }
    bool Active() const { return !Done() && step != Step::Pending; }
};

} // namespace kaduhoz::cli
