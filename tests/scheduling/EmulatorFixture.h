#pragma once

#include <DevServer/DevServer.h>
#include <HostServices/EnvService.h>

#include <support/TempFiles.h>

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <string>

namespace kaduhoz::test {

// A local emulator on a free loopback port, set as the store service, and a
// temporary directory for the files to upload.
class EmulatorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QString error;
        ASSERT_TRUE(server.Start(&error)) << error.toStdString();
        EnvService::SetStoreServiceEndPoint(server.StoreUrl().toStdWString());
    }

    // Requests whose target starts with the path, e.g. "/store/objects".
    int RequestsTo(const std::string& path) const
    {
        int count = 0;
        for (const auto& request : server.Requests())
            count += request.target.compare(0, path.size(), path) == 0 ? 1 : 0;
        return count;
    }

    static QString BodyField(const std::string& body, const char* key)
    {
        return QJsonDocument::fromJson(QByteArray::fromStdString(body)).object().value(QLatin1String(key)).toString();
    }

    devserver::DevServer server;
    TempFiles files;
};

} // namespace kaduhoz::test
