#include <HostServices/CipherUtils.h>
#include <UploadTask/UploadTask.h>

#include <QCoreApplication>

#include <iostream>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kaduhoz::UploadTask task(L"p", L"c", L"/nonexistent/dir/part.kdc");
    const bool nameOk = task.TargetName() == L"part.kdc";
    const bool md5Ok = kaduhoz::CipherUtils::GetBytesMd5("abc") == L"900150983cd24fb0d6963f7d28e17f72";
    std::cout << (nameOk && md5Ok ? "consumer ok" : "consumer wrong") << std::endl;
    return nameOk && md5Ok ? 0 : 1;
}
