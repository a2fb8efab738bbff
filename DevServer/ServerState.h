#pragma once

// Everything the emulator remembers: stored objects and registered components
// (persisted in the data dir: object files named by a hash of their key, and
// an append-only journal), the faults in force and the recorded requests.
// Used from the server's threads and the embedding thread; one mutex guards all.

#include "DevServer.h"

#include <QByteArray>
#include <QFile>
#include <QHash>
#include <QJsonObject>
#include <QSet>
#include <QString>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace kaduhoz {
namespace devserver {

class ServerState {
public:
    // Recording bounds: older requests are dropped, long bodies cut, and the
    // bodies together kept within the budget SetRecording gives.
    static constexpr std::size_t kMaxRecordedRequests = 10000;
    static constexpr std::size_t kMaxRecordedBody = 1024 * 1024;

    struct RegisterInput {
        QString projectId, categoryCode, name, fileSuffix, objectKey, md5, softwareVersion, softwareName,
            yilProjectAppName, yilProjectAppVersion, userId;
    };
    struct RegisterOutcome {
        enum class Kind { Registered, Exists, ObjectNotFound, Failed } kind = Kind::Failed;
        qint64 componentId = 0;
        QString name;
        QString error;
    };

    ServerState() = default;
    ServerState(const ServerState&) = delete;
    ServerState& operator=(const ServerState&) = delete;

    // Takes the data dir and reads what an earlier server left there.
    bool Open(const QString& dataDir, QString* error);

    // A new name in the data dir for an upload still arriving; "" without a data dir.
    QString NewSpoolPath() const;
    // Moves a spool file into place as the object of the key (replacing an
    // earlier one), with the MD5 and size the receiver measured.
    bool AdoptObject(const QString& objectKey, const QString& spoolPath, const QString& md5, qint64 size,
                     QString* error);
    // Records an object that an external store holds (no bytes here), so that
    // lookups and registrations find it.
    bool RecordExternalObject(const QString& objectKey, const QString& md5, qint64 size, QString* error);
    int ObjectCount() const;
    QByteArray ObjectBytes(const QString& objectKey) const;
    QString ObjectFile(const QString& objectKey) const;  // "" if unknown
    qint64 ObjectSize(const QString& objectKey) const;    // -1 if unknown
    QString ObjectMd5(const QString& objectKey) const;    // "" if unknown
    QString ObjectKeyForMd5(const QString& md5) const;

    RegisterOutcome RegisterComponent(const RegisterInput& input);
    std::vector<DevServer::Component> Components(const QString& projectId) const;

    void SetFaults(const Faults& faults);
    Faults GetFaults() const;

    // Whether requests are recorded, and how many body bytes are kept in all.
    void SetRecording(bool on, std::uint64_t bodyBudget);
    // The most bytes of one body worth keeping for the record; 0 when none are.
    std::size_t RecordedBodyLimit() const;
    void Record(RecordedRequest request);
    std::vector<RecordedRequest> Requests() const;
    void ClearRequests();

private:
    struct StoredObject {
        QString md5;
        qint64 size = 0;
        bool external = false;        // held by an external store: no file here
    };
    struct StoredComponent {
        RegisterInput input;
        qint64 id = 0;
    };
    // What a registration needs to know of its project, kept up to date on
    // every insert so that registering costs the same however many
    // components there are.
    struct ProjectIndex {
        QHash<QString, std::size_t> byMd5;   // lowercase md5 -> its first component (index in m_components)
        QSet<QString> names;                 // every name taken in the project
        QHash<QString, int> nextCopy;        // a taken name -> the first n that "base(n).ext" may still be free for
        std::vector<std::size_t> components; // indices in m_components, in registration order
    };

    QString ObjectPath(const QString& objectKey) const;
    void ApplyObjectLocked(const QString& objectKey, const StoredObject& stored);
    void ForgetMd5Locked(const QString& md5);
    void AddComponentLocked(StoredComponent component);
    QString FreeNameLocked(ProjectIndex& project, const QString& name);
    static QJsonObject ObjectRecord(const QString& objectKey, const StoredObject& stored);
    static QJsonObject ComponentRecord(const StoredComponent& component);
    bool AppendLocked(const QJsonObject& record, QString* error);
    bool CompactLocked(QString* error);
    static bool WriteAll(QFile& file, const QByteArray& bytes);
    static bool SyncToDisk(QFile& file);

    mutable std::mutex m_mutex;
    QString m_dataDir;
    QFile m_journal;                                  // append-only record of objects and components, unbuffered
    qint64 m_journalSize = 0;                         // its size after the last whole record
    bool m_journalBroken = false;                     // a cut record could not be taken back: no more appends
    bool m_open = false;
    std::map<QString, StoredObject> m_objects;        // by object key
    std::map<QString, QString> m_keyByMd5;            // lowercase md5 -> latest key stored with it
    std::vector<StoredComponent> m_components;        // in registration order
    QHash<QString, ProjectIndex> m_projects;          // by project id
    qint64 m_nextComponentId = 1001;
    Faults m_faults;
    std::deque<RecordedRequest> m_requests;
    bool m_recording = true;
    std::uint64_t m_bodyBudget = 0;
    std::uint64_t m_bodyBytes = 0;                    // of the recorded bodies together
    std::size_t m_bodiless = 0;                       // leading recorded requests known to keep no body
};

}  // namespace devserver
}  // namespace kaduhoz
