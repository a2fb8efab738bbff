#include "TlsTrust.h"

#include <UploadAgent/UploadSettings.h>

#include <QList>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>

namespace kaduhoz {

void TlsTrust::Apply(QNetworkRequest& request)
{
    const std::wstring file = UploadSettings::CaCertificatesFile();
    if (file.empty())
        return;
    // An unreadable file adds nothing: the request is verified against the
    // system's CAs alone and fails with the handshake's reason if they do not fit.
    const QList<QSslCertificate> extra = QSslCertificate::fromPath(QString::fromStdWString(file), QSsl::Pem,
                                                                   QSslCertificate::PatternSyntax::FixedString);
    QSslConfiguration configuration = request.sslConfiguration();
    configuration.setCaCertificates(configuration.caCertificates() + extra);
    request.setSslConfiguration(configuration);
}

void TlsTrust::Apply(web::http::client::http_client_config& config)
{
#if !defined(_WIN32) || defined(CPPREST_FORCE_HTTP_CLIENT_ASIO)
    const std::wstring file = UploadSettings::CaCertificatesFile();
    if (file.empty())
        return;
    const std::string path = QString::fromStdWString(file).toLocal8Bit().toStdString();
    config.set_ssl_context_callback([path](boost::asio::ssl::context& context) {
        boost::system::error_code ignored;  // as above: the handshake then says why it fails
        context.load_verify_file(path, ignored);
    });
#else
    (void)config;
#endif
}

} // namespace kaduhoz
