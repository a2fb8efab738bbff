#pragma once

#include <KaduHozHostServicesExport.h>

#include <QString>

#include <initializer_list>

namespace kaduhoz {

// The text of one log entry. Pieces given as an initializer list are joined
// in order, without separators.
class KADUHOZ_HOST_EXPORT HozLogObject
{
public:
    HozLogObject(const QString& text);
    HozLogObject(const wchar_t* text);
    HozLogObject(std::initializer_list<HozLogObject> pieces);
    HozLogObject(const HozLogObject& other);
    HozLogObject& operator=(const HozLogObject& other);
    virtual ~HozLogObject();

    const QString& Text() const;

private:
    QString m_text;
};

} // namespace kaduhoz
