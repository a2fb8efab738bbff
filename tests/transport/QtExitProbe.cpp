// A short-lived host of the Qt leg: one policy request over https:// to the
// address given, whose peer takes the connection and never answers the
// handshake; the host returns from main while the request still waits, its
// client and reply destroyed first ("closed") or left as they are ("left").
// Run many times by QtLegTest: every run must end.
//
//   kaduhoz_qt_exit_probe PORT closed|left

#include <HostServices/EnvService.h>
#include <HostServices/UserService.h>
#include <UploadClient/UploadClient.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    using namespace kaduhoz;
    QCoreApplication app(argc, argv);
    EnvService::SetRybStructureEndPoint(L"https://127.0.0.1:" + std::to_wstring(std::stoi(argv[1])));
    UserService::Get()->SetToken(L"t");
    auto* client = new UploadClient;
    auto* reply = client->GetComponentUploadPolicy(L"p", L"a.kdz", L"0123456789abcdef0123456789abcdef", L"md");
    QTimer::singleShot(50, &app, &QCoreApplication::quit);
    app.exec();
    if (std::strcmp(argv[2], "closed") == 0) {
        delete reply;
        delete client;
    }
    return 0;
}
