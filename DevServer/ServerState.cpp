#include "ServerState.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QUuid>

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace kaduhoz {
namespace devserver {

namespace {

const QString kIndexFile = QStringLiteral("devserver-index.json");
const QString kObjectsDir = QStringLiteral("objects");
constexpr qint64 kIoChunk = 8 * 1024 * 1024;

std::filesystem::path FsPath(const QString& path)
{
    return std::filesystem::u8path(path.toStdString());
}

// Fields of a registered component, as persisted.
const char* const kComponentFields[] = {"projectId", "categoryCode", "name", "fileSuffix", "objectKey",
                                        "md5", "softwareVersion", "softwareName", "yilProjectAppName",
                                        "yilProjectAppVersion", "userId"};

QString* ComponentField(ServerState::RegisterInput& input, int index)
{
    QString* fields[] = {&input.projectId, &input.categoryCode, &input.name, &input.fileSuffix,
                         &input.objectKey, &input.md5, &input.softwareVersion, &input.softwareName,
                         &input.yilProjectAppName, &input.yilProjectAppVersion, &input.userId};
    return fields[index];
}

constexpr int kComponentFieldCount = sizeof(kComponentFields) / sizeof(kComponentFields[0]);

}  // namespace

QString ServerState::ObjectPath(const QString& objectKey) const
{
    // The key is outside input: only its hash names the file.
    const QByteArray hash = QCryptographicHash::hash(objectKey.toUtf8(), QCryptographicHash::Sha256).toHex();
    return m_dataDir + QLatin1Char('/') + kObjectsDir + QLatin1Char('/') + QString::fromLatin1(hash);
}

bool ServerState::Open(const QString& dataDir, QString* error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    if (!QDir().mkpath(dataDir + QLatin1Char('/') + kObjectsDir)) {
        return fail(QStringLiteral("cannot create the data dir %1").arg(dataDir));
    }
    m_dataDir = QDir(dataDir).absolutePath();
    m_objects.clear();
    m_keyByMd5.clear();
    m_components.clear();
    m_nextComponentId = 1001;

    QFile indexFile(m_dataDir + QLatin1Char('/') + kIndexFile);
    if (indexFile.exists()) {
        if (!indexFile.open(QIODevice::ReadOnly)) {
            return fail(QStringLiteral("cannot read %1: %2").arg(indexFile.fileName(), indexFile.errorString()));
        }
        QJsonParseError parseError;
        const QJsonDocument document = QJsonDocument::fromJson(indexFile.readAll(), &parseError);
        if (!document.isObject()) {
            // Refuse rather than start over and silently forget the objects.
            return fail(QStringLiteral("the index %1 is damaged: %2")
                            .arg(indexFile.fileName(), parseError.errorString()));
        }
        const QJsonObject root = document.object();
        for (const QJsonValue& value : root.value(QStringLiteral("objects")).toArray()) {
            const QJsonObject object = value.toObject();
            const QString key = object.value(QStringLiteral("key")).toString();
            StoredObject stored;
            stored.md5 = object.value(QStringLiteral("md5")).toString().toLower();
            stored.size = static_cast<qint64>(object.value(QStringLiteral("size")).toDouble());
            if (key.isEmpty() || !QFileInfo::exists(ObjectPath(key))) {
                continue;  // the file went away: the object is gone
            }
            m_objects[key] = stored;
            m_keyByMd5[stored.md5] = key;
        }
        for (const QJsonValue& value : root.value(QStringLiteral("components")).toArray()) {
            const QJsonObject object = value.toObject();
            StoredComponent component;
            component.id = object.value(QStringLiteral("id")).toVariant().toLongLong();
            for (int i = 0; i < kComponentFieldCount; ++i) {
                *ComponentField(component.input, i) = object.value(QLatin1String(kComponentFields[i])).toString();
            }
            m_nextComponentId = std::max(m_nextComponentId, component.id + 1);
            m_components.push_back(component);
        }
        m_nextComponentId =
            std::max(m_nextComponentId, root.value(QStringLiteral("nextComponentId")).toVariant().toLongLong());
    }
    m_open = true;
    return true;
}

bool ServerState::SaveIndexLocked(QString* error) const
{
    QJsonArray objects;
    for (const auto& [key, stored] : m_objects) {
        objects.append(QJsonObject{{QStringLiteral("key"), key},
                                   {QStringLiteral("md5"), stored.md5},
                                   {QStringLiteral("size"), static_cast<double>(stored.size)}});
    }
    QJsonArray components;
    for (const StoredComponent& component : m_components) {
        QJsonObject object{{QStringLiteral("id"), static_cast<double>(component.id)}};
        RegisterInput input = component.input;
        for (int i = 0; i < kComponentFieldCount; ++i) {
            object.insert(QLatin1String(kComponentFields[i]), *ComponentField(input, i));
        }
        components.append(object);
    }
    const QJsonObject root{{QStringLiteral("version"), 1},
                           {QStringLiteral("nextComponentId"), static_cast<double>(m_nextComponentId)},
                           {QStringLiteral("objects"), objects},
                           {QStringLiteral("components"), components}};

    QSaveFile file(m_dataDir + QLatin1Char('/') + kIndexFile);
    if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(root).toJson()) < 0 || !file.commit()) {
        if (error) {
            *error = QStringLiteral("cannot write the index: %1").arg(file.errorString());
        }
        return false;
    }
    return true;
}

bool ServerState::StoreObject(const QString& objectKey, std::string_view bytes, QString* md5, QString* error)
{
    auto fail = [error](const QString& text) {
        if (error) {
            *error = text;
        }
        return false;
    };
    QString finalPath;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open) {
            return fail(QStringLiteral("the server has no data dir"));
        }
        finalPath = ObjectPath(objectKey);
    }

    // Hash and write outside the lock: a large upload must not hold up others.
    QCryptographicHash hash(QCryptographicHash::Md5);
    const QString partPath = finalPath + QStringLiteral(".part-") + QUuid::createUuid().toString(QUuid::Id128);
    QFile part(partPath);
    if (!part.open(QIODevice::WriteOnly)) {
        return fail(QStringLiteral("cannot store the object: %1").arg(part.errorString()));
    }
    for (std::size_t offset = 0; offset < bytes.size(); offset += kIoChunk) {
        const qint64 length = std::min<qint64>(kIoChunk, static_cast<qint64>(bytes.size() - offset));
        hash.addData(bytes.data() + offset, static_cast<int>(length));
        if (part.write(bytes.data() + offset, length) != length) {
            const QString text = part.errorString();
            part.close();
            part.remove();
            return fail(QStringLiteral("cannot store the object: %1").arg(text));
        }
    }
    part.close();
    if (part.error() != QFileDevice::NoError) {
        part.remove();
        return fail(QStringLiteral("cannot store the object: %1").arg(part.errorString()));
    }
    const QString digest = QString::fromLatin1(hash.result().toHex());

    std::lock_guard<std::mutex> lock(m_mutex);
    std::error_code renameError;
    std::filesystem::rename(FsPath(partPath), FsPath(finalPath), renameError);
    if (renameError) {
        QFile::remove(partPath);
        return fail(QStringLiteral("cannot store the object: %1").arg(QString::fromStdString(renameError.message())));
    }
    auto previous = m_objects.find(objectKey);
    if (previous != m_objects.end() && previous->second.md5 != digest) {
        // The key now holds other bytes: its old digest may only point elsewhere.
        const QString oldMd5 = previous->second.md5;
        m_objects.erase(previous);
        m_keyByMd5.erase(oldMd5);
        for (const auto& [key, stored] : m_objects) {
            if (stored.md5 == oldMd5) {
                m_keyByMd5[oldMd5] = key;
            }
        }
    }
    m_objects[objectKey] = StoredObject{digest, static_cast<qint64>(bytes.size())};
    m_keyByMd5[digest] = objectKey;
    if (md5) {
        *md5 = digest;
    }
    return SaveIndexLocked(error);
}

int ServerState::ObjectCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_objects.size());
}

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

QString ServerState::ObjectKeyForMd5(const QString& md5) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_keyByMd5.find(md5.toLower());
    return found == m_keyByMd5.end() ? QString() : found->second;
}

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

    QSet<QString> takenNames;
    for (const StoredComponent& component : m_components) {
        if (component.input.projectId != input.projectId) {
            continue;
        }
        if (component.input.md5 == md5) {
            outcome.kind = RegisterOutcome::Kind::Exists;
            outcome.componentId = component.id;
            outcome.name = component.input.name;
            return outcome;
        }
        takenNames.insert(component.input.name);
    }

    QString name = input.name;
    if (takenNames.contains(name)) {
        const int dot = name.lastIndexOf(QLatin1Char('.'));
        const QString base = dot < 0 ? name : name.left(dot);
        const QString extension = dot < 0 ? QString() : name.mid(dot);
        for (int n = 1;; ++n) {
            name = QStringLiteral("%1(%2)%3").arg(base).arg(n).arg(extension);
            if (!takenNames.contains(name)) {
                break;
            }
        }
    }

    StoredComponent component;
    component.input = input;
    component.input.md5 = md5;
    component.input.name = name;
    component.id = m_nextComponentId++;
    m_components.push_back(component);
    if (!SaveIndexLocked(&outcome.error)) {
        m_components.pop_back();
        --m_nextComponentId;
        outcome.kind = RegisterOutcome::Kind::Failed;
        return outcome;
    }
    outcome.kind = RegisterOutcome::Kind::Registered;
    outcome.componentId = component.id;
    outcome.name = name;
    return outcome;
}

std::vector<DevServer::Component> ServerState::Components(const QString& projectId) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<DevServer::Component> out;
    for (const StoredComponent& stored : m_components) {
        if (stored.input.projectId != projectId) {
            continue;
        }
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

Faults ServerState::GetFaults() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_faults;
}

void ServerState::Record(RecordedRequest request)
{
    if (request.body.size() > kMaxRecordedBody) {
        request.body.resize(kMaxRecordedBody);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(std::move(request));
    while (m_requests.size() > kMaxRecordedRequests) {
        m_requests.pop_front();
    }
}

std::vector<RecordedRequest> ServerState::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_requests.begin(), m_requests.end()};
}

void ServerState::ClearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

}  // namespace devserver
}  // namespace kaduhoz
