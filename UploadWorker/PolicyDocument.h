#pragma once

// Internal to the library: neither exported nor installed.

#include <HostServices/QivUploadPolicy.h>

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace kaduhoz {

// What the storage will check of an upload, read from the policy's own
// "policy" form field (base64 JSON, as S3's browser uploads carry it): the
// size range and the expiry. Nothing of it is trusted for security: it only
// lets the worker tell beforehand what the storage would refuse.
class PolicyDocument
{
public:
    static PolicyDocument Of(const QivUploadPolicy::FormParameters& parameters);

    bool Decoded() const { return m_decoded; }

    // Empty when the size is inside the range or there is none; otherwise
    // why the storage would refuse it ("6.00 GiB is over the storage's
    // limit of 5.00 GiB").
    QString SizeRefusal(std::uint64_t size) const;

    // True when the policy names an expiry that is not after `now`.
    bool ExpiredAt(const QDateTime& now) const;

private:
    bool m_decoded = false;
    bool m_hasRange = false;
    std::uint64_t m_minimum = 0;
    std::uint64_t m_maximum = 0;
    QDateTime m_expiration;  // invalid: none given
};

} // namespace kaduhoz
