#pragma once

#include <KaduHozHostServicesExport.h>

#include <string>

namespace kaduhoz {

// The signed-in user. The token is a secret: it is handed to requests and
// never written to a log.
class KADUHOZ_HOST_EXPORT UserService
{
public:
    static UserService* Get();

    std::wstring GetToken() const;   // empty when no user is signed in
    std::wstring GetUserId() const;
    void SetToken(std::wstring token);
    void SetUserId(std::wstring userId);

private:
    UserService() = default;

    std::wstring m_token;
    std::wstring m_userId;
};

} // namespace kaduhoz
