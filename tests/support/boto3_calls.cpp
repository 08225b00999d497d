#include "test_paths.hpp"
#include "boto3_calls.hpp"

#include "python_json.hpp"

namespace av::test {

Json boto3_calls(const std::string& endpoint, const Json& calls) {
    Json input = {{"endpoint", endpoint}, {"region", "us-east-1"}, {"calls", calls}};
    return run_python_json(av::test::source_dir() / "tests/support/boto3_calls.py", input);
}

Json boto3_call(const std::string& endpoint, const std::string& call, const Json& args) {
    return boto3_calls(endpoint, Json::array({Json{{"call", call}, {"args", args}}})).at(0);
}

}  // namespace av::test
