/*
 * Makes a short-lived authority and a server certificate by running openssl through the shell
 * inside the target folder. The last step signs the request of the second with the key of the
 * first, so their order matters, and a failing command throws before the next one starts.
 */
#include "tests/support/test_ca.hpp"

#include <arpa/inet.h>

#include <stdexcept>

#include "tests/support/sandbox.hpp"

namespace vesk::testing {
namespace {

std::string alternative_names(const std::vector<std::string>& hosts) {
    std::string names;
    for (const auto& host : hosts) {
        in_addr address{};
        const bool is_address = inet_pton(AF_INET, host.c_str(), &address) == 1;
        names += (names.empty() ? "" : ",") + std::string(is_address ? "IP:" : "DNS:") + host;
    }
    return names;
}

void run(const std::string& command) {
    const auto result = sh(command);
    if (result.status != 0) throw std::runtime_error("test CA: " + command + ": " + result.output);
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::vector<std::string>& hosts) {
    std::filesystem::create_directories(folder);
    // These names must match the relative ones in the commands below.
    const TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
    const std::string dir = folder.string();
    // -nodes leaves the key unencrypted, so openssl asks for no passphrase.
    run("cd '" + dir +
        "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2"
        " -subj '/CN=vesk test CA' -addext basicConstraints=critical,CA:TRUE -addext "
        "keyUsage=critical,keyCertSign");
    // `hosts` must not be empty: its first entry becomes the common name.
    run("cd '" + dir +
        "' && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr"
        " -subj '/CN=" +
        hosts.front() + "'");
    run("cd '" + dir + "' && printf 'subjectAltName=%s\\n' '" + alternative_names(hosts) +
        "' > server.ext &&"
        " openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2"
        " -extfile server.ext");
    return files;
}

}  // namespace vesk::testing
