#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <cstddef>
#include <memory>

class QCryptographicHash;
struct evp_md_ctx_st;

namespace kaduhoz {

// MD5 of bytes that come in pieces. OpenSSL's digest runs about a tenth
// faster than Qt's, and the hash pass of a large file is mostly MD5; Qt's
// serves where OpenSSL gives no MD5 (a set-up that allows FIPS digests only).
class Md5Digest
{
public:
    Md5Digest();
    ~Md5Digest();
    Md5Digest(const Md5Digest&) = delete;
    Md5Digest& operator=(const Md5Digest&) = delete;

    void AddData(const char* data, std::size_t size);
    // The digest of the bytes so far in lower-case hex; more may follow.
    QByteArray HexResult() const;

private:
    evp_md_ctx_st* m_context = nullptr;             // owned; null when OpenSSL gave no MD5
    std::unique_ptr<QCryptographicHash> m_fallback;  // owned; only then
};

} // namespace kaduhoz
