#pragma once

// Turns one complete HTTP request into the emulator's answer: the store
// service, the storage host, the platform server and the control routes.
// Stateless apart from the shared ServerState; called from the server threads.

#include "DevServer.h"
#include "ExternalStore.h"
#include "ServerState.h"

#include <QByteArray>
#include <QString>

#include <QJsonObject>

#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kaduhoz {
namespace devserver {

class FormFieldTable;
class StorageReceiver;

class RequestRouter {
public:
    enum class Role { Store, Storage, Platform, Control, Unknown };

    using Headers = std::vector<std::pair<std::string, std::string>>;

    struct Settings {
        QString storageUrl;           // where policies send the form
        QString bucket;
        QString token;
        QByteArray controlSecret;     // the /__dev/ routes require it in "X-Devserver-Control"
        QString accessKey;            // credentials that sign and verify policies
        QByteArray secretKey;
        QString region;
        bool successActionStatus200 = true;
        qint64 maxObjectBytes = 0;
        ExternalStoreOptions external;  // endpoint set: callbacks check objects there
        PolicyTestHooks policyTestHooks;
    };

    struct Request {
        std::string_view method;
        std::string_view target;      // path and query as received
        const Headers& headers;
        std::string_view body;        // a view into the connection's buffer
        const StorageReceiver* upload = nullptr;  // a storage POST's form, received as it arrived
    };

    using Executor = boost::beast::tcp_stream::executor_type;

    struct Response;
    // Where an answer that is not ready at once goes, on the session's executor.
    using Answer = std::function<void(Response response)>;

    struct Response {
        int status = 200;
        Headers headers;              // besides Content-Length
        std::string body;
        int delayMs = 0;              // wait this long before answering
        QString file;                 // when set, the body is this file's bytes, read as they are sent
        qint64 headLength = -1;       // >= 0: an answer to HEAD, this Content-Length and no body
        // Set when the answer needs another server first: the session calls
        // it once, with its executor and where the answer goes, instead of
        // answering with the members above; it must not block.
        std::function<void(const Executor& executor, Answer answer)> later;
    };

    static constexpr char kControlHeader[] = "X-Devserver-Control";

    // Bodies of other roles than the storage are small JSON or nothing.
    static constexpr std::uint64_t kMaxSmallBody = 16 * 1024 * 1024;

    RequestRouter(ServerState& state, Settings settings);
    ~RequestRouter();

    static Role RoleFor(std::string_view target);
    static std::string HeaderValue(const Headers& headers, std::string_view name);

    Response Handle(const Request& request, const Faults& faults) const;

    // Faults as the JSON object of the control route, and back.
    static QByteArray FaultsToJson(const Faults& faults);
    static bool FaultsFromJson(const QByteArray& json, Faults* faults, QString* error);

private:
    Response HandleStore(const Request& request, const Faults& faults) const;
    Response HandleStorage(const Request& request, const Faults& faults) const;
    Response StoragePost(const Request& request) const;
    Response StoreUpload(const FormFieldTable& fields, const StorageReceiver& upload) const;
    Response StorageObject(const QString& key, bool head) const;
    Response HandlePlatform(const Request& request, const Faults& faults) const;
    Response HandleControl(const Request& request) const;
    Response PlatformPolicy(const QString& projectId, const Request& request) const;
    Response PlatformCallback(const QString& projectId, const Request& request) const;
    Response Register(const ServerState::RegisterInput& input) const;
    Response RegisterExternal(const ServerState::RegisterInput& input, const ExternalStore::Reply& head) const;
    QJsonObject IssuePolicy(const QString& md5, const QString& name, bool fieldsAsArray) const;

    ServerState& m_state;             // not owned; outlives the router
    Settings m_settings;
    std::unique_ptr<ExternalStore> m_external;  // owned; set in the external store mode
};

}  // namespace devserver
}  // namespace kaduhoz
