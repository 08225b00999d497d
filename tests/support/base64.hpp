// Base64 for test data handed to independent clients (boto3, signed manifests).
#pragma once
#include <string>
#include <string_view>

namespace av::test {

std::string base64(std::string_view bytes);
std::string unbase64(std::string_view text);

}  // namespace av::test
