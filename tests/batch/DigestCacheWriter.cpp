// One process of the shared-cache test: learns one file's digest and saves.
//   kaduhoz_digest_cache_writer CACHE FILE MD5
// Exit 0 when saved, 1 when not, 2 on bad arguments.

#include <UploadTask/DigestCache.h>

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() != 4)
        return 2;
    kaduhoz::DigestCache cache(arguments[1]);
    cache.Load();
    cache.Lookup(arguments[2]);
    cache.Learn(arguments[2], arguments[3]);
    QString error;
    if (!cache.Save(&error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
