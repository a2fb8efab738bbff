// How the worker moves a file's bytes: streamed from the file and checked
// on the way, with opt-in progress and retries, over reused connections, and
// never waiting without end. The storage host (and at times the store) is a
// scripted loopback server, so that each answer and its timing is the test's.
#include "WorkerTestSupport.h"

#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>
#include <MultiPartForm/MultiPartFormBuilder.h>
#include <UploadAgent/UploadSettings.h>
#include <UploadWorker/DelimiterScanner.h>
#include <UploadWorker/FileFormBuffer.h>
#include <UploadWorker/Md5Digest.h>
#include <UploadWorker/OpenedFile.h>
#include <UploadWorker/ReadAhead.h>
#include <support/LogCapture.h>
#include <support/ScriptedHttpServer.h>
#include <support/TempFiles.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QUrl>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

using namespace kaduhoz;
using namespace kaduhoz::test;
using Exchange = ScriptedHttpServer::Exchange;

namespace {

// Test sizes and delimiter positions are set relative to this value, so if the worker's block size
// changes and this doesn't, the tests still pass but no longer touch the edges they are meant for.
constexpr int kHashBlock = 1 << 20;  // the worker's hash pass reads this much at a time
// Thirteen characters, so with the leading "--" the delimiter in the body is 15 bytes long. The
// offsets of 15, 7 and 1 before a block edge in the tests below rest on that length.
const std::string kFixedBoundary = "9431149156168";

// Keeps the order of logging, so a test can count the entries of one level and also check them by
// index, such as the first and the second retry warning.
std::vector<LogEntry> At(const std::vector<LogEntry>& entries, IHozLogger::Level level)
{
    std::vector<LogEntry> found;
    for (const LogEntry& entry : entries) {
        if (entry.level == level)
            found.push_back(entry);
    }
    return found;
}

// --- the delimiter found across block edges --------------------------------

TEST(DelimiterScannerTest, FindsWhatContainsFindsHoweverTheDataIsCut)
{
    // The delimiter is 15 bytes long. Block sizes 14, 15 and 16 below are one less, the same and
    // one more, and a block size of 1 spreads a single hit over 15 calls.
    const QByteArray delimiter = "--9431149156168";
    struct Case { const char* what; QByteArray data; };
    QByteArray prefixes;  // many near misses, one hit at the very end
    // Each piece is the delimiter without its last byte, 14 bytes. The 50 pieces make 700 bytes in
    // which a match fails at the last possible moment each time, because a "-" follows where the
    // "8" should be.
    for (int i = 0; i < 50; ++i)
        prefixes += "--943114915616";
    // The cases vary where the hit lies and how much of the data looks like a start. In the 20000
    // dashes nearly every position begins with the right two bytes, so a scanner that skips too
    // far after a mismatch would miss the real hit behind them.
    const std::vector<Case> cases = {
        {"absent", RandomBytes(5000, 1)},
        {"at the start", delimiter + RandomBytes(100, 2)},
        {"at the end", RandomBytes(100, 3) + delimiter},
        {"in the middle", RandomBytes(700, 4) + delimiter + RandomBytes(700, 5)},
        {"all but its last byte at the end", RandomBytes(300, 6) + delimiter.left(delimiter.size() - 1)},
        {"near misses, then a hit", prefixes + delimiter},
        {"near misses only", prefixes},
        {"its first two bytes throughout, then a hit", QByteArray(20000, '-') + delimiter + RandomBytes(50, 7)},
        {"the delimiter alone", delimiter},
        {"nothing", QByteArray()},
    };
    for (const Case& c : cases) {
        // QByteArray::contains on the uncut data is the reference. The scanner has to give the
        // same answer whatever the cuts, so no expected value is written by hand in the cases.
        const bool expected = c.data.contains(delimiter);
        // Every cut point for one edge, and blocks of assorted sizes for many.
        for (int cut = 0; cut <= c.data.size() && cut < 800; ++cut) {
            // A scanner carries a partial match from one Feed to the next, so each cut needs a new
            // one. A reused scanner would also still report the hit of the round before.
            DelimiterScanner scanner(delimiter);
            // With a cut of 0 this call gets no bytes, and with a cut at the data's size the next
            // one gets none. Feeding nothing must neither lose a partial match nor make one up;
            // the empty case feeds nothing twice.
            scanner.Feed(c.data.constData(), static_cast<size_t>(cut));
            scanner.Feed(c.data.constData() + cut, static_cast<size_t>(c.data.size() - cut));
            // Stops at the first wrong cut, since one fault would otherwise be reported for up to
            // 800 cuts in a row.
            ASSERT_EQ(scanner.Found(), expected) << c.what << ", cut at " << cut;
        }
        // Small blocks make a hit span more than two calls: with blocks of 7, the 15 bytes touch
        // at least three. This loop also brings edges into the delimiter behind the 20000 dashes,
        // where the single cuts above, all below 800, don't reach.
        for (int block : {1, 2, 3, 7, 14, 15, 16, 64}) {
            DelimiterScanner scanner(delimiter);
            // The last block is cut down to what is left, so the scanner is never given bytes past
            // the end of the data.
            for (int at = 0; at < c.data.size(); at += block)
                scanner.Feed(c.data.constData() + at, static_cast<size_t>(std::min(block, c.data.size() - at)));
            EXPECT_EQ(scanner.Found(), expected) << c.what << ", blocks of " << block;
        }
    }
}

TEST(DelimiterScannerTest, SeveralScannersFedTogetherFindWhatEachFindsAlone)
{
    struct Set { const char* what; std::vector<QByteArray> delimiters; };
    // The sets differ in how much their delimiters share at the start. In the second, "--" is
    // itself the beginning of the other two, so finding it must not end the search for the longer
    // ones; in the third, one delimiter begins with quite different bytes.
    const std::vector<Set> sets = {
        {"two with the same first bytes", {"--9431149156168", "--spare-77x"}},
        {"three, one of them those two bytes alone", {"--9431149156168", "--", "--a1"}},
        {"the same first bytes and another", {"--9431149156168", "xy-other", "--spare-77x"}},
    };
    QByteArray misses;  // near misses of each, no hit
    // Every piece breaks off each long delimiter just before it is complete, and the pieces join
    // without completing one: "xy-othe" is followed by "-", not "r".
    for (int i = 0; i < 40; ++i)
        misses += "--943114915616-spare-77-a-xy-othe";
    // Some entries hold one delimiter, some two, some only lookalikes. The last one has the later
    // bytes of each delimiter in place but an "X" where the second dash belongs, so a search that
    // checks only the rest of a delimiter would report a false hit.
    const std::vector<std::pair<const char*, QByteArray>> data = {
        {"random", RandomBytes(3000, 11)},
        {"the first at the start", "--9431149156168" + RandomBytes(200, 12)},
        {"the second at the end", RandomBytes(300, 13) + "--spare-77x"},
        {"both", RandomBytes(100, 14) + "--spare-77x" + RandomBytes(100, 15) + "--9431149156168"},
        {"near misses", misses},
        {"near misses, then the other", misses + "xy-other"},
        {"dashes throughout, then the second", QByteArray(20000, '-') + "--spare-77x" + RandomBytes(30, 16)},
        {"a dash at the very end", RandomBytes(100, 17) + "-"},
        {"all but the second byte, beside the two", RandomBytes(50, 18) + QByteArray("-- -X9431149156168-Xspare-77x-Xa1 ").repeated(5)},
    };
    for (const Set& set : sets) {
        for (const auto& [what, bytes] : data) {
            SCOPED_TRACE(std::string(set.what) + ", " + what);
            // Worked out for each set and each delimiter, because the same data can be a hit for
            // one and a miss for another: the near misses hold no complete long delimiter, but
            // they do hold the bare "--" of the second set.
            std::vector<bool> expected;
            for (const QByteArray& delimiter : set.delimiters)
                expected.push_back(bytes.contains(delimiter));
            // Builds a new group for every cut and block size, as the scanners keep their state
            // between calls. They are made in the order of the set's delimiters, which the
            // comparison of results relies on.
            const auto scanners = [&] {
                std::vector<std::unique_ptr<DelimiterScanner>> made;
                for (const QByteArray& delimiter : set.delimiters)
                    made.push_back(std::make_unique<DelimiterScanner>(delimiter));
                return made;
            };
            // Collects the answers in the scanners' order, so that one comparison with the
            // expected list shows both a missed delimiter and a hit credited to the wrong one.
            const auto found = [](const std::vector<std::unique_ptr<DelimiterScanner>>& made) {
                std::vector<bool> each;
                for (const auto& scanner : made)
                    each.push_back(scanner->Found());
                return each;
            };
            // The two calls must behave like one call on the joined bytes, for every scanner in
            // the group. Cuts of 0 and of the full size hand the group an empty block.
            for (int cut = 0; cut <= bytes.size() && cut < 400; ++cut) {
                const auto made = scanners();
                DelimiterScanner::FeedAll(made, bytes.constData(), static_cast<size_t>(cut));
                DelimiterScanner::FeedAll(made, bytes.constData() + cut, static_cast<size_t>(bytes.size() - cut));
                ASSERT_EQ(found(made), expected) << "cut at " << cut;
            }
            // The largest size, 4096, exceeds all the data except the run of dashes, so it also
            // covers the search in a single call, where no match crosses an edge.
            for (int block : {1, 2, 3, 7, 16, 64, 100, 4096}) {
                const auto made = scanners();
                for (int at = 0; at < bytes.size(); at += block)
                    DelimiterScanner::FeedAll(made, bytes.constData() + at, static_cast<size_t>(std::min(block, bytes.size() - at)));
                EXPECT_EQ(found(made), expected) << "blocks of " << block;
            }
        }
    }
}

// --- the digest ---------------------------------------------------------------

TEST(Md5DigestTest, KnownDigestsWholeOrInPiecesAndAResultMidwayLeavesTheDigestGoingOn)
{
    struct Case { const char* data; const char* md5; };
    const std::vector<Case> known = {  // the digest's published test values
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : known) {
        SCOPED_TRACE(c.data);
        // The length comes from strlen, which is right here because no test value contains a zero
        // byte. For the empty text it is 0, and AddData is still called once with that length.
        const std::size_t size = std::strlen(c.data);
        Md5Digest whole;
        whole.AddData(c.data, size);
        EXPECT_EQ(whole.HexResult(), QByteArray(c.md5));
        // Must agree with the digest taken in one call. For the empty text the loop doesn't run at
        // all, so this also checks the result of a digest that was never fed.
        Md5Digest bytewise;
        for (std::size_t i = 0; i < size; ++i)
            bytewise.AddData(c.data + i, 1);
        EXPECT_EQ(bytewise.HexResult(), QByteArray(c.md5));
    }
    // Larger than a block, in uneven pieces, asked for its result on the way.
    const QByteArray data = RandomBytes(3 * kHashBlock + 12345, 7);
    // One digest is used throughout. After each piece it has to equal the digest of everything fed
    // so far, which fails if asking for a result closes or resets the running state.
    Md5Digest digest;
    int at = 0;
    // MD5 works on blocks of 64 bytes, and the running totals fall around them: 1, then 64
    // (exactly one block), then 129 (two blocks and a byte), then 1048704 and 2097282. The final
    // piece of 0 must leave both total and digest as they are.
    for (const int piece : {1, 63, 65, kHashBlock - 1, kHashBlock + 2, 0}) {
        digest.AddData(data.constData() + at, static_cast<std::size_t>(piece));
        at += piece;
        // Compared with Qt's MD5 of the same leading bytes, so the check doesn't depend on any
        // value written here.
        EXPECT_EQ(digest.HexResult(), QCryptographicHash::hash(data.left(at), QCryptographicHash::Md5).toHex());
    }
    // The remaining 1060791 of the 3158073 bytes go in at once, after six results have already
    // been taken from the same digest.
    digest.AddData(data.constData() + at, static_cast<std::size_t>(data.size() - at));
    EXPECT_EQ(digest.HexResult(), QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex());
}

// --- reading ahead and hashing behind ---------------------------------------

TEST(ReadAheadTest, BlocksAreTheFileInOrderWithTheDelimitersFoundAcrossTheirEdges)
{
    const QByteArray delimiter = "--9431149156168";
    const int block = 1000;
    // The limit is the most that may be read. Where it is the size plus one, the whole file comes
    // through; a smaller limit ends the reading early, and the delimiters are then looked for only
    // in the bytes before it.
    struct Case { const char* what; int size; int delimiterAt; std::uint64_t limit; };  // delimiterAt < 0: none
    // With blocks of 1000, a delimiter at 4994 has 6 bytes in one block and 9 in the next, and one
    // at 8988 has 12 bytes before the edge and 3 in the short last block. With a limit of 3001,
    // the delimiter at 8000 is out of reach and must be reported absent.
    const std::vector<Case> cases = {
        {"one block, read on the caller's thread", 700, 100, 701},
        {"many blocks, no delimiter", 20 * block + 17, -1, 20 * block + 18},
        {"delimiter split over an edge", 9 * block, 5 * block - 6, 9 * block + 1},
        {"delimiter in the last byte's block", 9 * block + 3, 9 * block + 3 - 15, 9 * block + 4},
        {"limit before the end, delimiter past it", 9 * block, 8 * block, 3 * block + 1},
        {"empty", 0, -1, 1},
    };
    TempFiles files;
    unsigned seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QByteArray content = RandomBytes(c.size, ++seed);
        // Replaces as many bytes as it puts in, so the file keeps the size that the case states
        // and that its limit was worked out from.
        if (c.delimiterAt >= 0)
            content.replace(c.delimiterAt, delimiter.size(), delimiter);
        OpenedFile::Outcome outcome;
        const auto file = OpenedFile::Open(QString::fromStdWString(files.Write("ahead.bin", content)), outcome);
        ASSERT_TRUE(file);
        QByteArray read;
        std::vector<bool> found;
        {
            // The block size is capped by the limit: the file of 700 bytes with limit 701 gets one
            // block of 701, and the empty file a block of 1. The inner scope ends the reader
            // before the file it reads from goes away.
            ReadAhead blocks(*file, c.limit, static_cast<size_t>(std::min<std::uint64_t>(block, c.limit)),
                             {delimiter, "--absent-delimiter"});
            const char* data = nullptr;
            qint64 n = 0;
            // A positive count comes with a pointer to that many bytes, which are copied out
            // before the next call. The loop also stops on a negative count, so the check after it
            // is needed to tell a proper end from that.
            while ((n = blocks.Next(data)) > 0)
                read.append(data, static_cast<int>(n));
            EXPECT_EQ(n, 0);
            EXPECT_EQ(blocks.Next(data), 0);  // the end stays the end
            // Asked for only after the last block, since a delimiter may end in the very last
            // bytes. The answers are copied out because the reader ends with this scope.
            found = blocks.Found();
        }
        // Only the part up to the limit counts, for the bytes read as well as for the delimiter
        // search: with a limit of 3001, these are the first 3001 bytes of 9000.
        const QByteArray expected = content.left(static_cast<int>(c.limit));
        EXPECT_TRUE(read == expected) << read.size() << " bytes read";
        // One answer for each delimiter passed to the reader, in the same order; the second
        // delimiter is in no file and guards against a reader that reports everything as found.
        ASSERT_EQ(found.size(), 2u);
        EXPECT_EQ(found[0], expected.contains(delimiter));
        EXPECT_FALSE(found[1]);
    }
}

// --- sizes at the hash pass's block edges, against the emulator ------------

class BlockEdgeTest : public EmulatorTest
{
};

TEST_F(BlockEdgeTest, FilesAtTheBlockEdgesArriveWholeUnderTheRightBoundary)
{
    struct Case { const char* what; int size; int delimiterAt; };  // delimiterAt < 0: none
    // The delimiter is 15 bytes, so a start at the block size minus 15 ends it on the block's last
    // byte. Minus 1 puts a single byte before the edge and 14 after it, minus 7 splits it 7 and 8,
    // and the last case lies wholly in the second block.
    const std::vector<Case> cases = {
        {"empty", 0, -1},
        {"one block", kHashBlock, -1},
        {"one block and one byte", kHashBlock + 1, -1},
        {"delimiter ending at the block's edge", kHashBlock + 100, kHashBlock - 15},
        {"delimiter split one byte in", kHashBlock + 100, kHashBlock - 1},
        {"delimiter split in its middle", kHashBlock + 100, kHashBlock - 7},
        {"delimiter starting at the next block", kHashBlock + 100, kHashBlock},
    };
    unsigned seed = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The emulator serves all the cases, so earlier requests have to go or the count of one
        // storage POST below would include them.
        m_server->ClearRequests();
        TempFiles files;
        QByteArray content = RandomBytes(c.size, ++seed);
        // The content now holds the very bytes that would end a form part under the usual
        // boundary. Sent under that boundary, the file would be cut off at this point by the
        // receiver.
        if (c.delimiterAt >= 0)
            content.replace(c.delimiterAt, 15, QByteArray::fromStdString("--" + kFixedBoundary));
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", files.Write("edge.kdz", content));
        UploadWorker worker;

        worker.DoWork(task);

        // A finished DoWork leaves a stored file in Uploading, not in a state of its own, so this
        // is the success check; the failure reason is printed if it is anything else.
        ASSERT_EQ(task->State(), UploadTask::Uploading) << QString::fromStdWString(task->FailureReason()).toStdString();
        // Lookup and policy requests reach the same emulator, so only those to the storage path
        // are counted.
        const auto posts = RequestsTo(*m_server, QUrl(m_server->StorageUrl()).path().toStdString());
        ASSERT_EQ(posts.size(), 1u);
        // Holds both ways: a file without the delimiter must go under the fixed boundary, and a
        // file with it must not. A missed delimiter at a block edge shows here first.
        EXPECT_EQ(BoundaryOf(posts[0].Header("Content-Type")) == kFixedBoundary, c.delimiterAt < 0);
        EXPECT_TRUE(m_server->ObjectBytes(BodyOf(*task).value("objectKey").toString()) == content);
        EXPECT_EQ(BodyOf(*task).value("md5").toString(), Md5Hex(content));
        // Counts the file's own bytes and not the form around them, so it is 0 for the empty file
        // although its POST has a body.
        EXPECT_EQ(task->BytesSent(), static_cast<std::uint64_t>(c.size));
        EXPECT_EQ(task->BytesHashed(), static_cast<std::uint64_t>(c.size));
        EXPECT_EQ(task->Attempts(), 1);
        EXPECT_EQ(task->FailureReason(), L"");
    }
}

// --- a store and a storage host on one scripted server ---------------------

// Answers the store's two routes like the emulator and hands every storage
// POST to the test's script, counting them.
class ScriptedStorage
{
public:
    using PostScript = std::function<void(Exchange&, int post)>;

    // The server is built with a handler that calls back into this object, and the store's address
    // can be set only when the server has a URL, hence in the body. From then on both the store's
    // and the storage's requests of an upload arrive here.
    explicit ScriptedStorage(PostScript post)
        : m_post(std::move(post))
        , m_server([this](Exchange& exchange) { Serve(exchange); })
    {
        EnvService::SetStoreServiceEndPoint(QString::fromStdString(m_server.Url() + "/store").toStdWString());
    }

    ScriptedHttpServer& Server() { return m_server; }
    // Read by the test while the server's threads may still count, so the counter is atomic.
    int Posts() const { return m_posts.load(); }

    // Lets the store's routes fail first: each entry answers one request.
    void FailLookups(std::vector<int> statuses) { std::lock_guard<std::mutex> lock(m_mutex); m_lookupFailures = std::move(statuses); }
    // Kept apart from the lookup's list, so a test can fail one step and let the other pass. When
    // the list is used up, the route answers normally again.
    void FailPolicies(std::vector<int> statuses) { std::lock_guard<std::mutex> lock(m_mutex); m_policyFailures = std::move(statuses); }

private:
    // Takes the next failure off the front, so the statuses are served in the order given. The
    // caller must hold the mutex; when the list is empty, the status is left as it was.
    static bool TakeFailure(std::vector<int>& failures, int& status)
    {
        if (failures.empty())
            return false;
        status = failures.front();
        failures.erase(failures.begin());
        return true;
    }

    void Serve(Exchange& exchange)
    {
        const std::string& target = exchange.request().target;
        int status = 0;
        // Compares only the start of the target, so whatever follows the route, such as a query,
        // doesn't matter.
        if (target.rfind("/store/objects", 0) == 0) {
            bool fail;
            {
                // The lock covers only the list. It is released before the reply, so a client that
                // reads slowly can't hold up the other route or the test.
                std::lock_guard<std::mutex> lock(m_mutex);
                fail = TakeFailure(m_lookupFailures, status);
            }
            if (fail)
                exchange.Reply(status, "busy");
            else
                exchange.Reply(200, R"({"md5": "", "objectKey": ""})", {{"Content-Type", "application/json"}});
        } else if (target.rfind("/store/policy", 0) == 0) {
            bool fail;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                fail = TakeFailure(m_policyFailures, status);
            }
            if (fail) {
                exchange.Reply(status, "busy");
                return;
            }
            // The host named here is this same server under another path. That is how the worker's
            // next request, the POST of the file, ends up with the test's script.
            const QJsonObject policy{
                {"host", QString::fromStdString(m_server.Url() + "/bucket")},
                {"objectKey", "k/1.kdz"},
                {"formParameters", QJsonArray{QJsonObject{{"name", "key"}, {"value", "k/1.kdz"}},
                                              QJsonObject{{"name", "policy"}, {"value", "P"}}}}};
            exchange.Reply(200, QJsonDocument(policy).toJson(QJsonDocument::Compact).toStdString(),
                           {{"Content-Type", "application/json"}});
        } else if (exchange.request().method == "POST") {
            // Incremented before the call, so the script sees 1 for the first POST. Scripts that
            // answer the first POST differently from the later ones depend on this.
            m_post(exchange, ++m_posts);
        } else {
            // A request that is neither a store route nor a POST gets an error, so an unexpected
            // one doesn't pass for success.
            exchange.Reply(404);
        }
    }

    PostScript m_post;
    std::atomic<int> m_posts{0};
    // Guards the two failure lists, which the test's thread fills and the server's threads empty.
    std::mutex m_mutex;
    std::vector<int> m_lookupFailures;
    std::vector<int> m_policyFailures;
    ScriptedHttpServer m_server;  // last: its threads use the members above
};

// The file part of a received form, parsed strictly.
std::string FilePartOf(const std::string& body, const std::string& contentType)
{
    for (const FormPart& part : SplitForm(body, BoundaryOf(contentType))) {
        if (part.isFile)
            return part.data;
    }
    // Text rather than an empty string, so a form without a file can't be mistaken for one that
    // carries an empty file.
    return "<no file part>";
}

class TransferTest : public ScriptedWorkerTest
{
};

// The changes seen in an upload that succeeds. The task stops at Uploading, since DoWork leaves it
// there after the bytes have been stored.
const std::vector<std::string> kStored{"worker Idle->Idle", "task Waiting->Uploading"};
// A failure during the transfer comes after the task has already gone to Uploading, so it adds one
// more change instead of replacing that one.
const std::vector<std::string> kFailedAfterUploading{"worker Idle->Idle", "task Waiting->Uploading",
                                                     "task Uploading->Failed"};

// --- the file changes while it is sent -------------------------------------

TEST_F(TransferTest, FileThatChangesWhileItIsSentFailsAndIsNotRegistered)
{
    struct Case { const char* what; std::function<void(QFile&)> change; };
    // At 24 MiB the file is far larger than the 1 MiB that the script takes before the change, and
    // the altered places lie at 20 MiB or beyond.
    const int size = 24 << 20;
    // The first case keeps the size at 24 MiB, so only the bytes themselves can give it away. The
    // other two change the size, by 10 bytes more and 4 MiB less.
    const std::vector<Case> cases = {
        {"bytes replaced in place", [](QFile& file) { file.seek((23 << 20) + 5); file.write("changed!"); }},
        {"grown", [](QFile& file) { file.seek(file.size()); file.write("more bytes"); }},
        {"shrunk", [](QFile& file) { file.resize(20 << 20); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = m_files.Write("moving.kdz", RandomBytes(size, 3));
        // Once the first MiB has arrived, the rest of the file is still on disk
        // only: change it then, and take the rest.
        ScriptedStorage storage([&](Exchange& exchange, int) {
            std::string body;
            exchange.ReadBody(body, 1 << 20);
            QFile file(QString::fromStdWString(path));
            if (file.open(QIODevice::ReadWrite))
                c.change(file);
            file.close();
            // The storage reports success in every case. The failure expected below must therefore
            // come from the worker's own check of what it sent.
            exchange.Reply(200);
        });
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", path);

        const Run run = Upload(task);

        EXPECT_EQ(run.events, kFailedAfterUploading);
        EXPECT_EQ(task->FailureReason(), L"the file changed while it was sent");
        // No body data means that there is nothing to register the file with, although the storage
        // host accepted it.
        EXPECT_TRUE(task->GetBodyDataString().empty());
        const auto errors = At(run.log, IHozLogger::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].text.contains(QString::fromStdWString(path))) << errors[0].text.toStdString();
        EXPECT_EQ(storage.Posts(), 1);  // a local failure is not retried
    }
}

// --- what the storage's ETag says ---------------------------------------------

TEST_F(TransferTest, PlainMd5EtagMustBeTheFilesDigest)
{
    const QByteArray content = RandomBytes(300000, 11);
    const std::string md5 = Md5Hex(content).toStdString();
    std::string wrong = md5;
    // Changes one digit and keeps the value at 32 hex digits, so the worker has to read it as a
    // real MD5 that doesn't match, not set it aside as something else.
    wrong[0] = wrong[0] == '0' ? '1' : '0';
    struct Case { const char* what; std::vector<std::pair<std::string, std::string>> headers; bool stored; };
    // An ETag counts as an MD5 whether or not it is quoted and in either letter case. With a
    // suffix such as "-3" it is no digest of the whole file, so even wrong digits must not fail
    // the upload; the send's own digest then decides, as it does with no ETag.
    const std::vector<Case> cases = {
        {"none", {}, true},
        {"right, quoted", {{"ETag", "\"" + md5 + "\""}}, true},
        {"right, bare", {{"ETag", md5}}, true},
        {"right, upper case", {{"ETag", QString::fromStdString(md5).toUpper().toStdString()}}, true},
        {"multipart style", {{"ETag", "\"" + wrong + "-3\""}}, true},
        {"wrong, quoted", {{"ETag", "\"" + wrong + "\""}}, false},
        {"wrong, bare", {{"ETag", wrong}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedStorage storage([&](Exchange& exchange, int) { exchange.Reply(200, "", c.headers); });
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("etag.kdz", content));

        const Run run = Upload(task);

        EXPECT_EQ(run.events, c.stored ? kStored : kFailedAfterUploading);
        EXPECT_EQ(task->GetBodyDataString().empty(), !c.stored);
        EXPECT_EQ(At(run.log, IHozLogger::Level::Error).size(), c.stored ? 0u : 1u);
        EXPECT_EQ(task->BytesSent(), static_cast<std::uint64_t>(content.size()));  // it all went, whatever the answer
        if (!c.stored) {
            EXPECT_EQ(task->FailureReason(), L"the storage host holds other bytes than were sent");
        }
    }
}

// --- a large file's bytes proven after the send ---------------------------------

// Larger than the send's digest may fall behind: the send waits for it, so
// that with an ETag or without one the file goes once.
TEST_F(TransferTest, LargeFileIsStoredOnlyWhenItsEtagOrTheDigestOfTheSendProvesIt)
{
    const int size = 48 << 20;
    enum class Etag { None, OfTheBytesReceived, OfOtherBytes };
    struct Case { const char* what; Etag etag; bool change; bool stored; std::wstring reason; };
    // The last case has an ETag that matches what the host received and still must fail: the bytes
    // received are no longer those of the file as it was before the send. The reason then names
    // the file, while an ETag that fits neither names the storage host.
    const std::vector<Case> cases = {
        {"no ETag", Etag::None, false, true, L""},
        {"the ETag of the bytes received", Etag::OfTheBytesReceived, false, true, L""},
        {"the ETag of other bytes", Etag::OfOtherBytes, false, false, L"the storage host holds other bytes than were sent"},
        {"changed, no ETag", Etag::None, true, false, L"the file changed while it was sent"},
        {"changed, the ETag of the bytes received", Etag::OfTheBytesReceived, true, false,
         L"the file changed while it was sent"},
    };
    const QByteArray content = RandomBytes(size, 14);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring path = m_files.Write("large.kdz", content);
        std::mutex mutex;
        std::vector<std::string> received;
        ScriptedStorage storage([&](Exchange& exchange, int) {
            std::string body;
            // Stops after the first MiB, so the change is made while most of the 48 MiB is still
            // to be read from the file.
            exchange.ReadBody(body, 1 << 20);
            if (c.change) {
                QFile file(QString::fromStdWString(path));
                // Overwrites 8 bytes 100 bytes before the end. The size stays the same, so only a
                // digest can reveal the change.
                if (file.open(QIODevice::ReadWrite) && file.seek(size - 100))
                    file.write("changed!");
            }
            std::string rest;
            exchange.ReadBody(rest);
            body += rest;
            const std::string part = FilePartOf(body, exchange.request().Header("Content-Type"));
            // The ETag is made from the file part as it arrived, after any change, or from
            // unrelated text for the host that holds something else.
            const QByteArray etagOf = c.etag == Etag::OfOtherBytes ? QByteArray("other") : QByteArray::fromStdString(part);
            {
                // The script runs on a thread of the server while the list belongs to the test, so
                // access is locked.
                std::lock_guard<std::mutex> lock(mutex);
                received.push_back(part);
            }
            if (c.etag == Etag::None)
                exchange.Reply(200);
            else
                exchange.Reply(200, "", {{"ETag", "\"" + Md5Hex(etagOf).toStdString() + "\""}});
        });
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", path);

        const Run run = Upload(task);

        EXPECT_EQ(run.events, c.stored ? kStored : kFailedAfterUploading);
        EXPECT_EQ(task->GetBodyDataString().empty(), !c.stored);
        EXPECT_EQ(task->FailureReason(), c.reason);
        EXPECT_EQ(task->Attempts(), 1);
        // An ETag proves or disproves at once; without one the digest of the
        // send does, which was kept in step with it.
        ASSERT_EQ(received.size(), 1u);
        if (c.stored) {
            EXPECT_TRUE(received.back() == content.toStdString());
        }
        EXPECT_EQ(At(run.log, IHozLogger::Level::Error).size(), c.stored ? 0u : 1u);
    }
}

// A storage host that takes the body as fast as loopback goes and answers
// without an ETag: only the digest of the send proves the bytes, so the send
// keeps in step with it and the file goes once, whatever its size.
TEST_F(TransferTest, StorageWithoutEtagGetsEachFileOnceHoweverFastItReceives)
{
    // From a file smaller than one hash block, through one a single byte over 4 MiB, to 64 MiB,
    // where a digest slower than loopback would have time to fall behind.
    const std::vector<int> sizes = {300000, (4 << 20) + 1, 64 << 20};
    for (const int size : sizes) {
        SCOPED_TRACE(size);
        const QByteArray content = RandomBytes(size, 21);
        std::mutex mutex;
        std::uint64_t bodyBytes = 0;  // of every POST, as the storage host read them
        std::string part;
        ScriptedStorage storage([&](Exchange& exchange, int) {
            std::string body;
            exchange.ReadBody(body);
            {
                std::lock_guard<std::mutex> lock(mutex);
                bodyBytes += body.size();
                part = FilePartOf(body, exchange.request().Header("Content-Type"));
            }
            exchange.Reply(200);
        });
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("fast.kdz", content));
        // The counter runs on across uploads, so only the difference between before and after
        // belongs to this one.
        const std::uint64_t digestedBefore = FileFormBuffer::BytesDigested();

        const Run run = Upload(task);

        EXPECT_EQ(run.events, kStored);
        EXPECT_EQ(storage.Posts(), 1);
        EXPECT_GE(bodyBytes, static_cast<std::uint64_t>(size));
        // Allows 1% for the form around the file: 3000 bytes for the file of 300000. A second
        // send, even a partial one, would go past it. Both sides are multiplied to keep to whole
        // numbers.
        EXPECT_LE(bodyBytes * 100, static_cast<std::uint64_t>(size) * 101);
        EXPECT_TRUE(part == content.toStdString());
        // Proven by the digest of its one send, which took every byte.
        EXPECT_EQ(FileFormBuffer::BytesDigested() - digestedBefore, static_cast<std::uint64_t>(size));
    }
}

// Once a host's plain-MD5 ETag has proven a file, the worker's later sends to
// it take no digest of their own: the ETag alone decides, and an answer
// without one has the file sent again, hashed as it goes.
TEST_F(TransferTest, HostWhoseEtagProvedAFileIsLeftToProveTheNextOne)
{
    enum class Answer { EtagOfTheBytesReceived, EtagOfOtherBytes, NoEtag };
    // The count of POSTs is for the next file only, without the first file's. The last field tells
    // whether its sends went through the digest: once the whole size, or not at all.
    struct Case { const char* what; int size; Answer answer; bool change; std::wstring reason; int posts; bool hashed; };
    const int large = 24 << 20;
    const std::wstring changed = L"the file changed while it was sent";
    // Without an ETag the next file takes two POSTs: one not hashed, which proves nothing, and one
    // hashed. If the file changed during the first, the second sends the changed bytes and its
    // digest exposes them. An ETag, right or wrong, settles the matter in a single POST.
    const std::vector<Case> cases = {
        {"small, the ETag of the bytes received", 300000, Answer::EtagOfTheBytesReceived, false, L"", 1, false},
        {"large, the ETag of the bytes received", large, Answer::EtagOfTheBytesReceived, false, L"", 1, false},
        {"large, the ETag of other bytes", large, Answer::EtagOfOtherBytes, false,
         L"the storage host holds other bytes than were sent", 1, false},
        {"large, changed, the ETag of the bytes received", large, Answer::EtagOfTheBytesReceived, true, changed, 1, false},
        {"large, no ETag", large, Answer::NoEtag, false, L"", 2, true},
        {"large, changed, no ETag", large, Answer::NoEtag, true, changed, 2, true},
    };
    const QByteArray first = RandomBytes(200000, 22);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QByteArray content = RandomBytes(c.size, 23);
        const std::wstring path = m_files.Write("next.kdz", content);
        std::mutex mutex;
        std::string part;  // of the last POST
        // The first POST is the first file's, proven by its ETag; the rest
        // are the next file's, answered as the case says.
        ScriptedStorage storage([&](Exchange& exchange, int post) {
            std::string body;
            exchange.ReadBody(body, 1 << 20);
            // The second POST is the next file's first. The change is made once, so a third POST
            // reads the already changed file from the start.
            if (post == 2 && c.change) {
                QFile file(QString::fromStdWString(path));
                if (file.open(QIODevice::ReadWrite) && file.seek(c.size - 100))
                    file.write("changed!");
            }
            std::string rest;
            exchange.ReadBody(rest);
            body += rest;
            const std::string received = FilePartOf(body, exchange.request().Header("Content-Type"));
            {
                std::lock_guard<std::mutex> lock(mutex);
                part = received;
            }
            // The first POST gets a proper ETag in every case, for that is what teaches the worker
            // to rely on this host.
            const Answer answer = post == 1 ? Answer::EtagOfTheBytesReceived : c.answer;
            if (answer == Answer::NoEtag) {
                exchange.Reply(200);
                return;
            }
            const QByteArray etagOf =
                answer == Answer::EtagOfOtherBytes ? QByteArray("other") : QByteArray::fromStdString(received);
            exchange.Reply(200, "", {{"ETag", "\"" + Md5Hex(etagOf).toStdString() + "\""}});
        });
        // The same worker must do both uploads, as it is the one that remembers the host. Being
        // new in each case, it starts without that knowledge.
        UploadWorker worker;
        auto firstTask = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("first.kdz", first));
        const std::uint64_t beforeFirst = FileFormBuffer::BytesDigested();
        {
            // Takes the first upload's log entries in a scope of its own, so that the capture
            // below holds only those of the next file.
            LogCapture quiet;
            worker.DoWork(firstTask);
        }
        ASSERT_FALSE(firstTask->GetBodyDataString().empty());
        // Nothing was known of the host yet: the first send was hashed.
        ASSERT_EQ(FileFormBuffer::BytesDigested() - beforeFirst, static_cast<std::uint64_t>(first.size()));

        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", path);
        const std::uint64_t beforeNext = FileFormBuffer::BytesDigested();
        LogCapture log;
        worker.DoWork(task);

        EXPECT_EQ(task->FailureReason(), c.reason);
        EXPECT_EQ(task->GetBodyDataString().empty(), !c.reason.empty());
        EXPECT_EQ(At(log.Entries(), IHozLogger::Level::Error).size(), c.reason.empty() ? 0u : 1u);
        // Stays 1 even where two POSTs were made: sending again for the sake of a digest is not a
        // retry after a failure.
        EXPECT_EQ(task->Attempts(), 1);
        EXPECT_EQ(storage.Posts(), 1 + c.posts);
        // In the cases with two POSTs this is one file size, not two, which shows that the first
        // of them went without a digest.
        EXPECT_EQ(FileFormBuffer::BytesDigested() - beforeNext, c.hashed ? static_cast<std::uint64_t>(c.size) : 0u);
        if (c.reason.empty()) {
            EXPECT_TRUE(part == content.toStdString());
        }
    }
}

// --- retries ---------------------------------------------------------------------

// What the storage does with one POST: answer a status, or close the
// connection half-way through the body (0).
void Answer(Exchange& exchange, int status)
{
    if (status == 0) {
        std::string part;
        // Reads half of what is still to come and then closes without an answer, so the worker
        // sees the connection break while it is sending.
        exchange.ReadBody(part, exchange.BodyLeft() / 2);
        exchange.Close();
        return;
    }
    exchange.Reply(status);
}

TEST_F(TransferTest, TransientStorageFailuresAreRetriedOthersAreNot)
{
    struct Case {
        const char* what;
        int retries;
        std::vector<int> answers;  // one per POST; the last repeats
        bool stored;
        int attempts;
        std::wstring reason;       // when failed
    };
    // The number of retries comes on top of the first attempt: 2 retries allow 3 attempts, which
    // the 429 case uses up. A 503, a 429 or a broken connection is worth another attempt, but a
    // 403 isn't, even with 3 retries allowed.
    const std::vector<Case> cases = {
        {"503 then 200", 2, {503, 200}, true, 2, L""},
        {"closed mid-body then 200", 1, {0, 200}, true, 2, L""},
        {"closed mid-body, retries off", 0, {0, 200}, false, 1, L""},
        {"500, retries off", 0, {500, 200}, false, 1, L"answered HTTP 500"},
        {"403 is not retried", 3, {403, 200}, false, 1, L"answered HTTP 403"},
        {"429 until the retries are spent", 2, {429}, false, 3, L"answered HTTP 429"},
    };
    const QByteArray content = RandomBytes(3 << 20, 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadSettings::SetRetryCount(c.retries);
        std::mutex mutex;
        std::vector<std::string> bodies;
        ScriptedStorage storage([&](Exchange& exchange, int post) {
            // POST numbers start at 1 and the list at 0. With {503, 200}, POST 2 gets index 1;
            // with {429}, POST 3 is held to the list's size and gets index 0 again. The list must
            // not be empty, or the subtraction would wrap around.
            const int status = c.answers[std::min<size_t>(post, c.answers.size()) - 1];
            // Only the POST that is to succeed has its form kept, so one entry is expected later
            // however many attempts came before it.
            if (status == 200) {
                std::string body;
                exchange.ReadBody(body);
                std::lock_guard<std::mutex> lock(mutex);
                bodies.push_back(FilePartOf(body, exchange.request().Header("Content-Type")));
            }
            Answer(exchange, status);
        });
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("retry.kdz", content));

        const Run run = Upload(task);

        EXPECT_EQ(run.events, c.stored ? kStored : kFailedAfterUploading);
        EXPECT_EQ(storage.Posts(), c.attempts);
        EXPECT_EQ(task->Attempts(), c.attempts);
        const auto retries = At(run.log, IHozLogger::Level::Warn);
        // One warning for each new attempt and none for the first, so 3 attempts leave 2 warnings.
        ASSERT_EQ(retries.size(), static_cast<size_t>(c.attempts - 1));
        for (size_t i = 0; i < retries.size(); ++i) {
            // The first warning announces attempt 2, hence the index plus 2. For the 429 case the
            // texts are "(attempt 2 of 3)" and "(attempt 3 of 3)".
            EXPECT_TRUE(retries[i].text.contains(QStringLiteral("(attempt %1 of %2)").arg(i + 2).arg(c.retries + 1)))
                << retries[i].text.toStdString();
            // The port tells which host is being tried again, as all the servers here share the
            // loopback address.
            EXPECT_TRUE(retries[i].text.contains(QString::number(storage.Server().Port())))
                << retries[i].text.toStdString();
        }
        if (c.stored) {
            // The whole form went again, from the file.
            ASSERT_EQ(bodies.size(), 1u);
            EXPECT_TRUE(bodies[0] == content.toStdString());
            EXPECT_FALSE(task->GetBodyDataString().empty());
        } else {
            EXPECT_TRUE(task->GetBodyDataString().empty());
            // Looks for the text anywhere in the reason, because the worker's message says more
            // than the status. Where the case gives no text, any reason passes.
            EXPECT_NE(task->FailureReason().find(c.reason), std::wstring::npos)
                << QString::fromStdWString(task->FailureReason()).toStdString();
        }
    }
}

TEST_F(TransferTest, StoreLookupAndPolicyAreRetriedWhenTheyFailOnTheWay)
{
    struct Case { const char* what; int retries; bool stored; int warnings; std::wstring reason; };
    const std::vector<Case> cases = {
        {"retries on", 2, true, 2, L""},
        // Off: the lookup's failure reads as "not stored", and the policy's
        // ends the upload, as always.
        {"retries off", 0, false, 0, L"store service answered HTTP 502"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadSettings::SetRetryCount(c.retries);
        ScriptedStorage storage([](Exchange& exchange, int) { exchange.Reply(200); });
        // One failure for each route: with retries on, both the lookup and the policy request fail
        // once and succeed the second time.
        storage.FailLookups({503});
        storage.FailPolicies({502});
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("store.kdz", RandomBytes(1000, 13)));

        const Run run = Upload(task);

        EXPECT_EQ(task->GetBodyDataString().empty(), !c.stored);
        const auto warnings = At(run.log, IHozLogger::Level::Warn);
        ASSERT_EQ(warnings.size(), static_cast<size_t>(c.warnings));
        if (c.stored) {
            // The warnings come in the order of the steps, lookup before policy. Both say "attempt
            // 2 of 3", so each step has its own count of attempts.
            EXPECT_TRUE(warnings[0].text.startsWith("retrying the store lookup (attempt 2 of 3)"))
                << warnings[0].text.toStdString();
            EXPECT_TRUE(warnings[0].text.contains("503")) << warnings[0].text.toStdString();
            EXPECT_TRUE(warnings[1].text.startsWith("retrying the upload policy request (attempt 2 of 3)"))
                << warnings[1].text.toStdString();
            // Two steps each needed a second attempt and the result is 2, not 3: the retries of
            // separate steps aren't added up.
            EXPECT_EQ(task->Attempts(), 2);
        } else {
            EXPECT_EQ(task->State(), UploadTask::Failed);
            EXPECT_EQ(task->FailureReason(), c.reason);
            // Without a policy there is no address to send the file to, so no POST may have been
            // made.
            EXPECT_EQ(storage.Posts(), 0);
        }
    }
}

TEST_F(TransferTest, LocalFailuresAreNotRetried)
{
    // Retries are allowed here, so that their absence below is down to the kind of failure and not
    // to the setting.
    UploadSettings::SetRetryCount(3);
    ScriptedStorage storage([](Exchange& exchange, int) { exchange.Reply(200); });
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("gone.kdz", RandomBytes(1000, 14)));
    // The file goes between the queue and the work.
    QFile::remove(QString::fromStdWString(task->FilePath()));

    const Run run = Upload(task);

    EXPECT_EQ(task->State(), UploadTask::Failed);
    EXPECT_TRUE(At(run.log, IHozLogger::Level::Warn).empty());
    // The file can't be opened, and this is noticed before the first request: not even the store
    // lookup goes out.
    EXPECT_TRUE(storage.Server().Requests().empty());
}

// --- transfer progress --------------------------------------------------------

struct ProgressRecord
{
    // The three lists grow together, one entry for each progress signal, so the same index in each
    // describes the same report.
    std::vector<float> values;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::vector<std::uint64_t> bytesSent;
};

TEST_F(TransferTest, ProgressOnReportsTheFractionSentSparinglyAndEndsAtOne)
{
    UploadSettings::SetTransferProgress(true);
    // At 256 KiB a piece, 16 MiB makes 64 pieces, and with a pause of 10 ms after each the
    // transfer takes at least 640 ms. That leaves time for several spaced reports.
    const int size = 16 << 20;
    // A storage host that takes its time: a quarter MiB every 10 ms.
    ScriptedStorage storage([](Exchange& exchange, int) {
        std::string piece;
        while (exchange.BodyLeft() > 0) {
            piece.clear();
            // Reading fails when the client has gone; the script then ends without an answer
            // instead of looping on a body that won't arrive.
            if (!exchange.ReadBody(piece, 256 << 10))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        exchange.Reply(200);
    });
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("slow.kdz", RandomBytes(size, 15)));
    ProgressRecord record;
    // Connected without a receiver object, the lambda runs directly where the signal is emitted.
    // The time and the bytes sent are thus taken at the moment of the report and not later from an
    // event queue.
    QObject::connect(task.get(), &UploadTask::OnProgressChanged, [&](const float&, const float& value) {
        record.values.push_back(value);
        record.times.push_back(std::chrono::steady_clock::now());
        record.bytesSent.push_back(task->BytesSent());
    });

    const Run run = Upload(task);

    // Only the first event is compared, because how many progress events follow depends on timing.
    ASSERT_EQ(run.events.front(), "worker Idle->Idle");
    ASSERT_FALSE(task->GetBodyDataString().empty());
    // Stops the test if there are too few reports, so that taking the last value and comparing
    // neighbours below have something to work on.
    ASSERT_GE(record.values.size(), 3u) << "a transfer of several slices reports on the way";
    EXPECT_FLOAT_EQ(record.values.back(), 1.0f);
    for (size_t i = 0; i < record.values.size(); ++i) {
        EXPECT_GT(record.values[i], 0.0f);
        EXPECT_LE(record.values[i], 1.0f);
        if (i == 0)
            continue;
        // Each report must move forward by at least a thousandth, which rules out repeated values
        // and steps back as well.
        EXPECT_GE(record.values[i] - record.values[i - 1], 0.001f) << "at " << i;
        if (i + 1 < record.values.size()) {  // the final 1.0 comes with the answer
            // The reports on the way are spaced out in time, while the last one may follow its
            // predecessor at once and is left out of this check.
            EXPECT_GE(record.times[i] - record.times[i - 1], std::chrono::milliseconds(95)) << "at " << i;
            EXPECT_GE(record.bytesSent[i], record.bytesSent[i - 1]);
        }
    }
    // The bytes sent match the fraction reported with them.
    for (size_t i = 0; i + 1 < record.values.size(); ++i)
        EXPECT_NEAR(record.values[i], static_cast<double>(record.bytesSent[i]) / size, 0.001) << "at " << i;
    // The count is exact at the end and covers the file only, as the fractions do, not the form
    // that was sent around it.
    EXPECT_EQ(task->BytesSent(), static_cast<std::uint64_t>(size));
}

TEST_F(TransferTest, ProgressOfASmallFileEndsAtOneWithNothingAboveOrBackwards)
{
    struct Case { const char* what; bool on; std::vector<float> expected; std::vector<std::string> events; };
    // With progress on, 2000 bytes are too few for a report on the way, so the one value is the
    // final 1.0. With it off, no progress signal comes at all.
    const std::vector<Case> cases = {
        {"on", true, {1.0f}, {"worker Idle->Idle", "task Waiting->Uploading", "progress 0->1"}},
        {"off: progress untouched during the transfer", false, {}, kStored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UploadSettings::SetTransferProgress(c.on);
        ScriptedStorage storage([](Exchange& exchange, int) { exchange.Reply(200); });
        auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("small.kdz", RandomBytes(2000, 16)));
        std::vector<float> values;
        QObject::connect(task.get(), &UploadTask::OnProgressChanged,
                         [&](const float&, const float& value) { values.push_back(value); });

        const Run run = Upload(task);

        EXPECT_EQ(run.events, c.events);
        EXPECT_EQ(values, c.expected);
        // The byte count is kept in both cases; the setting governs only the reports.
        EXPECT_EQ(task->BytesSent(), 2000u);
    }
}

// --- connections are reused -----------------------------------------------------

TEST_F(TransferTest, UploadsShareTheirConnections)
{
    ScriptedStorage storage([](Exchange& exchange, int) { exchange.Reply(200); });
    // One worker does all the uploads, one after the other, so there is never a need for two
    // connections to the same host at once.
    UploadWorker worker;
    const int uploads = 10;
    for (int i = 0; i < uploads; ++i) {
        auto task = std::make_shared<UploadTask>(
            L"proj-1", L"beam", m_files.Write(QStringLiteral("many-%1.kdz").arg(i), RandomBytes(4096, 20 + i)));
        worker.DoWork(task);
        ASSERT_FALSE(task->GetBodyDataString().empty()) << i;
    }
    // Each upload makes three requests: the lookup, the policy and the POST. The 30 together would
    // need 30 connections if none were reused, which is what the limit of 5 is measured against.
    EXPECT_EQ(storage.Server().Requests().size(), 3u * uploads);
    // One keep-alive connection for the store, one for the storage host; now
    // and then the next request is on its way before the library has put the
    // last one's connection back, and opens another.
    EXPECT_LE(storage.Server().Connections(), uploads / 2);
}

TEST_F(TransferTest, ConnectionTheStorageClosedBetweenUploadsIsReplaced)
{
    // The storage ends every connection after its answer, as hosts do with
    // idle keep-alive connections: the next POST finds its pooled connection
    // gone and goes again on a new one, the body read anew from its start.
    std::mutex mutex;
    std::vector<std::string> received;
    ScriptedStorage storage([&](Exchange& exchange, int) {
        std::string body;
        exchange.ReadBody(body);
        {
            std::lock_guard<std::mutex> lock(mutex);
            received.push_back(FilePartOf(body, exchange.request().Header("Content-Type")));
        }
        // The answer promises to keep the connection and the close right after breaks that
        // promise, so the client has no warning and keeps the connection for its next POST.
        exchange.Reply(200, "", {{"Connection", "keep-alive"}});
        exchange.Close();
    });
    UploadWorker worker;
    std::vector<QByteArray> contents;
    for (int i = 0; i < 3; ++i) {
        // Each file has its own size and bytes, so a body mixed up with another upload's, or sent
        // on from the middle, would show in the comparison.
        contents.push_back(RandomBytes(200000 + i, 30 + i));
        auto task = std::make_shared<UploadTask>(
            L"proj-1", L"beam", m_files.Write(QStringLiteral("again-%1.kdz").arg(i), contents.back()));
        worker.DoWork(task);
        ASSERT_FALSE(task->GetBodyDataString().empty()) << i << ": " << QString::fromStdWString(task->FailureReason()).toStdString();
        // Replacing a connection that was closed while idle is not counted as a new attempt,
        // unlike a connection lost in the middle of a body.
        EXPECT_EQ(task->Attempts(), 1);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Exactly one complete body for each file: the POST that met the closed connection must not
    // show up as an additional one.
    ASSERT_EQ(received.size(), contents.size());
    for (size_t i = 0; i < contents.size(); ++i)
        EXPECT_TRUE(received[i] == contents[i].toStdString()) << i;
}

// --- deadlines ----------------------------------------------------------------------

// Sends an answer one byte at a time, each a moment after the one before,
// until the peer goes: never idle long enough for the inactivity time-out.
void Trickle(Exchange& exchange, const std::string& answer)
{
    // Takes the whole request first, so that the time limit is put to the test while the client
    // waits for the answer and not while it sends.
    std::string body;
    exchange.ReadBody(body);
    // The spaces keep the trickle going for up to 250 seconds more, far beyond any limit set here,
    // so the answer can't run out before the client gives up.
    for (char c : answer + std::string(1000, ' ')) {
        // Sending fails once the client has closed the connection. This is the way out that the
        // tests expect, and it frees the server's thread.
        if (!exchange.Send(std::string(1, c)))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
}

TEST_F(TransferTest, StoragePostThatTricklesEndsAtItsDeadline)
{
    // The inactivity time-out of 3 s is far longer than the 250 ms between bytes, so it can't be
    // what ends the request.
    UploadSettings::SetStorageTimeout(std::chrono::seconds(3));
    UploadSettings::SetBlockingDeadlineFloor(std::chrono::milliseconds(800));
    // At 2^40 bytes a second the 1000 bytes of the file allow about a nanosecond more, so the
    // deadline stays at the floor of 800 ms and the message below can be compared word for word.
    UploadSettings::SetBlockingMinimumRate(1ull << 40);  // the body adds nothing to the floor
    // The header line is never finished, as the spaces that follow become part of it, so the
    // answer isn't complete despite its status of 200.
    ScriptedStorage storage([](Exchange& exchange, int) { Trickle(exchange, "HTTP/1.1 200 OK\r\nX-Slow: "); });
    auto task = std::make_shared<UploadTask>(L"proj-1", L"beam", m_files.Write("trickle.kdz", RandomBytes(1000, 17)));

    const Run run = Upload(task);

    EXPECT_EQ(run.events, kFailedAfterUploading);
    EXPECT_EQ(task->FailureReason(),
              QStringLiteral("storage host 127.0.0.1:%1 timed out after 0.8 s").arg(storage.Server().Port()).toStdWString());
    const auto errors = At(run.log, IHozLogger::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    // The log must name the deadline, which tells this end apart from one by the inactivity
    // time-out.
    EXPECT_TRUE(errors[0].text.contains("deadline")) << errors[0].text.toStdString();
}

TEST_F(TransferTest, StoreAnswerThatTricklesEndsAtItsDeadline)
{
    QivStoreClient::SetTimeout(std::chrono::seconds(3));
    // At four bytes a second, the 39 bytes of header and 40 of content would take nearly 20 s. The
    // deadline of 800 ms comes while the status line is still arriving.
    QivStoreClient::SetDeadline(std::chrono::milliseconds(800));
    ScriptedHttpServer store([](Exchange& exchange) {
        // The JSON has 32 bytes and the length says 40, so the first 8 of the spaces sent after it
        // would complete the answer. It is a valid one that is merely too slow.
        Trickle(exchange, "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"md5\": \"\", \"objectKey\": \"slow\"}");
    });
    EnvService::SetStoreServiceEndPoint(QString::fromStdString(store.Url() + "/store").toStdWString());
    QivStoreClient client;
    LogCapture log;

    // An empty key is also what a lookup gives for a file that isn't stored, so the kind of
    // failure has to be checked as well.
    EXPECT_EQ(client.GetObjectKeyByHttp(L"0123456789abcdef0123456789abcdef"), L"");

    EXPECT_EQ(client.LastFailureKind(), QivStoreClient::FailureKind::Transient);
    EXPECT_EQ(client.LastFailureReason(), L"store service timed out after 0.8 s");
    const auto errors = log.Texts(IHozLogger::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].contains("deadline")) << errors[0].toStdString();
}

// --- a store answer too large to take ---------------------------------------------

TEST_F(TransferTest, StoreAnswerOverTheLimitIsCutOffWhileItArrives)
{
    struct Case { const char* what; std::string head; };
    // The first answer can be refused on its declared length alone. The second declares none, so
    // the client has to count what it receives and stop by itself.
    const std::vector<Case> cases = {
        {"declared length over the limit", "HTTP/1.1 200 OK\r\nContent-Length: 600000000\r\n\r\n"},
        {"no length, more and more bytes", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both are written by the server's thread and read by the test while that thread may still
        // be sending, hence atomic.
        std::atomic<std::uint64_t> sent{0};
        std::atomic<bool> cutOff{false};
        ScriptedHttpServer store([&](Exchange& exchange) {
            if (!exchange.Send(c.head))
                return;
            const std::string garbage(1 << 20, 'x');
            // Up to the 600 MB the head promises, unless the client goes first.
            for (int i = 0; i < 572; ++i) {
                // Sending fails when the client has closed its end, and this is how the server
                // learns that it was cut off. Only pieces sent in full are added to the count.
                if (!exchange.Send(garbage)) {
                    cutOff = true;
                    break;
                }
                sent += garbage.size();
            }
            exchange.Close();
        });
        EnvService::SetStoreServiceEndPoint(QString::fromStdString(store.Url() + "/store").toStdWString());
        QivStoreClient client;
        LogCapture log;

        EXPECT_EQ(client.GetObjectKeyByHttp(L"0123456789abcdef0123456789abcdef"), L"");

        const auto errors = log.Texts(IHozLogger::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].endsWith("error: the answer is too large")) << errors[0].toStdString();
        // Permanent, where the answer that came too slowly was Transient: a retry can help against
        // a slow answer but not against one of this size.
        EXPECT_EQ(client.LastFailureKind(), QivStoreClient::FailureKind::Permanent);
        // The connection went long before the promised bytes: what was read
        // stayed near the limit (socket buffers and one read step beyond it).
        for (int i = 0; i < 100 && !cutOff; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The client returns before the server has noticed the closed connection, so the loop
        // above gives it up to 2 s, 100 waits of 20 ms, before this is checked.
        EXPECT_TRUE(cutOff.load());
        // What the server could send includes bytes that the client never read and that were still
        // in the sockets' buffers. The 24 MiB allowed for this is small beside the 572 MiB on
        // offer.
        EXPECT_LT(sent.load(), QivStoreClient::kMaxAnswerBytes + (24u << 20));
    }
}

} // namespace
