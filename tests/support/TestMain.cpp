/*
 * Runs the GoogleTest suite with a QCoreApplication alive for Qt code that needs one.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kaduhoz-tests"));
    return RUN_ALL_TESTS();
}
