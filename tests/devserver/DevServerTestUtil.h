#pragma once

// Helpers shared by the emulator's tests: digests, JSON, and the steps of an
// upload as a client of the store service and the storage host makes them.

#include "HttpTestClient.h"

#include <DevServer/DevServer.h>

#include <QJsonArray>
#include <QJsonObject>

#include <string>
#include <utility>
#include <vector>

namespace kaduhoz::devserver::test {

constexpr char kSecret[] = "test-signing-secret";

std::string Md5Hex(const std::string& bytes);
QJsonObject JsonObject(const std::string& body);

// The store service's policy, with its form fields in the order given.
struct StorePolicy {
    HttpReply reply;
    std::string host;
    std::string objectKey;
    std::vector<std::pair<std::string, std::string>> fields;
};
StorePolicy FetchStorePolicy(quint16 port, const std::string& md5, const std::string& encodedName);

// POSTs a form body to a storage path (e.g. "/storage/components").
HttpReply PostForm(quint16 port, const std::string& path, const std::string& body,
                   const std::string& boundary = "9431149156168");

// Policy, then the form with its fields and the file; gives the object key,
// or "" when any step failed.
std::string Upload(quint16 port, const std::string& bytes, const std::string& encodedName, HttpReply* post = nullptr);

// The fields of a browser-upload form for the key, in the order to send them,
// with a policy signed as S3 wants it (Signature Version 4). The policy's
// conditions are the bucket, the key, the x-amz-* fields and extraConditions;
// extraFields follow the signature.
using FormFields = std::vector<std::pair<std::string, std::string>>;
constexpr char kAccessKey[] = "test-access-key";
constexpr char kRegion[] = "us-east-1";
FormFields SignedForm(const std::string& secret, const std::string& bucket, const std::string& key,
                      int secondsFromNow, const QJsonArray& extraConditions = {}, const FormFields& extraFields = {},
                      const std::string& accessKey = kAccessKey);

// The value of the first field of that name, "" when there is none.
std::string FieldValue(const FormFields& fields, const std::string& name);

DevServerOptions TestOptions(const QString& dataDir = {});

}  // namespace kaduhoz::devserver::test
