#pragma once

#include <KaduHozHostServicesExport.h>

#include <string>

namespace tovi {

// Translates user-facing texts through Qt's translation machinery, so a host
// that installs a QTranslator for the context gets its own texts. Without a
// translation the text comes back unchanged.
class KADUHOZ_HOST_EXPORT TranslatorManager
{
public:
    static const TranslatorManager* Get();

    std::wstring Translate(const std::wstring& context, const std::wstring& text) const;

private:
    TranslatorManager() = default;
};

} // namespace tovi
