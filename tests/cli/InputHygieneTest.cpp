// Which paths the command takes: regular files only, a FIFO or a device named
// with the reason and never opened, directories only with -r, walked in a
// stable order with hidden entries left out unless asked for.

#include "CliProcess.h"
#include "LoopbackPlatform.h"

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonObject>

#include <ostream>

#include "NameCodec.h"

#include <QFile>
#include <QTextCodec>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kaduhoz::test {
namespace {

#ifndef _WIN32

struct Expected
{
    const char* file;   // relative to the tree, or absolute
    const char* error;  // "" when it is registered
};

struct InputCase
{
    const char* label;
    QStringList arguments;      // relative to the tree, or absolute
    QStringList options;
    std::vector<Expected> tasks;
    int exitCode;
    const char* stderrText;     // "" for no check
};

void PrintTo(const InputCase& value, std::ostream* out)
{
    *out << value.label;
}

class InputHygieneTest : public ::testing::TestWithParam<InputCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_platform.Started());
        for (const char* name : {"tree/a.kdc", "tree/sub/b.kdc", "tree/sub/.hidden.kdc", "tree/.secret/c.kdc"})
            m_files.Write(QLatin1String(name), QByteArray(name));
        ASSERT_EQ(::mkfifo(QFile::encodeName(m_files.Path(QStringLiteral("tree/pipe"))).constData(), 0600), 0);
    }

    QString Resolve(const QString& path) const
    {
        return path.startsWith(QLatin1Char('/')) ? path : m_files.Path(QStringLiteral("tree/") + path);
    }

    LoopbackPlatform m_platform;
    TempFiles m_files;
};

TEST_P(InputHygieneTest, TakesOnlyRegularFiles)
{
    const InputCase& c = GetParam();
    QStringList arguments = m_platform.Arguments();
    arguments << QStringLiteral("--json") << c.options;
    for (const QString& path : c.arguments)
        arguments << Resolve(path);

    const ProcessResult run = RunUpload(arguments);

    EXPECT_EQ(run.exitCode, c.exitCode) << run.All().toStdString();
    const QJsonArray tasks = run.Json().value(QStringLiteral("tasks")).toArray();
    ASSERT_EQ(tasks.size(), static_cast<int>(c.tasks.size())) << run.Out().toStdString();
    size_t registered = 0;
    for (size_t i = 0; i < c.tasks.size(); ++i) {
        const QJsonObject task = tasks[static_cast<int>(i)].toObject();
        SCOPED_TRACE(c.tasks[i].file);
        EXPECT_EQ(task.value(QStringLiteral("file")).toString(), Resolve(QLatin1String(c.tasks[i].file)));
        if (*c.tasks[i].error == '\0') {
            EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("registered"));
            ++registered;
        } else {
            EXPECT_EQ(task.value(QStringLiteral("state")).toString(), QStringLiteral("failed"));
            EXPECT_EQ(task.value(QStringLiteral("error")).toString(), QLatin1String(c.tasks[i].error));
        }
    }
    EXPECT_EQ(m_platform.Components(), registered);
    EXPECT_EQ(m_platform.StoragePosts(), static_cast<int>(registered));
    if (*c.stderrText != '\0') {
        EXPECT_TRUE(run.Err().contains(QLatin1String(c.stderrText))) << run.Err().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InputHygieneTest,
    ::testing::Values(
        InputCase{"Fifo", {QStringLiteral("pipe"), QStringLiteral("a.kdc")}, {},
                  {{"pipe", "is a FIFO, not a regular file"}, {"a.kdc", ""}}, 1, "pipe: is a FIFO, not a regular file"},
        InputCase{"Device", {QStringLiteral("/dev/null"), QStringLiteral("a.kdc")}, {},
                  {{"/dev/null", "is a character device, not a regular file"}, {"a.kdc", ""}}, 1, ""},
        InputCase{"DirectoryWithoutRecursion", {QStringLiteral("sub"), QStringLiteral("a.kdc")}, {},
                  {{"sub", "is a directory (use -r)"}, {"a.kdc", ""}}, 1, ""},
        // Sorted by path; the FIFO inside is left out and named, hidden entries skipped.
        InputCase{"Recursive", {QString()}, {QStringLiteral("-r")}, {{"a.kdc", ""}, {"sub/b.kdc", ""}}, 0,
                  "pipe: skipped: is a FIFO, not a regular file"},
        InputCase{"RecursiveWithHidden", {QString()}, {QStringLiteral("--recursive"), QStringLiteral("--hidden")},
                  {{".secret/c.kdc", ""}, {"a.kdc", ""}, {"sub/.hidden.kdc", ""}, {"sub/b.kdc", ""}}, 0, ""},
        // A FIFO named on the command line is still refused with -r.
        InputCase{"RecursiveFifoArgument", {QStringLiteral("pipe"), QStringLiteral("sub")}, {QStringLiteral("-r")},
                  {{"pipe", "is a FIFO, not a regular file"}, {"sub/b.kdc", ""}}, 1, ""}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.label; });

// A name that is not UTF-8 (Latin-1 "plan\xe9.kdc") is the system's bytes:
// found by -r, taken when named alone or in a list, shown escaped, and
// registered under the name with U+FFFD for its bytes, never skipped.
TEST(InputBytes, NamesThatAreNotUtf8AreUploadedAndShownEscaped)
{
    LoopbackPlatform platform;
    ASSERT_TRUE(platform.Started());
    TempFiles files;
    files.Write(QStringLiteral("proj/ok.kdc"), "ok");
    const QByteArray root = QFile::encodeName(files.Root());
    for (const QByteArray& name : {QByteArray("/proj/plan\xe9.kdc"), QByteArray("/alone\xff.kdc"), QByteArray("/listed\xe8.kdc")}) {
        const int fd = ::open((root + name).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, name.constData(), static_cast<size_t>(name.size())), static_cast<ssize_t>(name.size()));
        ::close(fd);
    }
    // The argument's byte, as the command's own codec keeps it, reaches argv.
    QTextCodec* before = QTextCodec::codecForLocale();
    cli::NameCodec::Install();
    const QString alone = QStringLiteral("alone") + QChar(0xDCFF) + QStringLiteral(".kdc");
    const ProcessResult run = RunUpload(QStringList(platform.Arguments())
                                            << QStringLiteral("-r") << QStringLiteral("proj") << alone
                                            << QStringLiteral("--files-from") << QStringLiteral("-"),
                                        CleanEnvironment(), files.Root(), QByteArray("listed\xe8.kdc\n"));
    QTextCodec::setCodecForLocale(before);

    EXPECT_EQ(run.exitCode, 0) << run.All().toStdString();
    const QString all = run.All();
    for (const char* shown : {"proj/plan\\xe9.kdc", "alone\\xff.kdc", "listed\\xe8.kdc"}) {
        EXPECT_TRUE(all.contains(QLatin1String(shown))) << shown << "\n" << all.toStdString();
        EXPECT_TRUE(all.contains(QStringLiteral("%1: the name is not UTF-8; it is registered as").arg(QLatin1String(shown))))
            << all.toStdString();
    }
    EXPECT_FALSE(all.contains(QStringLiteral("skipped")));
    EXPECT_FALSE(all.contains(QStringLiteral("no such file")));
    QStringList names;
    for (const auto& component : platform.Server().Components(QStringLiteral("demo-project")))
        names << component.name;
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("alone\uFFFD.kdc"), QStringLiteral("listed\uFFFD.kdc"),
                                  QStringLiteral("ok.kdc"), QStringLiteral("plan\uFFFD.kdc")}));
    // What was stored is the file's bytes.
    for (const auto& component : platform.Server().Components(QStringLiteral("demo-project"))) {
        if (component.name == QStringLiteral("plan\uFFFD.kdc")) {
            EXPECT_EQ(platform.Server().ObjectBytes(component.objectKey), QByteArray("/proj/plan\xe9.kdc"));
        }
    }
}

#endif

} // namespace
} // namespace kaduhoz::test
