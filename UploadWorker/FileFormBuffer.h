#pragma once

// Internal to the library: neither exported nor installed.

#include "Md5Digest.h"
#include "OpenedFile.h"

#include <QByteArray>

#include <Transport/HttpExchange.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kaduhoz {

// The body of a storage POST, in three pieces: the text before the file, the
// file's bytes read from its open handle as they are asked for, and the text
// after it. Nothing of the file is held beyond what the sender asks for at a
// time. The file's bytes are hashed as they pass (unless the storage's ETag
// is to prove them), so that the caller can tell whether what was sent is
// what it hashed before. Each send takes a buffer of its own: read once, in
// order. The file's bytes draw on the process's send rate as they are read.
class FileFormBuffer : public HttpExchange::BodySource
{
public:
    enum class Digest {
        Inline,  // on the thread that reads, as the bytes are read
        None,    // not taken: the storage's ETag must prove the bytes
    };

    FileFormBuffer(QByteArray head, std::shared_ptr<OpenedFile> file, QByteArray tail,
                   Digest digest = Digest::Inline);
    ~FileFormBuffer() override;
    FileFormBuffer(const FileFormBuffer&) = delete;
    FileFormBuffer& operator=(const FileFormBuffer&) = delete;

    // What passed, for the caller once the send is over.
    struct Sent
    {
        bool whole = false;      // every byte of the file was read, in order, and hashed
        bool read = false;       // every byte of the file was read, in order
        bool changed = false;    // the file ended early or could not be read
        bool unhashed = false;   // read, but no digest was taken
        QByteArray md5Hex;       // of the bytes read, when whole
    };
    // `withDigest`: with the digest of the bytes read, where one was taken.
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

    std::uint64_t Size() const override { return m_size; }  // the whole body, in bytes
    std::int64_t Next(char* into, std::size_t count, HttpExchange::Clock::time_point until) override;
    HttpExchange::Clock::duration Held() const override { return Throttled(); }

private:
    struct Grant;
    size_t Read(char* ptr, size_t count);
    size_t ReadFile(char* ptr, std::uint64_t offset, size_t count);

    const QByteArray m_head;
    const QByteArray m_tail;
    const std::uint64_t m_fileSize;
    const std::uint64_t m_size;  // head + file + tail

    mutable std::mutex m_mutex;  // guards the reads' state
    const std::shared_ptr<OpenedFile> m_file;  // shared with the worker and any earlier send
    std::uint64_t m_position = 0;
    const Digest m_digest;
    Md5Digest m_hash;
    std::uint64_t m_hashed = 0;      // bytes of the file read in order from its start (and hashed, with a digest)
    bool m_changed = false;
    std::atomic<std::chrono::steady_clock::rep> m_throttled{0};
    std::shared_ptr<Grant> m_grant;  // a grant of the send rate asked for and not yet used up
};

} // namespace kaduhoz
