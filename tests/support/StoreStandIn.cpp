#include "StoreStandIn.h"

#include "LoopbackPort.h"

#include <cpprest/http_listener.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <mutex>
#include <stdexcept>

namespace kaduhoz::test {

using web::http::experimental::listener::http_listener;

struct StoreStandIn::State
{
    mutable std::mutex mutex;
    QByteArray objectsAnswer = R"({"md5": "", "objectKey": ""})";
    QByteArray policyAnswer;
    std::vector<std::string> targets;
    std::unique_ptr<http_listener> listener;
    quint16 port = 0;
};

StoreStandIn::StoreStandIn() : m_state(std::make_shared<State>())
{
    // The port may be taken between probing and binding: try a few.
    for (int attempt = 0; attempt < 5 && !m_state->listener; ++attempt) {
        const quint16 port = FreeLoopbackPort();
        auto listener = std::make_unique<http_listener>(
            utility::conversions::to_string_t("http://127.0.0.1:" + std::to_string(port) + "/store"));
        std::weak_ptr<State> weak = m_state;
        listener->support([weak](web::http::http_request request) {
            const auto state = weak.lock();
            if (!state)
                return;
            const std::string target = utility::conversions::to_utf8string(request.relative_uri().to_string());
            const std::string path = utility::conversions::to_utf8string(request.relative_uri().path());
            QByteArray answer;
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                state->targets.push_back("/store" + target);
                answer = path == "/objects" ? state->objectsAnswer
                       : path == "/policy"  ? state->policyAnswer
                                            : QByteArray();
            }
            web::http::http_response response(answer.isEmpty() ? web::http::status_codes::NotFound
                                                                : web::http::status_codes::OK);
            // A byte vector, not a std::string: cpprestsdk reads a string body
            // through a streambuf cast that UBSan rightly reports.
            response.set_body(std::vector<unsigned char>(answer.begin(), answer.end()));
            response.headers().set_content_type("application/json");
            request.reply(response).wait();
        });
        try {
            listener->open().wait();
            m_state->port = port;
            m_state->listener = std::move(listener);
        } catch (const std::exception&) {
            // try another port
        }
    }
    if (!m_state->listener)
        throw std::runtime_error("the store stand-in cannot listen on a loopback port");
}

StoreStandIn::~StoreStandIn()
{
    try {
        m_state->listener->close().wait();
    } catch (const std::exception&) {
    }
}

QString StoreStandIn::Url() const
{
    return QStringLiteral("http://127.0.0.1:%1/store").arg(m_state->port);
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
