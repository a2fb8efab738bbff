/*
 * Holds one process-wide token and user id in an instance that is never deleted; the getters
 * return copies, which later sets leave unchanged.
 */
#include "UserService.h"

#include <utility>

namespace kaduhoz {

UserService* UserService::Get()
{
    static UserService* service = new UserService();
    return service;
}

std::wstring UserService::GetToken() const { return m_token; }
std::wstring UserService::GetUserId() const { return m_userId; }
void UserService::SetToken(std::wstring token) { m_token = std::move(token); }
void UserService::SetUserId(std::wstring userId) { m_userId = std::move(userId); }

} // namespace kaduhoz
