#pragma once

// Internal to the library: neither exported nor installed.

#include <QByteArray>

#include <cpprest/astreambuf.h>

#include <cstdint>
#include <vector>

namespace kaduhoz {

// A read-only stream over the form's pieces, one after the other, reading
// each where it lies: the file goes out from the array it was read into, with
// no whole copy of the form. It holds its own (shared) references to the
// pieces, so it stays valid however long the HTTP library keeps it. Seekable,
// so that the library can rewind the body to send it again.
class SegmentsBuffer : public concurrency::streams::details::streambuf_state_manager<uint8_t>
{
public:
    explicit SegmentsBuffer(std::vector<QByteArray> segments);
    ~SegmentsBuffer() override;

    bool can_seek() const override;
    bool has_size() const override;
    utility::size64_t size() const override;  // the whole body, in bytes
    size_t buffer_size(std::ios_base::openmode) const override;
    void set_buffer_size(size_t, std::ios_base::openmode) override;
    size_t in_avail() const override;

    pos_type getpos(std::ios_base::openmode mode) const override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode mode) override;

    // The rest of the current piece, in place.
    bool acquire(uint8_t*& ptr, size_t& count) override;
    void release(uint8_t* ptr, size_t count) override;

protected:
    pplx::task<int_type> _putc(uint8_t) override;
    pplx::task<size_t> _putn(const uint8_t*, size_t) override;
    uint8_t* _alloc(size_t) override;
    void _commit(size_t) override;
    pplx::task<bool> _sync() override;

    pplx::task<size_t> _getn(uint8_t* ptr, size_t count) override;
    size_t _scopy(uint8_t* ptr, size_t count) override;
    pplx::task<int_type> _bumpc() override;
    int_type _sbumpc() override;
    pplx::task<int_type> _getc() override;
    int_type _sgetc() override;
    pplx::task<int_type> _nextc() override;
    pplx::task<int_type> _ungetc() override;

private:
    // The piece that holds byte `position` (< m_size); empty pieces are passed over.
    size_t SegmentAt(size_t position) const;
    size_t Read(uint8_t* ptr, size_t count, bool advance);
    int_type ReadByte(bool advance);

    const std::vector<QByteArray> m_segments;
    std::vector<size_t> m_starts;  // offset of each piece in the body
    size_t m_size = 0;
    size_t m_position = 0;
};

} // namespace kaduhoz
