#pragma once
// The cloud side of the signature tests: the configuration service at the
// stand-in cloud with the node's credentials and token, the two markers
// cleared, and a control whose configuration remake is counted (the real
// one is tested with the configuration).

#include "ips_fixture.hpp"
#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"
#include "tests/support/fake_cloud.hpp"

namespace ips_test {

using vesk::testing::CannedReply;
using vesk::testing::FakeCloud;

class CountingIPS : public IPS {
public:
    bool remake_configuration() override {
        ++remakes;
        return remake_answer;
    }
    int remakes = 0;
    bool remake_answer = true;
};

inline json page(json entries, json next = nullptr) {
    json body = {{"entries", std::move(entries)}};
    if (!next.is_null()) body["meta"] = {{"links", {{"next", next}}}};
    return body;
}
inline CannedReply ok(const json& body) {
    return CannedReply{200, platform::json_text::compact(body)};
}
inline json sig(const std::string& category, const std::string& rule) {
    return {{"category", category}, {"rule", rule}, {"id", 1}};
}

class CloudTest : public IpsTest {
protected:
    void SetUp() override {
        IpsTest::SetUp();
        write_file("/etc/vesk/cloud_registration.json",
                   R"({"client_id": "node-7", "client_secret": "s3cret"})");
        write_file("/opt/control.setvesk/version", "3.1.0\n");
        write_file("/etc/vesk/service_urls.json",
                   platform::json_text::indented(json{{"config", cloud_.url() + "/"}}, 4));
        auto config = library::database::kvlink::RedisClient("config").connection();
        config.json_set("Cloud", ".", json{{"token", "tok-1"}});
        kv({"DEL", "IPS_UPDATE_FAILED", "ips_update_link"});
    }
    void TearDown() override {
        kv({"DEL", "IPS_UPDATE_FAILED", "ips_update_link"});
        std::error_code ignored;
        fs::remove("/etc/vesk/service_urls.json", ignored);
        IpsTest::TearDown();
    }
    // A command on the configuration store, its answer as text ("(nil)").
    static std::string kv(const std::vector<std::string>& words) {
        auto store = library::database::kvlink::RedisClient("config").connection();
        const json reply = store.execute_command(words);
        return reply.is_null() ? "(nil)" : reply.is_string() ? reply.get<std::string>() : reply.dump();
    }
    // The signature requests: path and query values.
    std::vector<std::string> ips_requests() const {
        std::vector<std::string> lines;
        for (const auto& request : cloud_.requests())
            if (request.path.rfind("/ips", 0) == 0) {
                std::string line = request.path;
                for (const auto& [key, value] : request.params) line += " " + key + "=" + value;
                lines.push_back(line);
            }
        return lines;
    }
    std::string link(const std::string& query) const { return cloud_.url() + "/ips?" + query; }
    static std::string rules_of(const std::string& category) {
        return read_file(std::string(kRules) + category + ".rules");
    }

    FakeCloud cloud_;
};

}  // namespace ips_test
