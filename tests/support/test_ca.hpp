#pragma once
// A throw-away certificate authority and one server certificate signed by it,
// made with the openssl command, for HTTPS stand-ins.

#include <filesystem>
#include <string>
#include <vector>

namespace vesk::testing {

struct TestCertificates {
    std::filesystem::path ca;    // the authority's certificate (a CA file for clients)
    std::filesystem::path cert;  // the server's certificate
    std::filesystem::path key;   // the server's private key
};

// Writes the files into `folder`; the server certificate names every host of
// `hosts` (IP addresses as such) as a subject alternative name.
TestCertificates make_test_certificates(const std::filesystem::path& folder,
                                        const std::vector<std::string>& hosts);

}  // namespace vesk::testing
