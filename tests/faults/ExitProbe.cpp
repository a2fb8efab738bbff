// A short-lived host: one store lookup over https:// to the address given,
// whose peer takes the connection and never answers the handshake; then it
// returns from main. Run many times by ExitTest: every run must end.
//
//   kaduhoz_exit_probe PORT

#include <HostServices/EnvService.h>
#include <HostServices/QivStoreClient.h>

#include <chrono>
#include <string>

int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    using namespace kaduhoz;
    EnvService::SetStoreServiceEndPoint(L"https://127.0.0.1:" + std::to_wstring(std::stoi(argv[1])) + L"/store");
    QivStoreClient::SetTimeout(std::chrono::milliseconds(50));
    QivStoreClient::SetDeadline(std::chrono::milliseconds(100));
    QivStoreClient client;
    return client.GetObjectKeyByHttp(L"0123456789abcdef0123456789abcdef").empty() ? 0 : 1;
}
