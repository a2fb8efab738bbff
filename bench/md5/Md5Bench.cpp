// bench_md5 FILE: reads FILE whole into memory, as a host holding the bytes would, and
// digests it with CipherUtils::GetBytesMd5. Prints "key value" lines:
//   md5 <hex>, bytes <n>, read_seconds <s>, hash_seconds <s>
// Exits non-zero when the file cannot be read or the digest is empty.

#include <HostServices/CipherUtils.h>

#include <QByteArray>
#include <QFile>
#include <QString>

#include <chrono>
#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_md5 FILE\n");
        return 2;
    }
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    const Clock::time_point t0 = Clock::now();
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    const QByteArray bytes = file.readAll();
    const Clock::time_point t1 = Clock::now();
    const std::wstring digest = kaduhoz::CipherUtils::GetBytesMd5(bytes);
    const Clock::time_point t2 = Clock::now();
    if (digest.empty() || bytes.size() != file.size()) {
        std::fprintf(stderr, "no digest\n");
        return 1;
    }
    std::printf("md5 %s\nbytes %lld\nread_seconds %.6f\nhash_seconds %.6f\n",
                QString::fromStdWString(digest).toLatin1().constData(), static_cast<long long>(bytes.size()),
                seconds(t1 - t0), seconds(t2 - t1));
    return 0;
}
