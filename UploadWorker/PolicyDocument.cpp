/*
 * Finds the "policy" field among an upload form's parameters, decodes it and keeps the two things
 * it can check early: the expiry and the allowed size range. Of stops at the first step that fails
 * and returns a document with neither, so SizeRefusal then gives no reason and ExpiredAt says
 * false. A policy that cannot be read therefore holds nothing back here. The object is filled once
 * by Of and only read afterwards.
 */
#include "PolicyDocument.h"

#include <HostServices/TextFormat.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QPair>

#include <cmath>

namespace kaduhoz {

namespace {

// A whole number of bytes, written as a JSON number or as digits in a string.
bool ByteCount(const QJsonValue& value, std::uint64_t& count)
{
    if (value.isDouble()) {
        const double number = value.toDouble();
        // Doubles hold every whole number up to 2^53, a little over 9.0e15, so a count that passes
        // is exact and fits the cast. 1.5 fails the floor test.
        if (number < 0 || number > 9.0e15 || std::floor(number) != number)
            return false;
        count = static_cast<std::uint64_t>(number);
        return true;
    }
    if (value.isString()) {
        bool ok = false;
        // Text with a minus sign, a fraction or no digits clears ok, and the count is refused.
        count = value.toString().trimmed().toULongLong(&ok);
        return ok;
    }
    return false;
}

// Two sizes, in bytes when their rounded texts would read the same.
QPair<QString, QString> Sizes(std::uint64_t a, std::uint64_t b)
{
    QString first = TextFormat::Bytes(a);
    QString second = TextFormat::Bytes(b);
    // A file one byte over a 5 GiB limit would read "5.00 GiB" on both sides; the message then
    // shows 5368709121 and 5368709120 bytes instead.
    if (first == second) {
        first = QString::number(a) + QStringLiteral(" bytes");
        second = QString::number(b) + QStringLiteral(" bytes");
    }
    return {first, second};
}

} // namespace

PolicyDocument PolicyDocument::Of(const QivUploadPolicy::FormParameters& parameters)
{
    PolicyDocument document;
    const std::pair<std::wstring, std::wstring>* field = nullptr;
    for (const auto& parameter : parameters) {
        // S3 reads form field names without regard to case.
        if (QString::fromStdWString(parameter.first).compare(QLatin1String("policy"), Qt::CaseInsensitive) == 0) {
            field = &parameter;
            break;
        }
    }
    if (!field)
        return document;
    // Strict decoding: a stray character fails the whole field instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(QString::fromStdWString(field->second).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return document;
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(*decoded, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject())
        return document;
    // Says only that the field held a JSON object; expiry and range may both still be absent.
    document.m_decoded = true;
    const QJsonObject object = json.object();

    const QJsonValue expiration = object.value(QStringLiteral("expiration"));
    if (expiration.isString()) {
        QDateTime when = QDateTime::fromString(expiration.toString(), Qt::ISODateWithMs);
        if (!when.isValid())
            when = QDateTime::fromString(expiration.toString(), Qt::ISODate);
        // A text that neither format parses leaves an invalid date, which ExpiredAt takes as no
        // expiry.
        document.m_expiration = when;
    }
    const QJsonArray conditions = object.value(QStringLiteral("conditions")).toArray();
    for (const QJsonValue& condition : conditions) {
        // A condition written as an object becomes an empty array here, and the size test below
        // passes over it.
        const QJsonArray entry = condition.toArray();
        std::uint64_t minimum = 0;
        std::uint64_t maximum = 0;
        if (entry.size() == 3 && entry.at(0).toString().compare(QLatin1String("content-length-range"),
                                                               Qt::CaseInsensitive) == 0
            && ByteCount(entry.at(1), minimum) && ByteCount(entry.at(2), maximum) && minimum <= maximum) {
            // A range of 0 to 0 is valid, so this flag, not the numbers, tells that there is one.
            document.m_hasRange = true;
            document.m_minimum = minimum;
            document.m_maximum = maximum;
        }
    }
    return document;
}

QString PolicyDocument::SizeRefusal(std::uint64_t size) const
{
    if (!m_hasRange)
        return QString();
    // Both ends belong to the range: a size equal to the maximum or the minimum is accepted.
    if (size > m_maximum) {
        const auto texts = Sizes(size, m_maximum);
        return QStringLiteral("%1 is over the storage's limit of %2").arg(texts.first, texts.second);
    }
    if (size < m_minimum) {
        const auto texts = Sizes(size, m_minimum);
        return QStringLiteral("%1 is under the storage's minimum of %2").arg(texts.first, texts.second);
    }
    return QString();
}

bool PolicyDocument::ExpiredAt(const QDateTime& now) const
{
    return m_expiration.isValid() && m_expiration <= now;
}

} // namespace kaduhoz
