#pragma once
// What the branch tunnel tests share: a tunnel row, the stand-in cloud with
// the node's credentials, an /etc/ipsec.d of the test's own, a scripted
// `systemctl` and `ipsec`, and certificates made with openssl.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "library/helper/helper.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"
#include "tests/support/shim.hpp"

namespace vesk::testing::sitetunnel {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

inline const fs::path kIpsecDir = "/etc/ipsec.d";

// A certificate authority and certificates signed by it, as PEM texts.
struct Pki {
    std::string ca;
    std::map<std::string, std::string> certs;  // by common name
    std::map<std::string, std::string> keys;
};

inline void openssl(const std::string& command) {
    const auto result = sh(command);
    if (result.status != 0) throw std::runtime_error(command + ": " + result.output);
}

inline Pki make_pki(const fs::path& folder, const std::string& ca_name, const std::vector<std::string>& names) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    const std::string dir = "cd '" + folder.string() + "' && ";
    openssl(dir + "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=" +
            ca_name + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>&1");
    Pki pki;
    pki.ca = read_file(folder / "ca.pem");
    for (const auto& name : names) {
        openssl(dir + "openssl req -newkey rsa:2048 -nodes -keyout '" + name + ".key' -out '" + name +
                ".csr' -subj '/CN=" + name + "' 2>&1 && openssl x509 -req -in '" + name +
                ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -out '" + name + ".pem' -days 2 2>&1");
        pki.certs[name] = read_file(folder / (name + ".pem"));
        pki.keys[name] = read_file(folder / (name + ".key"));
    }
    return pki;
}

// The cloud's certificates answer for a tunnel whose controller is `server`
// and whose branch is `branch`.
inline json certificates_answer(const Pki& pki, const std::string& server, const std::string& branch) {
    return {{"ipsec_ca", pki.ca},
            {"ipsec_key", "-----BEGIN PRIVATE KEY-----\nCA KEY STAND-IN\n-----END PRIVATE KEY-----\n"},
            {"ipsec_server_cert", pki.certs.at(server)},
            {"ipsec_server_key", pki.keys.at(server)},
            {"ipsec_client_cert", pki.certs.at(branch)},
            {"ipsec_client_key", pki.keys.at(branch)}};
}

inline void insert_tunnel(int id, const std::string& name, const std::string& data_sql,
                          const std::string& edge_node_id_sql = "NULL", const std::string& type = "tunnel") {
    mysql("INSERT INTO network_interfaces (id, name, type, data, edge_node_id) VALUES (" + std::to_string(id) +
          ", " + name + ", '" + type + "', " + data_sql + ", " + edge_node_id_sql + ")");
}

// SQL text of a JSON value.
inline std::string sql_text(const json& value) {
    std::string text = platform::json_text::compact(value);
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// The stand-in cloud for the certificates and the public address, the
// node's credentials and SDN id.
class CloudNode {
public:
    CloudNode() {
        write_file("/etc/vesk/cloud_registration.json", R"J({"client_id": "node-7", "client_secret": "s3cret"})J");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::indented(json{{"config", cloud.url() + "/"}}, 4));
        library::database::kvlink::RedisClient("config").connection().json_set("Cloud", ".", json{{"token", "tok-1"}});
        library::database::kvlink::RedisClient("config").connection().json_set(
            "credential", ".", json{{"sdn_id", 5}, {"site_id", 3}, {"node_id", 9}});
        saved_url_ = library::helper::helper::ServiceSettings::config_service_url;
        library::helper::helper::ServiceSettings::config_service_url = cloud.url();
    }
    ~CloudNode() {
        library::helper::helper::ServiceSettings::config_service_url = saved_url_;
        fs::remove("/etc/vesk/service_urls.json");
    }
    void certificates(int id, const json& answer, int status = 200) {
        cloud.on("GET", "/interfaces/private/" + std::to_string(id) + "/certificates",
                 CannedReply{status, platform::json_text::compact(answer)});
    }
    std::vector<std::string> paths() const {
        std::vector<std::string> seen;
        for (const auto& request : cloud.requests()) seen.push_back(request.method + " " + request.path);
        return seen;
    }

    FakeCloud cloud;

private:
    std::string saved_url_;
};

}  // namespace vesk::testing::sitetunnel
