/*
 * Presents a list of byte arrays to the HTTP library as one continuous body. m_starts turns an
 * offset in the body into a piece, and m_position is the one read position that all calls share.
 * Copying and single-byte reads end in Read, while acquire and release lend out a piece's own
 * memory without a copy. The stream is opened for input only, so the write calls are stubs that
 * accept nothing.
 */
#include "SegmentsBuffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kaduhoz {

using Base = concurrency::streams::details::streambuf_state_manager<uint8_t>;

SegmentsBuffer::SegmentsBuffer(std::vector<QByteArray> segments)
    : Base(std::ios_base::in)
    , m_segments(std::move(segments))
{
    // Pieces of 10, 0 and 5 bytes give the starts 0, 10, 10 and a size of 15. An empty piece
    // shares its start with the one after it.
    m_starts.reserve(m_segments.size());
    for (const QByteArray& segment : m_segments) {
        m_starts.push_back(m_size);
        m_size += static_cast<size_t>(segment.size());
    }
}

// Closes the read side while the pieces and the position still exist; members go only after this
// body.
SegmentsBuffer::~SegmentsBuffer() { _close_read(); }

bool SegmentsBuffer::can_seek() const { return is_open(); }
bool SegmentsBuffer::has_size() const { return is_open(); }
utility::size64_t SegmentsBuffer::size() const { return m_size; }
size_t SegmentsBuffer::buffer_size(std::ios_base::openmode) const { return 0; }
void SegmentsBuffer::set_buffer_size(size_t, std::ios_base::openmode) {}
// All bytes are in memory already, so the whole rest can be read without waiting.
size_t SegmentsBuffer::in_avail() const { return m_size - m_position; }

SegmentsBuffer::pos_type SegmentsBuffer::getpos(std::ios_base::openmode mode) const
{
    if (mode != std::ios_base::in || !can_read())
        return static_cast<pos_type>(traits::eof());
    return static_cast<pos_type>(m_position);
}

SegmentsBuffer::pos_type SegmentsBuffer::seekpos(pos_type position, std::ios_base::openmode mode)
{
    // A position equal to m_size is allowed: it is the end, where the next read gives eof. A
    // refused seek leaves m_position as it was.
    if (!(mode & std::ios_base::in) || !can_read() || position < pos_type(0)
        || static_cast<utility::size64_t>(position) > m_size)
        return static_cast<pos_type>(traits::eof());
    m_position = static_cast<size_t>(position);
    return position;
}

SegmentsBuffer::pos_type SegmentsBuffer::seekoff(off_type offset, std::ios_base::seekdir way,
                                                 std::ios_base::openmode mode)
{
    switch (way) {
    case std::ios_base::beg: return seekpos(static_cast<pos_type>(offset), mode);
    // The unsigned position is made signed first so that a negative offset can step back. With 15
    // bytes, an offset of -5 from the end goes to 10; a result below 0 is refused by seekpos.
    case std::ios_base::cur: return seekpos(static_cast<pos_type>(static_cast<off_type>(m_position) + offset), mode);
    case std::ios_base::end: return seekpos(static_cast<pos_type>(static_cast<off_type>(m_size) + offset), mode);
    default: return static_cast<pos_type>(traits::eof());
    }
}

bool SegmentsBuffer::acquire(uint8_t*& ptr, size_t& count)
{
    ptr = nullptr;
    count = 0;
    if (!can_read())
        return false;
    // At the end the answer is still true, with a null pointer and a count of 0; false means that
    // the stream cannot be read. With pieces of 10, 0 and 5 bytes, position 4 lends 6 bytes, and
    // position 10 then lends the last 5.
    if (m_position < m_size) {
        const size_t index = SegmentAt(m_position);
        const size_t offset = m_position - m_starts[index];
        // The library only reads through the pointer.
        ptr = reinterpret_cast<uint8_t*>(const_cast<char*>(m_segments[index].constData())) + offset;
        count = static_cast<size_t>(m_segments[index].size()) - offset;
    }
    return true;
}

void SegmentsBuffer::release(uint8_t* ptr, size_t count)
{
    // acquire does not move the position; only the count given back here does, so a caller may use
    // less than it was lent. The null pointer handed out at the end moves nothing.
    if (ptr != nullptr)
        m_position = (std::min)(m_position + count, m_size);
}

pplx::task<SegmentsBuffer::int_type> SegmentsBuffer::_putc(uint8_t)
{
    return pplx::task_from_result<int_type>(traits::eof());
}
pplx::task<size_t> SegmentsBuffer::_putn(const uint8_t*, size_t) { return pplx::task_from_result<size_t>(0); }
uint8_t* SegmentsBuffer::_alloc(size_t) { return nullptr; }
void SegmentsBuffer::_commit(size_t) {}
pplx::task<bool> SegmentsBuffer::_sync() { return pplx::task_from_result(true); }

pplx::task<size_t> SegmentsBuffer::_getn(uint8_t* ptr, size_t count)
{
    // The copy is done before the task is returned, so the task is already complete.
    return pplx::task_from_result(Read(ptr, count, true));
}
// A peek: the same bytes come again with the next read.
size_t SegmentsBuffer::_scopy(uint8_t* ptr, size_t count) { return Read(ptr, count, false); }

pplx::task<SegmentsBuffer::int_type> SegmentsBuffer::_bumpc() { return pplx::task_from_result(ReadByte(true)); }
SegmentsBuffer::int_type SegmentsBuffer::_sbumpc() { return ReadByte(true); }
pplx::task<SegmentsBuffer::int_type> SegmentsBuffer::_getc() { return pplx::task_from_result(ReadByte(false)); }
SegmentsBuffer::int_type SegmentsBuffer::_sgetc() { return ReadByte(false); }

pplx::task<SegmentsBuffer::int_type> SegmentsBuffer::_nextc()
{
    // Steps forward first, then peeks. On the last byte there is no next one: with 15 bytes,
    // position 14 becomes 15 and the answer is eof.
    if (m_position + 1 >= m_size) {
        m_position = m_size;
        return pplx::task_from_result<int_type>(traits::eof());
    }
    ++m_position;
    return pplx::task_from_result(ReadByte(false));
}

pplx::task<SegmentsBuffer::int_type> SegmentsBuffer::_ungetc()
{
    if (m_position == 0)
        return pplx::task_from_result<int_type>(traits::eof());
    // The byte stepped back to is only peeked at, so the next read returns it again.
    --m_position;
    return pplx::task_from_result(ReadByte(false));
}

size_t SegmentsBuffer::SegmentAt(size_t position) const
{
    // The piece wanted is the one before the first start beyond the position. With starts 0, 10,
    // 10, position 9 gives index 0 and position 10 gives index 2, past the empty piece.
    return static_cast<size_t>(std::upper_bound(m_starts.begin(), m_starts.end(), position) - m_starts.begin()) - 1;
}

size_t SegmentsBuffer::Read(uint8_t* ptr, size_t count, bool advance)
{
    if (!can_read())
        return 0;
    size_t position = m_position;
    size_t copied = 0;
    while (copied < count && position < m_size) {
        const size_t index = SegmentAt(position);
        const size_t offset = position - m_starts[index];
        // At least 1 here, as SegmentAt finds a piece with bytes left, so the loop moves on each
        // time. Reading 8 bytes from position 6 of pieces 10, 0 and 5 takes 4 from the first and 4
        // from the third.
        const size_t n = (std::min)(count - copied, static_cast<size_t>(m_segments[index].size()) - offset);
        std::memcpy(ptr + copied, m_segments[index].constData() + offset, n);
        copied += n;
        position += n;
    }
    // Without advance the local position is dropped, which is what makes _scopy, _getc and _sgetc
    // peeks.
    if (advance)
        m_position = position;
    return copied;
}

SegmentsBuffer::int_type SegmentsBuffer::ReadByte(bool advance)
{
    uint8_t value = 0;
    // The byte is widened from unsigned, so 0xFF comes out as 255 and is not mistaken for eof.
    return Read(&value, 1, advance) == 1 ? static_cast<int_type>(value) : traits::eof();
}

} // namespace kaduhoz
