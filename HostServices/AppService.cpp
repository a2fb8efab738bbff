/*
 * Keeps one process-wide name and version that the host may override, and falls back to
 * QCoreApplication at each read until it does. Separate flags record an override, so setting an
 * empty name still counts as set.
 */
#include "AppService.h"

#include <QCoreApplication>
#include <QString>

#include <utility>

namespace kaduhoz {

AppService* AppService::Get()
{
    static AppService* service = new AppService();
    return service;
}

std::wstring AppService::GetProjectAppName() const
{
    if (m_hasProjectAppName)
        return m_projectAppName;
    return QCoreApplication::applicationName().toStdWString();
}

void AppService::SetProjectAppName(std::wstring name)
{
    m_projectAppName = std::move(name);
    m_hasProjectAppName = true;
}

std::wstring AppService::GeFormattedProductVersion(std::wstring fallback) const
{
    // " v1.2.0 " becomes "1.2.0"; the trim comes first so that the "v" is found at the start. A
    // lone "v" leaves nothing and gives `fallback`.
    QString version = m_hasProductVersion ? QString::fromStdWString(m_productVersion)
                                          : QCoreApplication::applicationVersion();
    version = version.trimmed();
    if (version.startsWith(QLatin1Char('v'), Qt::CaseInsensitive))
        version.remove(0, 1);
    if (version.isEmpty())
        return fallback;
    return version.toStdWString();
}

void AppService::SetProductVersion(std::wstring version)
{
    m_productVersion = std::move(version);
    m_hasProductVersion = true;
}

} // namespace kaduhoz
