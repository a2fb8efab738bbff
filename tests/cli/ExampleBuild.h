#pragma once

// An example host built the way an outside project builds it: the package
// installed into a fresh prefix, the example configured against it. The
// install_consumers build step makes them (scripts/test runs it before the
// tests); a test only looks them up and runs them.

#include "CliProcess.h"

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace kaduhoz::test {

struct ExampleBuild
{
    QString prefix;      // where the package was installed
    QString executable;  // empty when it cannot be run
    QString failure;     // why not, and the command that builds it

    // The program `executable` of the outside project `name`, as the step
    // built it. Missing, or older than the library or a file under one of
    // `sources`, it is a failure that names the command to run.
    static ExampleBuild Find(const QString& name, const QString& executable, const QStringList& sources = {});

    // `base` with the prefix's libraries first on the loader's path.
    QProcessEnvironment Environment(QProcessEnvironment base = CleanEnvironment()) const;

    // `name` as installed under the prefix's bin/, the platform's suffix added.
    QString Installed(const QString& name) const;
};

} // namespace kaduhoz::test
