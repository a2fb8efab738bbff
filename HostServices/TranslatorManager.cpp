/*
 * Looks up a text for a context through QCoreApplication, converting the wide strings to UTF-8 for
 * the call and the answer back.
 */
#include "TranslatorManager.h"

#include <QCoreApplication>
#include <QString>

namespace tovi {

const TranslatorManager* TranslatorManager::Get()
{
    static const TranslatorManager* manager = new TranslatorManager();
    return manager;
}

std::wstring TranslatorManager::Translate(const std::wstring& context, const std::wstring& text) const
{
    // Both arrays are named locals because translate() receives raw pointers into them.
    const QByteArray contextUtf8 = QString::fromStdWString(context).toUtf8();
    const QByteArray textUtf8 = QString::fromStdWString(text).toUtf8();
    return QCoreApplication::translate(contextUtf8.constData(), textUtf8.constData()).toStdWString();
}

} // namespace tovi
