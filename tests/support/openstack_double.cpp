/*
 * Builds a small disk image in raw and qcow2 form, runs the Python cloud script over both, and
 * hands tests an image source that points at one of its listeners. Construction has a fixed order:
 * images and certificates must exist before the process starts, because its command line names
 * their files. After that, tests steer the running script through a knobs file in its folder.
 */
#include "openstack_double.hpp"

#include "test_paths.hpp"

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace av::test {
namespace fs = std::filesystem;

OpenStackDouble& OpenStackDouble::shared() {
    static OpenStackDouble double_;
    return double_;
}

OpenStackDouble::OpenStackDouble() {
    const fs::path folder = double_certificates() / "openstack";
    fs::create_directories(folder);
    raw_ = folder / "disk.raw";
    qcow2_ = folder / "disk.qcow2";
    // Random, then text, then zeros, with a last cluster that is only partly there (whole
    // sectors, as every disk has).
    std::string disk(3 * 1024 * 1024 + 1024, '\0');
    // The fixed seed gives the same disk on each run. Its size is 3146752 bytes, which is 6146
    // whole sectors of 512.
    std::mt19937_64 gen(34);
    for (std::size_t k = 0; k < 1024 * 1024; ++k) disk[k] = static_cast<char>(gen());
    for (std::size_t k = 1024 * 1024; k < 2 * 1024 * 1024; ++k) disk[k] = "an instance disk "[k % 17];
    // Puts a nonzero byte at offset 3146745, inside the last 1024 bytes, so that losing the
    // partial tail changes the content.
    disk[disk.size() - 7] = 'x';
    // The temporary stream closes at the end of this statement, so qemu-img finds the complete
    // file.
    std::ofstream(raw_, std::ios::binary) << disk;
    const std::string convert = "qemu-img convert -f raw -O qcow2 '" + raw_.string() + "' '" + qcow2_.string() + "'";
    if (std::system(convert.c_str()) != 0) throw std::runtime_error("failed: " + convert);

    const fs::path certs = double_certificates();
    process_ = std::make_unique<PythonDouble>(
        folder,
        std::vector<std::string>{(source_dir() / "scripts/peers/openstack/openstack_double.py").string(), "--folder",
                                 folder.string(), "--cert", (certs / "server.pem").string(), "--key",
                                 (certs / "server.key").string(), "--other-cert", (certs / "other.pem").string(),
                                 "--other-key", (certs / "other.key").string(), "--raw", raw_.string(), "--qcow2",
                                 qcow2_.string()},
        "OpenStack double");
}

plans::ImageSource OpenStackDouble::source(const std::string& listener) const {
    plans::ImageSource source;
    source.platform = plans::ImagePlatform::Openstack;
    source.auth_url = "https://127.0.0.1:" + std::to_string(port(listener)) + "/identity/v3/";
    source.credential_id = " cred-1 ";
    source.region = "RegionOne";
    return source;
}

void OpenStackDouble::set_knobs(const Json& knobs) {
    const fs::path file = process_->folder() / "knobs.json";
    // Written beside the target and renamed over it, so a reader sees either the old knobs or the
    // new ones, not half a file.
    std::ofstream(file.string() + ".tmp") << knobs.dump();
    fs::rename(file.string() + ".tmp", file);
}

}  // namespace av::test
