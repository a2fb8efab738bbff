/*
 * Turns different text sources into one QString for logging. Pieces are joined in order with no
 * separator, so they must bring their own spaces.
 */
#include "HozLogObject.h"

namespace kaduhoz {

HozLogObject::HozLogObject(const QString& text) : m_text(text) {}

// A null pointer gives an empty text.
HozLogObject::HozLogObject(const wchar_t* text) : m_text(text ? QString::fromWCharArray(text) : QString()) {}

HozLogObject::HozLogObject(std::initializer_list<HozLogObject> pieces)
{
    for (const HozLogObject& piece : pieces)
        m_text += piece.m_text;
}

HozLogObject::HozLogObject(const HozLogObject& other) = default;
HozLogObject& HozLogObject::operator=(const HozLogObject& other) = default;
HozLogObject::~HozLogObject() = default;

const QString& HozLogObject::Text() const
{
    return m_text;
}

} // namespace kaduhoz
