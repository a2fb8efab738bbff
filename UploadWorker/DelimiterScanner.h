#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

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

    // The next block for each scanner. Those whose delimiters begin with the
    // same two bytes (a form's delimiters all begin with "--") look at the
    // block once between them, not once each.
    static void FeedAll(const std::vector<std::unique_ptr<DelimiterScanner>>& scanners, const char* data,
                        std::size_t size);

private:
    using Searcher = std::boyer_moore_horspool_searcher<const char*>;

    // Found, when the delimiter occurs in the data.
    void Mark(const char* data, std::size_t size);
    // Found, when an occurrence begins in the tail kept from earlier blocks.
    void MarkInSeam(const char* data, std::size_t size);
    void KeepTail(const char* data, std::size_t size);
    // Marks each of the count scanners whose delimiter occurs in the data;
    // their delimiters are two bytes or longer and begin with the same two.
    static void MarkOccurring(DelimiterScanner* const* group, std::size_t count, const char* data, std::size_t size);

    const QByteArray m_delimiter;
    std::unique_ptr<Searcher> m_searcher;  // owned; over m_delimiter's bytes
    QByteArray m_tail;  // the last delimiter length - 1 bytes seen
    bool m_found = false;
};

} // namespace kaduhoz
