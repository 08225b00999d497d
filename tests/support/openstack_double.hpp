// The OpenStack cloud of scripts/peers/openstack/openstack_double.py, started once for the test
// program with a small raw disk and its qcow2 form as the images its snapshots serve. Its
// "trusted" listener shows a certificate the program's roots hold, "selfsigned" one they do not
// (python_double.hpp).
#pragma once
#include "backup/plans/records.hpp"
#include "base/json.hpp"
#include "python_double.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace av::test {

class OpenStackDouble {
public:
    static constexpr const char* kSecret = "credential-secret";

    static OpenStackDouble& shared();

    std::uint16_t port(const std::string& listener) const { return process_->port(listener); }
    // An image source of the double's project on a listener.
    plans::ImageSource source(const std::string& listener = "trusted") const;
    const std::filesystem::path& raw_image() const { return raw_; }
    const std::filesystem::path& qcow2_image() const { return qcow2_; }
    // Replaces the fault knobs (see the script); an empty object for none.
    void set_knobs(const Json& knobs);
    // Every request since the last call: {"method", "path", "body", "headers"}.
    std::vector<Json> take_requests() { return process_->take_lines("requests.jsonl"); }
    // Requests logged so far, without taking them.
    std::vector<Json> requests() const { return process_->lines("requests.jsonl"); }

private:
    OpenStackDouble();
    std::filesystem::path raw_, qcow2_;
    std::unique_ptr<PythonDouble> process_;
};

}  // namespace av::test
