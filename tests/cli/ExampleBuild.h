#pragma once

// An example host built the way an outside project builds it: the package
// installed into a fresh prefix, the example configured against it.

#include "CliProcess.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kaduhoz::test {

struct ExampleBuild
{
    QString prefix;      // where the package was installed
    QString executable;  // empty when a step failed
    QString failure;     // which step failed, with its output

    // Installs the package from `buildDir` under `workDir`/prefix, then
    // configures and builds `sourceDir` in `workDir`/build; `executable` is
    // the name of the program it makes. `configure` adds to the configure
    // step's arguments.
    static ExampleBuild Make(const QString& cmake, const QString& generator, const QString& buildDir,
                             const QString& sourceDir, const QString& workDir, const QString& executable,
                             const QStringList& configure = {});

    // `base` with the prefix's libraries first on the loader's path.
    QProcessEnvironment Environment(QProcessEnvironment base = CleanEnvironment()) const;

    // `name` as installed under the prefix's bin/, the platform's suffix added.
    QString Installed(const QString& name) const;
};

} // namespace kaduhoz::test
