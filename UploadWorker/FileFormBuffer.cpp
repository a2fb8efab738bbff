#include "FileFormBuffer.h"

#include <Transport/SendRate.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

namespace kaduhoz {

namespace {
// How far a trailing digest may fall behind the send before the send waits
// for it: a few of the HTTP library's steps, enough to keep both busy.
constexpr std::size_t kDigestWindowBytes = 4 << 20;
std::atomic<std::uint64_t> g_bytesDigested{0};
}

using Base = concurrency::streams::details::streambuf_state_manager<uint8_t>;

FileFormBuffer::FileFormBuffer(QByteArray head, std::shared_ptr<OpenedFile> file, QByteArray tail, Digest digest)
    : Base(std::ios_base::in)
    , m_head(std::move(head))
    , m_tail(std::move(tail))
    , m_fileSize(file->Size())
    , m_size(static_cast<std::uint64_t>(m_head.size()) + m_fileSize + static_cast<std::uint64_t>(m_tail.size()))
    , m_file(std::move(file))
    , m_digest(digest)
    , m_hash(QCryptographicHash::Md5)
    , m_trailing(digest == Digest::Trailing
                     ? std::make_unique<TrailingDigest>(TrailingDigest::Lag::KeepUp, kDigestWindowBytes)
                     : nullptr)
{
}

FileFormBuffer::~FileFormBuffer() { _close_read(); }

FileFormBuffer::Sent FileFormBuffer::Result(bool withDigest) const
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    Sent sent;
    sent.changed = m_changed;
    sent.read = !m_changed && m_hashed == m_fileSize;
    if (!sent.read || !withDigest)
        return sent;
    if (m_digest == Digest::None) {
        sent.unhashed = true;
        return sent;
    }
    sent.md5Hex = m_trailing ? m_trailing->Finish() : m_hash.result().toHex();
    sent.unhashed = sent.md5Hex.isEmpty();
    sent.whole = !sent.unhashed;
    return sent;
}

std::uint64_t FileFormBuffer::BytesDigested() { return g_bytesDigested.load(std::memory_order_relaxed); }

bool FileFormBuffer::can_seek() const { return is_open(); }
bool FileFormBuffer::has_size() const { return is_open(); }
utility::size64_t FileFormBuffer::size() const { return m_size; }
size_t FileFormBuffer::buffer_size(std::ios_base::openmode) const { return 0; }
void FileFormBuffer::set_buffer_size(size_t, std::ios_base::openmode) {}

size_t FileFormBuffer::in_avail() const
{
    // Only the bytes in memory are there without waiting; the file is not.
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto head = static_cast<std::uint64_t>(m_head.size());
    if (m_position < head)
        return static_cast<size_t>(head - m_position);
    if (m_position >= head + m_fileSize)
        return static_cast<size_t>(m_size - m_position);
    return 0;
}

FileFormBuffer::pos_type FileFormBuffer::getpos(std::ios_base::openmode mode) const
{
    if (mode != std::ios_base::in || !can_read())
        return static_cast<pos_type>(traits::eof());
    const std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<pos_type>(m_position);
}

FileFormBuffer::pos_type FileFormBuffer::seekpos(pos_type position, std::ios_base::openmode mode)
{
    if (!(mode & std::ios_base::in) || !can_read() || position < pos_type(0)
        || static_cast<utility::size64_t>(position) > m_size)
        return static_cast<pos_type>(traits::eof());
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_position = static_cast<std::uint64_t>(position);
    // Back before the file: the body is sent again from its start, and the
    // hash must then be of that send alone.
    if (m_position <= static_cast<std::uint64_t>(m_head.size())) {
        m_hash.reset();
        if (m_trailing)
            m_trailing->Reset();
        m_hashed = 0;
    }
    return position;
}

FileFormBuffer::pos_type FileFormBuffer::seekoff(off_type offset, std::ios_base::seekdir way,
                                                 std::ios_base::openmode mode)
{
    std::uint64_t current = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        current = m_position;
    }
    switch (way) {
    case std::ios_base::beg: return seekpos(static_cast<pos_type>(offset), mode);
    case std::ios_base::cur: return seekpos(static_cast<pos_type>(static_cast<off_type>(current) + offset), mode);
    case std::ios_base::end: return seekpos(static_cast<pos_type>(static_cast<off_type>(m_size) + offset), mode);
    default: return static_cast<pos_type>(traits::eof());
    }
}

bool FileFormBuffer::acquire(uint8_t*& ptr, size_t& count)
{
    ptr = nullptr;
    count = 0;
    return false;
}

void FileFormBuffer::release(uint8_t*, size_t) {}

pplx::task<FileFormBuffer::int_type> FileFormBuffer::_putc(uint8_t)
{
    return pplx::task_from_result<int_type>(traits::eof());
}
pplx::task<size_t> FileFormBuffer::_putn(const uint8_t*, size_t) { return pplx::task_from_result<size_t>(0); }
uint8_t* FileFormBuffer::_alloc(size_t) { return nullptr; }
void FileFormBuffer::_commit(size_t) {}
pplx::task<bool> FileFormBuffer::_sync() { return pplx::task_from_result(true); }

pplx::task<size_t> FileFormBuffer::_getn(uint8_t* ptr, size_t count)
{
    SendRate& rate = SendRate::Shared();
    if (!rate.IsLimited())
        return pplx::task_from_result(Read(ptr, count, true));
    // Capped: the bytes are read when the process's send rate lets them go;
    // the buffer lives on with the grant should the request end before.
    auto self = std::static_pointer_cast<FileFormBuffer>(shared_from_this());
    const auto asked = std::chrono::steady_clock::now();
    return rate.Acquire(count).then([self, ptr, asked](size_t granted) {
        self->m_throttled.fetch_add((std::chrono::steady_clock::now() - asked).count(), std::memory_order_relaxed);
        return self->Read(ptr, granted, true);
    });
}
size_t FileFormBuffer::_scopy(uint8_t* ptr, size_t count) { return Read(ptr, count, false); }

pplx::task<FileFormBuffer::int_type> FileFormBuffer::_bumpc() { return pplx::task_from_result(ReadByte(true)); }
FileFormBuffer::int_type FileFormBuffer::_sbumpc() { return ReadByte(true); }
pplx::task<FileFormBuffer::int_type> FileFormBuffer::_getc() { return pplx::task_from_result(ReadByte(false)); }
FileFormBuffer::int_type FileFormBuffer::_sgetc() { return ReadByte(false); }

pplx::task<FileFormBuffer::int_type> FileFormBuffer::_nextc()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_position + 1 >= m_size) {
            m_position = m_size;
            return pplx::task_from_result<int_type>(traits::eof());
        }
        ++m_position;
    }
    return pplx::task_from_result(ReadByte(false));
}

pplx::task<FileFormBuffer::int_type> FileFormBuffer::_ungetc()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_position == 0)
            return pplx::task_from_result<int_type>(traits::eof());
        --m_position;
    }
    return pplx::task_from_result(ReadByte(false));
}

size_t FileFormBuffer::ReadFile(uint8_t* ptr, std::uint64_t offset, size_t count)
{
    if (m_changed)
        return 0;
    const qint64 n = m_file->ReadAt(offset, reinterpret_cast<char*>(ptr), static_cast<qint64>(count));
    const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    if (done < count) {
        // Fewer bytes than the size said: it shrank, or a read failed.
        m_changed = true;
    }
    // Only bytes that continue the hash are added: bytes read again after a
    // seek back were hashed already.
    if (offset <= m_hashed && offset + done > m_hashed) {
        const std::uint64_t skip = m_hashed - offset;
        const char* fresh = reinterpret_cast<const char*>(ptr) + skip;
        const auto freshBytes = static_cast<size_t>(done - skip);
        if (m_trailing)
            m_trailing->Add(fresh, freshBytes);
        else if (m_digest == Digest::Inline)
            m_hash.addData(fresh, static_cast<int>(freshBytes));
        if (m_digest != Digest::None)
            g_bytesDigested.fetch_add(freshBytes, std::memory_order_relaxed);
        m_hashed = offset + done;
    }
    return done;
}

size_t FileFormBuffer::Read(uint8_t* ptr, size_t count, bool advance)
{
    if (!can_read())
        return 0;
    const std::lock_guard<std::mutex> lock(m_mutex);
    const auto head = static_cast<std::uint64_t>(m_head.size());
    const std::uint64_t tailStart = head + m_fileSize;
    std::uint64_t position = m_position;
    size_t copied = 0;
    while (copied < count && position < m_size) {
        const size_t want = count - copied;
        size_t n = 0;
        if (position < head) {
            n = static_cast<size_t>((std::min)(static_cast<std::uint64_t>(want), head - position));
            std::memcpy(ptr + copied, m_head.constData() + position, n);
        } else if (position < tailStart) {
            const size_t inFile = static_cast<size_t>((std::min)(static_cast<std::uint64_t>(want), tailStart - position));
            n = ReadFile(ptr + copied, position - head, inFile);
            if (n < inFile) {
                copied += n;
                position += n;
                break;  // the file ended early: the body ends here
            }
        } else {
            n = static_cast<size_t>((std::min)(static_cast<std::uint64_t>(want), m_size - position));
            std::memcpy(ptr + copied, m_tail.constData() + (position - tailStart), n);
        }
        copied += n;
        position += n;
    }
    if (advance)
        m_position = position;
    return copied;
}

FileFormBuffer::int_type FileFormBuffer::ReadByte(bool advance)
{
    uint8_t value = 0;
    return Read(&value, 1, advance) == 1 ? static_cast<int_type>(value) : traits::eof();
}

} // namespace kaduhoz
