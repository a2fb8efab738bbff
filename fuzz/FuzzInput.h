#pragma once

// Splits a fuzz input into small pieces: bytes, and chunks prefixed by their
// length. Reading past the end gives zeros and empty chunks, so every input
// means something.

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzzutil {

class FuzzInput
{
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    std::uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }

    std::uint16_t Word()
    {
        const std::uint16_t high = Byte();
        return static_cast<std::uint16_t>((high << 8) | Byte());
    }

    std::string Bytes(std::size_t count)
    {
        if (count > m_size - m_pos)
            count = m_size - m_pos;
        std::string out(reinterpret_cast<const char*>(m_data + m_pos), count);
        m_pos += count;
        return out;
    }

    std::string Chunk() { return Bytes(Byte()); }       // up to 255 bytes
    std::string LongChunk() { return Bytes(Word()); }   // up to 65535 bytes
    std::string Rest() { return Bytes(m_size - m_pos); }
    bool AtEnd() const { return m_pos >= m_size; }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

} // namespace fuzzutil
