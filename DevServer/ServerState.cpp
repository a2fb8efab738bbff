/*
 * Keeps the emulator's lasting state in a data dir: uploaded objects as files named by hash, and a
 * journal of JSON lines recording objects and components. Open replays the journal into the
 * in-memory maps, drops objects whose files are gone and rewrites the journal compactly; from then
 * on a change is appended as one record before the maps take it over. An upload is received into a
 * path from NewSpoolPath, moved into place by AdoptObject and then named by RegisterComponent,
 * which requires the object to be known. Faults and recorded requests live in memory alone. One
 * non-recursive mutex guards it all: the methods ending in Locked expect it held, and calling a
 * public method under it would deadlock.
 */
#include "ServerState.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QList>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kaduhoz {
namespace devserver {

namespace {

const QString kJournalFile = QStringLiteral("devserver-journal.jsonl");
const QString kObjectsDir = QStringLiteral("objects");
// Cannot clash with a stored object, whose file name is 64 hex digits, so the cleanup in Open can
// match on this prefix alone.
const QString kSpoolPrefix = QStringLiteral("incoming-");

// toStdString gives UTF-8, and u8path reads it as such; a plain narrow string would be taken in
// the active code page on Windows and break paths with other letters.
std::filesystem::path FsPath(const QString& path)
{
    return std::filesystem::u8path(path.toStdString());
}

// Fields of a registered component, as persisted.
const char* const kComponentFields[] = {"projectId", "categoryCode", "name", "fileSuffix", "objectKey",
                                        "md5", "softwareVersion", "softwareName", "yilProjectAppName",
                                        "yilProjectAppVersion", "userId"};
// Derived from the table, so the loops that write and read component records follow when a field
// is added.
constexpr int kComponentFieldCount = sizeof(kComponentFields) / sizeof(kComponentFields[0]);

// Maps an index of kComponentFields to the member it persists: 0 is projectId, 10 is userId. Both
// lists must keep the same order and length, or values are saved under the wrong name; the index
// is not checked here. One accessor serves writing and replaying, so the two cannot drift apart.
QString* ComponentField(ServerState::RegisterInput& input, int index)
{
    QString* fields[] = {&input.projectId, &input.categoryCode, &input.name, &input.fileSuffix,
                         &input.objectKey, &input.md5, &input.softwareVersion, &input.softwareName,
                         &input.yilProjectAppName, &input.yilProjectAppVersion, &input.userId};
    return fields[index];
}

}  // namespace

// The same key gives the same path, so a new upload of a key replaces the earlier file. Reads
// m_dataDir without locking: callers hold the mutex.
QString ServerState::ObjectPath(const QString& objectKey) const
{
    // The key is outside input: only its hash names the file.
    const QByteArray hash = QCryptographicHash::hash(objectKey.toUtf8(), QCryptographicHash::Sha256).toHex();
    return m_dataDir + QLatin1Char('/') + kObjectsDir + QLatin1Char('/') + QString::fromLatin1(hash);
}

// Called after an object has left m_objects. With keys a and b both holding digest d, removing a
// leaves d pointing at b; without the rescan b could no longer be found by its digest. The scan
// walks all objects, and of several matches the last one visited wins.
void ServerState::ForgetMd5Locked(const QString& md5)
{
    // The digest may still name another object stored with the same bytes.
    m_keyByMd5.erase(md5);
    for (const auto& [key, stored] : m_objects) {
        if (stored.md5 == md5) {
            m_keyByMd5[md5] = key;
        }
    }
}

// Puts an object into both maps, for replay and live changes alike. When the key now holds other
// bytes, the old digest has to be unlinked first, or a lookup by it would lead to a key with
// different content.
void ServerState::ApplyObjectLocked(const QString& objectKey, const StoredObject& stored)
{
    const auto previous = m_objects.find(objectKey);
    if (previous != m_objects.end() && previous->second.md5 != stored.md5) {
        // A copy, since the erase below destroys the string it comes from.
        const QString oldMd5 = previous->second.md5;
        m_objects.erase(previous);
        ForgetMd5Locked(oldMd5);
    }
    m_objects[objectKey] = stored;
    // When two keys share a digest, the one applied last answers for it.
    m_keyByMd5[stored.md5] = objectKey;
}

// JSON numbers are doubles, so the size is exact up to 2^53 bytes. The external mark is written
// just when set; on replay a missing one reads as false.
QJsonObject ServerState::ObjectRecord(const QString& objectKey, const StoredObject& stored)
{
    QJsonObject record{{QStringLiteral("type"), QStringLiteral("object")},
            {QStringLiteral("key"), objectKey},
            {QStringLiteral("md5"), stored.md5},
            {QStringLiteral("size"), static_cast<double>(stored.size)}};
    if (stored.external) {
        record.insert(QStringLiteral("external"), true);
    }
    return record;
}

QJsonObject ServerState::ComponentRecord(const StoredComponent& component)
{
    QJsonObject record{{QStringLiteral("type"), QStringLiteral("component")},
                       {QStringLiteral("id"), static_cast<double>(component.id)}};
    // Copied because ComponentField hands out pointers to non-const members.
    RegisterInput input = component.input;
    for (int i = 0; i < kComponentFieldCount; ++i) {
        record.insert(QLatin1String(kComponentFields[i]), *ComponentField(input, i));
    }
    return record;
}

// Loads a data dir, also in place of one opened earlier. The order matters: replay, remove
// leftovers, drop objects without a file, then compact, so that the new journal holds just what
// survived. Until the last step succeeds m_open stays false, and uploads and external objects are
// refused.
bool ServerState::Open(const QString& dataDir, QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    // Done before any member changes: if the dir cannot be made, the state opened earlier goes on
    // as it was.
    if (!QDir().mkpath(dataDir + QLatin1Char('/') + kObjectsDir)) {
        return fail(QStringLiteral("cannot create the data dir %1").arg(dataDir));
    }
    // Closed before the compaction renames a new file over it, which Windows may refuse for an
    // open one, and before setFileName, which must not be called on an open QFile.
    m_journal.close();
    m_open = false;
    m_dataDir = QDir(dataDir).absolutePath();
    m_objects.clear();
    m_keyByMd5.clear();
    m_components.clear();
    m_projects.clear();
    // The first id in a fresh data dir; replay raises it past the ids it meets.
    m_nextComponentId = 1001;

    QFile journal(m_dataDir + QLatin1Char('/') + kJournalFile);
    if (journal.exists()) {
        if (!journal.open(QIODevice::ReadOnly)) {
            return fail(QStringLiteral("cannot read %1: %2").arg(journal.fileName(), journal.errorString()));
        }
        // A journal that ends in a newline yields an empty last element. "A\nB\n" splits into A, B
        // and an empty one, so a bad B at index 1 counts as damage, while in "A\nB" a bad B is
        // last and taken as cut short.
        const QList<QByteArray> lines = journal.readAll().split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (lines[i].trimmed().isEmpty()) {
                continue;
            }
            // Unparsable text gives an empty object and so an empty type, which falls through to
            // the checks at the end of the chain.
            const QJsonObject record = QJsonDocument::fromJson(lines[i]).object();
            const QString type = record.value(QStringLiteral("type")).toString();
            const QString key = record.value(QStringLiteral("key")).toString();
            if (type == QLatin1String("object") && !key.isEmpty()) {
                StoredObject stored;
                stored.md5 = record.value(QStringLiteral("md5")).toString().toLower();
                stored.size = static_cast<qint64>(record.value(QStringLiteral("size")).toDouble());
                stored.external = record.value(QStringLiteral("external")).toBool();
                // Records are applied in the order written, so a later record for a key overrides
                // an earlier one.
                ApplyObjectLocked(key, stored);
            } else if (type == QLatin1String("component")) {
                StoredComponent component;
                component.id = record.value(QStringLiteral("id")).toVariant().toLongLong();
                for (int f = 0; f < kComponentFieldCount; ++f) {
                    *ComponentField(component.input, f) = record.value(QLatin1String(kComponentFields[f])).toString();
                }
                // With the counter at 1001, a record with id 1005 moves it to 1006; a lower id
                // leaves it alone.
                m_nextComponentId = std::max(m_nextComponentId, component.id + 1);
                AddComponentLocked(std::move(component));
            } else if (i == lines.size() - 1) {
                break;  // the last record, cut short when a server died while writing it
            } else {
                // Refuse rather than start over and silently forget the objects.
                return fail(QStringLiteral("the journal %1 is damaged at line %2").arg(journal.fileName()).arg(i + 1));
            }
        }
        journal.close();
    }
    // Uploads a stopped server was still receiving are lost; so are their files.
    QDir objects(m_dataDir + QLatin1Char('/') + kObjectsDir);
    for (const QString& name : objects.entryList({kSpoolPrefix + QLatin1Char('*')}, QDir::Files)) {
        objects.remove(name);
    }
    // The iterator moves on by the result of erase, and ForgetMd5Locked changes just the digest
    // map, so the walk stays valid. External objects are kept, as they have no file here to look
    // for. Components of a vanished object stay registered.
    for (auto it = m_objects.begin(); it != m_objects.end();) {
        if (it->second.external || QFileInfo::exists(ObjectPath(it->first))) {
            ++it;
            continue;
        }
        const QString md5 = it->second.md5;  // the file went away: so did the object
        it = m_objects.erase(it);
        ForgetMd5Locked(md5);
    }
    if (!CompactLocked(error)) {
        return false;
    }
    m_open = true;
    return true;
}

// Rewrites the journal from the maps and leaves m_journal open for appending. The steps are write
// to a temporary file, sync, close, rename; renaming before the sync could leave a journal with
// missing content after a power loss.
bool ServerState::CompactLocked(QString* error)
{
    // One record per live object and component; later changes are appended,
    // so an upload costs one short write however many objects there are.
    QByteArray text;
    for (const auto& [key, stored] : m_objects) {
        text += QJsonDocument(ObjectRecord(key, stored)).toJson(QJsonDocument::Compact) + '\n';
    }
    for (const StoredComponent& component : m_components) {
        text += QJsonDocument(ComponentRecord(component)).toJson(QJsonDocument::Compact) + '\n';
    }
    // The new journal replaces the old one only once every byte of it is on
    // disk: a compaction that does not fit leaves the old one as it was.
    const QString path = m_dataDir + QLatin1Char('/') + kJournalFile;
    // In the same dir as the journal, so the rename stays within one volume and does not turn into
    // a copy.
    const QString temporary = path + QStringLiteral(".new");
    auto fail = [error, &temporary](const QString& reason) {
        QFile::remove(temporary);
        if (error) {
            *error = QStringLiteral("cannot write the journal %1: %2 (the data dir is left as it was)")
                         .arg(QDir::toNativeSeparators(temporary), reason);
        }
        return false;
    };
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        return fail(file.errorString());
    }
    if (!WriteAll(file, text)) {
        return fail(file.errorString());
    }
    if (!SyncToDisk(file)) {
        return fail(QStringLiteral("cannot flush it to disk"));
    }
    file.close();
    if (file.error() != QFileDevice::NoError) {
        return fail(file.errorString());
    }
    std::error_code renameError;
    // std::filesystem::rename replaces an existing target, which QFile::rename refuses to do.
    std::filesystem::rename(FsPath(temporary), FsPath(path), renameError);
    if (renameError) {
        return fail(QString::fromStdString(renameError.message()));
    }
    // Unbuffered: a record is written whole when appended, or taken back.
    m_journal.setFileName(path);
    if (!m_journal.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        if (error) {
            *error = QStringLiteral("cannot open the journal: %1").arg(m_journal.errorString());
        }
        return false;
    }
    // Equals the file's length because it is opened without text translation, so each newline is
    // one byte. AppendLocked cuts back to this size after a failed write.
    m_journalSize = text.size();
    m_journalBroken = false;
    return true;
}

// Adds one record, or leaves the journal as it was. Callers update the maps only after true, so
// memory does not get ahead of the journal. Say the journal has 500 bytes and 30 of an 80-byte
// record get written: the file is cut back to 500 and the call fails.
bool ServerState::AppendLocked(const QJsonObject& record, QString* error)
{
    auto fail = [this, error](const QString& reason) {
        if (error) {
            *error = QStringLiteral("cannot write the journal: %1").arg(reason);
        }
        return false;
    };
    if (m_journalBroken) {
        return fail(QStringLiteral("an earlier record could not be taken back; restart the server"));
    }
    const QByteArray line = QJsonDocument(record).toJson(QJsonDocument::Compact) + '\n';
    if (WriteAll(m_journal, line)) {
        m_journalSize += line.size();
        return true;
    }
    // Read before unsetError, which clears it.
    const QString reason = m_journal.errorString();
    // What part of the record reached the file goes again; should that fail
    // too, nothing more is written after it, so that the cut record stays
    // the last line, which a restart ignores.
    m_journal.unsetError();
    if (!m_journal.resize(m_journalSize)) {
        // Stays set until CompactLocked, run by Open, has written a new journal.
        m_journalBroken = true;
    }
    return fail(reason);
}

// Loops because write may take fewer bytes than offered. Zero counts as failure, else the loop
// could spin forever. Empty input succeeds without a write, as when compacting an empty state.
bool ServerState::WriteAll(QFile& file, const QByteArray& bytes)
{
    for (qint64 done = 0; done < bytes.size();) {
        const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
        if (written <= 0) {
            return false;
        }
        done += written;
    }
    return true;
}

bool ServerState::SyncToDisk(QFile& file)
{
    // Moves Qt's own buffer to the system first; the calls below then push the system's cache to
    // the disk.
    if (!file.flush()) {
        return false;
    }
#ifdef _WIN32
    const int fd = file.handle();
    return fd < 0 || ::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(fd))) != 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

// Only makes up a name; no file is created. The path lies beside the stored objects, so that
// AdoptObject can move the upload by a rename instead of copying it. Empty when no data dir is
// open.
QString ServerState::NewSpoolPath() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        return {};
    }
    return m_dataDir + QLatin1Char('/') + kObjectsDir + QLatin1Char('/') + kSpoolPrefix
        + QUuid::createUuid().toString(QUuid::Id128);
}

// Takes over a fully received spool file as the object's content. The digest is stored as given,
// while ObjectKeyForMd5 and RegisterComponent look it up in lower case, so it has to arrive in
// lower case. If the rename fails, neither the maps nor the journal have changed and the earlier
// object remains.
bool ServerState::AdoptObject(const QString& objectKey, const QString& spoolPath, const QString& md5, qint64 size,
                              QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        if (error) {
            *error = QStringLiteral("the server has no data dir");
        }
        return false;
    }
    std::error_code renameError;
    // Moved before the record is written, so that the journal does not name a new object whose
    // file has yet to arrive.
    std::filesystem::rename(FsPath(spoolPath), FsPath(ObjectPath(objectKey)), renameError);
    if (renameError) {
        if (error) {
            *error = QStringLiteral("cannot store the object: %1").arg(QString::fromStdString(renameError.message()));
        }
        return false;
    }
    const StoredObject stored{md5, size};
    if (!AppendLocked(ObjectRecord(objectKey, stored), error)) {
        // The file replaced any earlier object of the key: both go, as a
        // restart would find them.
        QFile::remove(ObjectPath(objectKey));
        const auto previous = m_objects.find(objectKey);
        if (previous != m_objects.end()) {
            const QString oldMd5 = previous->second.md5;
            m_objects.erase(previous);
            ForgetMd5Locked(oldMd5);
        }
        return false;
    }
    ApplyObjectLocked(objectKey, stored);
    return true;
}

QString ServerState::ObjectFile(const QString& objectKey) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_objects.find(objectKey);
    // An object of an external store has no file here.
    return found == m_objects.end() || found->second.external ? QString() : ObjectPath(objectKey);
}

// Returns -1 for an unknown key, since 0 is the size of a valid empty object.
qint64 ServerState::ObjectSize(const QString& objectKey) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_objects.find(objectKey);
    return found == m_objects.end() ? -1 : found->second.size;
}

QString ServerState::ObjectMd5(const QString& objectKey) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_objects.find(objectKey);
    return found == m_objects.end() ? QString() : found->second.md5;
}

// Notes an object that lives in another store: it gets a journal record and map entries but no
// file. Such a record lets RegisterComponent treat it like an uploaded one.
bool ServerState::RecordExternalObject(const QString& objectKey, const QString& md5, qint64 size, QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open) {
        if (error) {
            *error = QStringLiteral("the server has no data dir");
        }
        return false;
    }
    StoredObject stored{md5.toLower(), size, true};
    const auto known = m_objects.find(objectKey);
    // All three must hold: an object stored here under the same key and digest still needs a new
    // record to become external.
    if (known != m_objects.end() && known->second.md5 == stored.md5 && known->second.external) {
        return true;  // a repeated callback: nothing new to journal
    }
    if (!AppendLocked(ObjectRecord(objectKey, stored), error)) {
        return false;
    }
    ApplyObjectLocked(objectKey, stored);
    return true;
}

int ServerState::ObjectCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_objects.size());
}

// Only the lookup is done under the lock; reading a large file there would hold up the other
// calls. An unknown key, an unreadable file and an empty object all give an empty result.
QByteArray ServerState::ObjectBytes(const QString& objectKey) const
{
    QString path;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_objects.find(objectKey) == m_objects.end()) {
            return {};
        }
        path = ObjectPath(objectKey);
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

// The digest may come in either case. An empty result means no object has it.
QString ServerState::ObjectKeyForMd5(const QString& md5) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_keyByMd5.find(md5.toLower());
    return found == m_keyByMd5.end() ? QString() : found->second;
}

// Adds a component to the list and to its project's index, for replay and for new registrations.
// The index stores positions instead of pointers, which would dangle when the vector grows;
// positions hold because components are only appended until Open clears them all.
void ServerState::AddComponentLocked(StoredComponent component)
{
    ProjectIndex& project = m_projects[component.input.projectId];
    const std::size_t index = m_components.size();
    project.byMd5.insert(component.input.md5, index);  // keeps the first of a digest
    project.names.insert(component.input.name);
    project.components.push_back(index);
    // Moved last, as the lines above still read its fields.
    m_components.push_back(std::move(component));
}

// Returns the name itself when free, else the first free numbered copy. With "a.txt" taken the
// result is "a(1).txt", and the next call starts at 2. Just the part from the last dot counts as
// extension: "b.tar.gz" becomes "b.tar(1).gz". The name is not reserved here; AddComponentLocked
// does that, so both must run under one lock.
QString ServerState::FreeNameLocked(ProjectIndex& project, const QString& name)
{
    if (!project.names.contains(name)) {
        return name;
    }
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString base = dot < 0 ? name : name.left(dot);
    const QString extension = dot < 0 ? QString() : name.mid(dot);
    // Names are never given back, so every copy below the last one handed
    // out is taken still: the search goes on from there.
    int& next = project.nextCopy[name];
    // A name without a counter yet starts at 0, which max lifts to 1. The counters are not
    // journaled: after a restart the search begins at 1 again and steps over the replayed names.
    for (int n = std::max(next, 1);; ++n) {
        const QString candidate = QStringLiteral("%1(%2)%3").arg(base).arg(n).arg(extension);
        if (!project.names.contains(candidate)) {
            next = n + 1;
            return candidate;
        }
    }
}

// Registers an uploaded object as a project's component. The object must be known under the key
// with the same digest, else ObjectNotFound. If the project already has that digest, the existing
// component's id and name are returned and nothing is written, so a repeated call is harmless.
ServerState::RegisterOutcome ServerState::RegisterComponent(const RegisterInput& input)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RegisterOutcome outcome;
    const QString md5 = input.md5.toLower();
    const auto object = m_objects.find(input.objectKey);
    if (object == m_objects.end() || object->second.md5 != md5) {
        outcome.kind = RegisterOutcome::Kind::ObjectNotFound;
        return outcome;
    }

    ProjectIndex& project = m_projects[input.projectId];
    const auto known = project.byMd5.constFind(md5);
    if (known != project.byMd5.constEnd()) {
        const StoredComponent& component = m_components[known.value()];
        outcome.kind = RegisterOutcome::Kind::Exists;
        outcome.componentId = component.id;
        outcome.name = component.input.name;
        return outcome;
    }

    StoredComponent component;
    component.input = input;
    component.input.md5 = md5;
    // An id is never offered twice, even one whose record could not be
    // written (it was never handed out, but its bytes may have been).
    component.id = m_nextComponentId++;
    // Decided before the journal is written, but kept only once it is: a
    // failed write does not take the name.
    const int nextCopy = project.nextCopy.value(input.name, 0);
    // May advance the counter, hence the copy taken above. If "a.txt" stood at 3, this yields
    // "a(3).txt" and sets 4; a failed write puts 3 back, so that "a(3).txt" is offered again.
    component.input.name = FreeNameLocked(project, input.name);
    if (!AppendLocked(ComponentRecord(component), &outcome.error)) {
        if (project.nextCopy.contains(input.name)) {
            project.nextCopy[input.name] = nextCopy;
        }
        outcome.kind = RegisterOutcome::Kind::Failed;
        return outcome;
    }
    outcome.kind = RegisterOutcome::Kind::Registered;
    outcome.componentId = component.id;
    outcome.name = component.input.name;
    // Only after the append succeeded; the outcome is filled before this because the component is
    // moved away.
    AddComponentLocked(std::move(component));
    return outcome;
}

// Lists a project's components in the order they were added, as copies that stay valid once the
// lock is released.
std::vector<DevServer::Component> ServerState::Components(const QString& projectId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DevServer::Component> out;
    // constFind, unlike operator[], does not create an entry for an unknown project.
    const auto project = m_projects.constFind(projectId);
    if (project == m_projects.constEnd()) {
        return out;
    }
    for (const std::size_t index : project->components) {
        const StoredComponent& stored = m_components[index];
        DevServer::Component component;
        component.projectId = stored.input.projectId;
        component.componentId = QString::number(stored.id);
        component.name = stored.input.name;
        component.md5 = stored.input.md5;
        component.objectKey = stored.input.objectKey;
        component.categoryCode = stored.input.categoryCode;
        component.userId = stored.input.userId;
        component.fileSuffix = stored.input.fileSuffix;
        component.softwareName = stored.input.softwareName;
        component.softwareVersion = stored.input.softwareVersion;
        component.yilProjectAppName = stored.input.yilProjectAppName;
        component.yilProjectAppVersion = stored.input.yilProjectAppVersion;
        out.push_back(component);
    }
    return out;
}

void ServerState::SetFaults(const Faults& faults)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_faults = faults;
}

// Returns a copy, so one request works with one consistent set even if SetFaults runs meanwhile.
Faults ServerState::GetFaults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

// Requests already recorded stay, also when recording is turned off. A smaller budget is applied
// to them by the next Record.
void ServerState::SetRecording(bool on, std::uint64_t bodyBudget)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_recording = on;
    m_bodyBudget = bodyBudget;
}

// Tells how much of a body Record would keep, 0 when recording is off, so that a caller need not
// copy more.
std::size_t ServerState::RecordedBodyLimit() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_recording ? static_cast<std::size_t>(std::min<std::uint64_t>(kMaxRecordedBody, m_bodyBudget)) : 0;
}

// Stores a request within two limits, a count of requests and a byte budget for their bodies.
// m_bodiless counts the requests at the front whose bodies were already dropped, so trimming goes
// on from there instead of rescanning.
void ServerState::Record(RecordedRequest request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_recording) {
        return;
    }
    const std::size_t limit = static_cast<std::size_t>(std::min<std::uint64_t>(kMaxRecordedBody, m_bodyBudget));
    if (request.body.size() > limit) {
        // Swapping with a short copy frees the long buffer; resize would keep its capacity
        // allocated.
        std::string(request.body, 0, limit).swap(request.body);
    }
    m_bodyBytes += request.body.size();
    m_requests.push_back(std::move(request));
    while (m_requests.size() > kMaxRecordedRequests) {
        m_bodyBytes -= m_requests.front().body.size();
        m_requests.pop_front();
        // The removed request was one of the bodiless ones if there were any, so the count shifts
        // along with the front.
        m_bodiless -= m_bodiless > 0 ? 1 : 0;
    }
    // Over the budget: the oldest bodies go first, the newest stays.
    while (m_bodyBytes > m_bodyBudget && m_bodiless < m_requests.size()) {
        // With a budget of 100 and three bodies of 40, the total of 120 drops the first and leaves
        // 80. The newest fits by itself, having been cut to at most the budget. The request stays
        // listed with an empty body.
        std::string& body = m_requests[m_bodiless++].body;
        m_bodyBytes -= body.size();
        std::string().swap(body);
    }
}

std::vector<RecordedRequest> ServerState::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_requests.begin(), m_requests.end()};
}

// All three are reset together: a leftover m_bodiless would make Record skip the first new bodies
// when it trims.
void ServerState::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
    m_bodyBytes = 0;
    m_bodiless = 0;
}

}  // namespace devserver
}  // namespace kaduhoz
