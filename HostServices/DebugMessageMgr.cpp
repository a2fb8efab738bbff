/*
 * Writes each warning to qWarning and then passes it to one optional observer shared by the
 * process. The observer sits behind a mutex, which is held only to copy or swap it, not while it
 * runs. SourceTag is independent of that state and just shortens a source path.
 */
#include "DebugMessageMgr.h"

#include <QString>
#include <QtGlobal>

#include <mutex>

namespace tovi {

namespace {

std::mutex& ObserverMutex()
{
    static std::mutex mutex;
    return mutex;
}

DebugMessageMgr::Observer& CurrentObserver()
{
    // Never destroyed, so a warning raised during static destruction still finds a valid object.
    static auto* observer = new DebugMessageMgr::Observer();
    return *observer;
}

} // namespace

const DebugMessageMgr* DebugMessageMgr::GetDebugMessageMgr()
{
    static const DebugMessageMgr* manager = new DebugMessageMgr();
    return manager;
}

void DebugMessageMgr::ShowDebugWarn(const std::string& file, int line, const std::string& function,
                                    const std::wstring& message, const std::wstring& author,
                                    const std::wstring& date) const
{
    qWarning("[debug] %s:%d %s: %s (%s, %s)", file.c_str(), line, function.c_str(),
             qUtf8Printable(QString::fromStdWString(message)),
             qUtf8Printable(QString::fromStdWString(author)),
             qUtf8Printable(QString::fromStdWString(date)));

    // Calling a copy outside the lock lets an observer call SetObserver or raise a warning without
    // deadlock. The old observer may therefore still run shortly after SetObserver has replaced
    // it, so what it captures must outlive such a call.
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(ObserverMutex());
        observer = CurrentObserver();
    }
    if (observer)
        observer(DebugWarning{file, line, function, message, author, date});
}

DebugMessageMgr::Observer DebugMessageMgr::SetObserver(Observer observer)
{
    std::lock_guard<std::mutex> lock(ObserverMutex());
    std::swap(CurrentObserver(), observer);
    return observer;
}

std::string DebugMessageMgr::SourceTag(const char* path)
{
    std::string text = path ? path : "";
    const size_t dot = text.find_last_of('.');
    const size_t lastSep = text.find_last_of("/\\");
    // A dot before the last separator belongs to a folder: "a.b/c" keeps its whole text.
    if (dot != std::string::npos && (lastSep == std::string::npos || dot > lastSep))
        text.erase(dot);
    if (lastSep == std::string::npos)
        return text;
    // With the separator at index 0, lastSep - 1 would wrap round and search the whole text again,
    // so "/x.cpp" skips the search and gives "/x".
    const size_t folderSep = lastSep == 0 ? std::string::npos : text.find_last_of("/\\", lastSep - 1);
    std::string tag = folderSep == std::string::npos ? text : text.substr(folderSep + 1);
    for (char& c : tag)
        if (c == '\\')
            c = '/';
    return tag;
}

} // namespace tovi
