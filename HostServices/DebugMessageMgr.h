#pragma once

#include <KaduHozHostServicesExport.h>

#include <functional>
#include <string>

namespace tovi {

// One debug warning: a missing collaborator at a source location.
struct KADUHOZ_HOST_EXPORT DebugWarning
{
    std::string file;      // folder/file without extension, e.g. "UploadWorker/UploadWorker"
    int line = 0;
    std::string function;  // qualified name, e.g. "kaduhoz::UploadWorker::DoWork"
    std::wstring message;  // ends in "为空"
    std::wstring author;
    std::wstring date;
};

// Shows debug warnings through Qt's warning channel (qWarning), so a host's
// message handler sees them. An observer, when set, receives each warning too.
class KADUHOZ_HOST_EXPORT DebugMessageMgr
{
public:
    using Observer = std::function<void(const DebugWarning&)>;

    static const DebugMessageMgr* GetDebugMessageMgr();

    void ShowDebugWarn(const std::string& file, int line, const std::string& function,
                       const std::wstring& message, const std::wstring& author,
                       const std::wstring& date) const;

    // Replaces the observer (an empty one removes it) and returns the old one.
    static Observer SetObserver(Observer observer);

    // "a/b/UploadWorker/UploadWorker.cpp" -> "UploadWorker/UploadWorker";
    // both separators are accepted, so __FILE__ works on every platform.
    static std::string SourceTag(const char* path);

private:
    DebugMessageMgr() = default;
};

} // namespace tovi

// Raises a debug warning from the calling source file and line.
#define TOVI_SHOW_DEBUG_WARN(function, message, author, date)                                   \
    ::tovi::DebugMessageMgr::GetDebugMessageMgr()->ShowDebugWarn(                               \
        ::tovi::DebugMessageMgr::SourceTag(__FILE__), __LINE__, (function), (message), (author), \
        (date))
