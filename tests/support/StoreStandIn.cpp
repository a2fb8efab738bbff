/*
 * Serves canned JSON from a ScriptedHttpServer whose script runs on connection threads, while the
 * test's thread changes the answers and reads the recorded targets. Both sides meet in State under
 * its mutex. A request gets the answer set at that moment, so an answer has to be set before the
 * request it is meant for.
 */
#include "StoreStandIn.h"

#include "ScriptedHttpServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>

namespace kaduhoz::test {

struct StoreStandIn::State
{
    mutable std::mutex mutex;
    QByteArray objectsAnswer = R"({"md5": "", "objectKey": ""})";
    QByteArray policyAnswer;
    std::vector<std::string> targets;
    std::unique_ptr<ScriptedHttpServer> server;  // its threads use the members above
};

StoreStandIn::StoreStandIn() : m_state(std::make_shared<State>())
{
    // A plain pointer, since State owns the server that owns this script: a shared_ptr held here
    // would form a cycle.
    State* state = m_state.get();
    m_state->server = std::make_unique<ScriptedHttpServer>([state](ScriptedHttpServer::Exchange& exchange) {
        const std::string& target = exchange.request().target;
        // /store/policy?a=1 gives /store/policy; without a question mark find returns npos and the
        // whole target is kept.
        const std::string path = target.substr(0, target.find('?'));
        QByteArray answer;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (path.rfind("/store/", 0) == 0)
                state->targets.push_back(target);
            answer = path == "/store/objects" ? state->objectsAnswer
                   : path == "/store/policy"  ? state->policyAnswer
                                              : QByteArray();
        }
        // Sent from a copy, outside the lock, so a slow client does not hold up the setters. An
        // empty answer becomes 404.
        exchange.Reply(answer.isEmpty() ? 404 : 200, answer.toStdString(), {{"Content-Type", "application/json"}});
    });
}

StoreStandIn::~StoreStandIn()
{
    m_state->server.reset();  // joins its threads before the state goes
}

QString StoreStandIn::Url() const
{
    return QString::fromStdString(m_state->server->Url()) + QStringLiteral("/store");
}

void StoreStandIn::SetObjectsAnswer(const QByteArray& json)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->objectsAnswer = json;
}

void StoreStandIn::SetPolicyAnswer(const QByteArray& json)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->policyAnswer = json;
}

void StoreStandIn::SetPolicy(const QString& host, const QString& objectKey,
                             const std::vector<std::pair<QString, QString>>& formParameters)
{
    // An array of name and value pairs keeps the given order and allows repeated names, which a
    // QJsonObject would not.
    QJsonArray parameters;
    for (const auto& parameter : formParameters)
        parameters.append(QJsonObject{{QStringLiteral("name"), parameter.first},
                                      {QStringLiteral("value"), parameter.second}});
    SetPolicyAnswer(QJsonDocument(QJsonObject{{QStringLiteral("host"), host},
                                              {QStringLiteral("objectKey"), objectKey},
                                              {QStringLiteral("formParameters"), parameters}})
                        .toJson(QJsonDocument::Compact));
}

std::vector<std::string> StoreStandIn::Targets() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->targets;
}

} // namespace kaduhoz::test
