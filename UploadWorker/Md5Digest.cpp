/*
 * Computes an MD5 digest over data added in pieces, through OpenSSL where its context can be set
 * up and through Qt otherwise. The constructor makes that choice once, and a null m_context is
 * what tells the other methods to use m_fallback.
 */
#include "Md5Digest.h"

#include <QCryptographicHash>

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

namespace kaduhoz {

Md5Digest::Md5Digest()
    : m_context(EVP_MD_CTX_new())
{
    if (m_context && EVP_DigestInit_ex(m_context, EVP_md5(), nullptr) == 1)
        return;
    // Freeing accepts null, so this covers both a failed allocation and a failed start of the
    // digest.
    EVP_MD_CTX_free(m_context);
    m_context = nullptr;
    m_fallback = std::make_unique<QCryptographicHash>(QCryptographicHash::Md5);
}

Md5Digest::~Md5Digest() { EVP_MD_CTX_free(m_context); }

void Md5Digest::AddData(const char* data, std::size_t size)
{
    if (m_context) {
        EVP_DigestUpdate(m_context, data, size);
        return;
    }
    while (size > 0) {  // Qt takes an int's worth at a time
        const auto piece = (std::min)(size, static_cast<std::size_t>(INT_MAX));
        m_fallback->addData(data, static_cast<int>(piece));
        data += piece;
        size -= piece;
    }
}

QByteArray Md5Digest::HexResult() const
{
    if (!m_context)
        return m_fallback->result().toHex();
    // Finished on a copy, so that the running digest can go on.
    EVP_MD_CTX* const copy = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool done = copy && EVP_MD_CTX_copy_ex(copy, m_context) == 1 && EVP_DigestFinal_ex(copy, digest, &length) == 1;
    EVP_MD_CTX_free(copy);
    // A failed copy or finish gives an empty array, never a partial digest.
    if (!done)
        return {};
    return QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex();
}

} // namespace kaduhoz
