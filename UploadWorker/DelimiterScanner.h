#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <memory>

namespace kaduhoz {

// Looks for one byte string in data that arrives block by block, so a file
// can be checked for the form's delimiter in the same pass that hashes it.
// An occurrence split across two (or more) blocks is found as well.
class DelimiterScanner
{
public:
    explicit DelimiterScanner(QByteArray delimiter);
    DelimiterScanner(const DelimiterScanner&) = delete;
    DelimiterScanner& operator=(const DelimiterScanner&) = delete;
    ~DelimiterScanner();

    // The next block of the data; once found, further blocks are ignored.
    void Feed(const char* data, std::size_t size);
    bool Found() const { return m_found; }

private:
    using Searcher = std::boyer_moore_horspool_searcher<const char*>;

    bool Contains(const char* data, std::size_t size) const;

    const QByteArray m_delimiter;
    std::unique_ptr<Searcher> m_searcher;  // owned; over m_delimiter's bytes
    QByteArray m_tail;  // the last delimiter length - 1 bytes seen
    bool m_found = false;
};

} // namespace kaduhoz
