// Build of a form with one 64 MiB file part, against the floor it cannot beat:
// one memcpy of the same bytes into a freshly allocated buffer.
#include <MultiPartForm/MultiPartFormBuilder.h>

#include <benchmark/benchmark.h>

#include <QByteArray>

#include <cstring>
#include <memory>

namespace {

// Both benchmarks report this size as the bytes of one iteration, so their rates compare directly.
constexpr int kFileSize = 64 * 1024 * 1024;

// Filled on the first call and kept, so callers must ask for it before their timed loop.
const QByteArray& FileBytes()
{
    static const QByteArray bytes = [] {
        QByteArray b(kFileSize, Qt::Uninitialized);
        unsigned state = 12345u;
        for (int i = 0; i < b.size(); ++i) {
            // Unsigned arithmetic wraps by definition and the seed is fixed, so each run gets the
            // same bytes.
            state = state * 1103515245u + 12345u;
            b[i] = static_cast<char>(state >> 24);
        }
        return b;
    }();
    return bytes;
}

void BM_BuildFilePart(benchmark::State& state)
{
    kaduhoz::MultiPartFormBuilder builder;
    builder.AddParameter(L"key", L"components/2024/door.kdc");
    builder.AddParameter(L"policy", L"eyJleHBpcmF0aW9uIjoiMjAyNC0wNi0xMVQwMDowMDowMFoifQ==");
    builder.AddFileBytes(L"door.kdc", FileBytes());
    for (auto _ : state) {
        // A fresh array each time makes Build pay for its allocation, as the baseline does.
        QByteArray out;
        builder.Build(out);
        benchmark::DoNotOptimize(out.constData());
        benchmark::ClobberMemory();
    }
    // Counts the file's bytes only, not the two parameters or the part headers.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

void BM_MemcpyBaseline(benchmark::State& state)
{
    const QByteArray& bytes = FileBytes();
    for (auto _ : state) {
        // Plain new[] leaves the chars uninitialised; std::make_unique would zero them first and
        // add a second pass over the buffer.
        std::unique_ptr<char[]> copy(new char[static_cast<std::size_t>(bytes.size())]);
        std::memcpy(copy.get(), bytes.constData(), static_cast<std::size_t>(bytes.size()));
        benchmark::DoNotOptimize(copy.get());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}

} // namespace

BENCHMARK(BM_MemcpyBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BuildFilePart)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
