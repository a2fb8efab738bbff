#pragma once

// Internal to the library: neither exported nor installed.

#include "OpenedFile.h"
#include "TrailingDigest.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <cpprest/astreambuf.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kaduhoz {

// A read-only stream over a form of three pieces: the text before the file,
// the file's bytes read from its open handle as they are asked for, and the text after
// it. Nothing of the file is held beyond what the HTTP library asks for at a
// time. The file's bytes are hashed as they pass (unless the storage's ETag
// is to prove them), so that the caller can tell whether what was sent is
// what it hashed before. Seekable, so that the HTTP
// library can rewind the body to send it again; a rewind starts the hash anew.
class FileFormBuffer : public concurrency::streams::details::streambuf_state_manager<uint8_t>
{
public:
    enum class Digest {
        Inline,    // on the thread that reads: for small files
        Trailing,  // on a thread of its own, the reader held back when it lags
        None,      // not taken: the storage's ETag must prove the bytes
    };

    FileFormBuffer(QByteArray head, std::shared_ptr<OpenedFile> file, QByteArray tail,
                   Digest digest = Digest::Inline);
    ~FileFormBuffer() override;

    // What passed, for the caller once the send is over.
    struct Sent
    {
        bool whole = false;      // every byte of the file was read, in order, and hashed
        bool read = false;       // every byte of the file was read, in order
        bool changed = false;    // the file ended early or could not be read
        bool unhashed = false;   // read, but no digest was taken
        QByteArray md5Hex;       // of the bytes read, when whole
    };
    // With the digest, waits until the bytes sent are hashed.
    Sent Result(bool withDigest = true) const;
    // File bytes handed to the digests of every send in this process so far:
    // lets a test see which sends were hashed.
    static std::uint64_t BytesDigested();

    // How long reads waited on the process's send rate: time the POST's
    // deadline does not count, since the cap, not the peer, took it.
    std::chrono::steady_clock::duration Throttled() const
    {
        return std::chrono::steady_clock::duration(m_throttled.load(std::memory_order_relaxed));
    }

    bool can_seek() const override;
    bool has_size() const override;
    utility::size64_t size() const override;  // the whole body, in bytes
    size_t buffer_size(std::ios_base::openmode) const override;
    void set_buffer_size(size_t, std::ios_base::openmode) override;
    size_t in_avail() const override;

    pos_type getpos(std::ios_base::openmode mode) const override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir way, std::ios_base::openmode mode) override;

    // Nothing is held in place: readers copy with getn.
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
    size_t Read(uint8_t* ptr, size_t count, bool advance);
    size_t ReadFile(uint8_t* ptr, std::uint64_t offset, size_t count);
    int_type ReadByte(bool advance);

    const QByteArray m_head;
    const QByteArray m_tail;
    const std::uint64_t m_fileSize;
    const std::uint64_t m_size;  // head + file + tail

    mutable std::mutex m_mutex;  // the HTTP library reads on its threads, the caller asks for Result
    const std::shared_ptr<OpenedFile> m_file;  // shared with the worker and any earlier send
    std::uint64_t m_position = 0;
    const Digest m_digest;
    QCryptographicHash m_hash;                  // the inline digest
    const std::unique_ptr<TrailingDigest> m_trailing;  // owned; else the digest is inline
    std::uint64_t m_hashed = 0;      // bytes of the file read in order from its start (and hashed, with a digest)
    bool m_changed = false;
    std::atomic<std::chrono::steady_clock::rep> m_throttled{0};
};

} // namespace kaduhoz
