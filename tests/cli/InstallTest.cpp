// `cmake --install` puts both programs the docs run by name in bin/, each
// with a manual page under share/man/man1 that names every option its
// --help lists.

#include "CliProcess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

namespace kaduhoz::test {
namespace {

#ifndef _WIN32
// The suite's name keeps the case out of the sanitizer pass, like the other
// installs.
TEST(InstallConsumer, InstallsBothProgramsWithTheirManualPages)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const ProcessResult install = RunProgram(QStringLiteral(KADUHOZ_CMAKE_COMMAND),
                                             {QStringLiteral("--install"), QStringLiteral(KADUHOZ_BUILD_DIR),
                                              QStringLiteral("--prefix"), prefix.path()});
    ASSERT_EQ(install.exitCode, 0) << install.All().toStdString();

    for (const QString& program : {QStringLiteral("kaduhoz-upload"), QStringLiteral("kaduhoz-devserver")}) {
        SCOPED_TRACE(program.toStdString());
        const QString installed = prefix.path() + QStringLiteral("/bin/") + program;
        ASSERT_TRUE(QFileInfo(installed).isExecutable());
        const ProcessResult help = RunProgram(installed, {QStringLiteral("--help")});
        ASSERT_EQ(help.exitCode, 0) << help.All().toStdString();

        QFile page(prefix.path() + QStringLiteral("/share/man/man1/") + program + QStringLiteral(".1"));
        ASSERT_TRUE(page.open(QIODevice::ReadOnly)) << page.fileName().toStdString();
        // roff writes a minus as "\-".
        const QString manual = QString::fromUtf8(page.readAll()).replace(QStringLiteral("\\-"), QStringLiteral("-"));
        EXPECT_TRUE(manual.startsWith(QStringLiteral(".TH ") + program.toUpper()));
        static const QRegularExpression option(QStringLiteral("(?:^|[\\s\\[,])(--?[a-z0-9][a-z0-9-]*)"));
        QSet<QString> options;
        auto it = option.globalMatch(help.Out() + help.Err());
        while (it.hasNext())
            options.insert(it.next().captured(1));
        EXPECT_GE(options.size(), 10) << help.All().toStdString();
        for (const QString& name : options) {
            EXPECT_TRUE(manual.contains(QRegularExpression(QStringLiteral("(^|[^a-z0-9-])%1([^a-z0-9-]|$)")
                                                               .arg(QRegularExpression::escape(name)))))
                << name.toStdString() << " is not in " << page.fileName().toStdString();
        }
    }
}
#endif

} // namespace
} // namespace kaduhoz::test
