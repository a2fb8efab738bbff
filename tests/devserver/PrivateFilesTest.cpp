// What only the owner may read: the key of a certificate made at start, and
// the folder it lies in, whatever the data dir's mode and the umask.

#include "DevServerTestUtil.h"

#include <DevServer/DevServer.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kaduhoz::devserver::test {
namespace {

#ifndef _WIN32

int ModeOf(const QString& path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

class Umask {
public:
    explicit Umask(mode_t mask) : m_saved(::umask(mask)) {}
    ~Umask() { ::umask(m_saved); }

private:
    mode_t m_saved;
};

TEST(PrivateFilesTest, TheMadeKeyAndItsFolderAreTheOwnersOnly)
{
    struct Case {
        const char* label;
        mode_t umask;
        bool leftByAnEarlierServer;  // tls/ and the key are there already, open to all
    };
    for (const Case& c : {Case{"usual umask", 022, false}, Case{"no umask", 0, false},
                          Case{"files of an earlier server", 022, true}}) {
        SCOPED_TRACE(c.label);
        kaduhoz::test::TempFiles files;
        const QString dataDir = files.Root() + "/data";
        const Umask mask(c.umask);
        ASSERT_TRUE(QDir().mkpath(dataDir));
        ASSERT_EQ(::chmod(QFile::encodeName(dataDir).constData(), 0755), 0);
        if (c.leftByAnEarlierServer) {
            ASSERT_EQ(::mkdir(QFile::encodeName(dataDir + "/tls").constData(), 0755), 0);
            QFile key(dataDir + "/tls/server-key.pem");
            ASSERT_TRUE(key.open(QIODevice::WriteOnly));
            key.close();
            ASSERT_EQ(::chmod(QFile::encodeName(key.fileName()).constData(), 0644), 0);
        }
        DevServerOptions options = TestOptions(dataDir);
        options.tls = true;
        DevServer server(options);
        QString error;
        // Started: the key it wrote could be read back into the TLS context.
        ASSERT_TRUE(server.Start(&error)) << error.toStdString();
        EXPECT_EQ(ModeOf(dataDir + "/tls"), 0700);
        EXPECT_EQ(ModeOf(dataDir + "/tls/server-key.pem"), 0600);
        EXPECT_EQ(server.TlsCaFile(), dataDir + "/tls/ca.pem");
    }
}

#endif

}  // namespace
}  // namespace kaduhoz::devserver::test
