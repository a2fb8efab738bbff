#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kaduhoz::test {

// A store service on 127.0.0.1 that gives fixed answers, for policies the
// emulator cannot hand out (another storage host, a bad address). It answers
// on its own threads, so it serves callers that block the test's thread.
//   GET /store/objects -> the objects answer (default: no object)
//   GET /store/policy  -> the policy answer (default: 404)
class StoreStandIn
{
public:
    StoreStandIn();   // listens on a free port; throws when it cannot
    ~StoreStandIn();
    StoreStandIn(const StoreStandIn&) = delete;
    StoreStandIn& operator=(const StoreStandIn&) = delete;

    QString Url() const;  // "http://127.0.0.1:<port>/store"

    void SetObjectsAnswer(const QByteArray& json);
    void SetPolicyAnswer(const QByteArray& json);
    void SetPolicy(const QString& host, const QString& objectKey,
                   const std::vector<std::pair<QString, QString>>& formParameters);

    // Path and query of every request received, in order.
    std::vector<std::string> Targets() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace kaduhoz::test
