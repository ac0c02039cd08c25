// Writes the node's identity from its registration at the cloud: the
// `credential` document in Redis database 1 (the pool "config"), where every
// program of the agent reads the node's, site's and SD-WAN's ids.
//
//   vesk-credential NODE_ID SITE_ID SDN_ID
//
// Each id is a whole number from 1, in decimal as written ("12", not "012",
// " 12" or "1e1"); the document holds them as JSON numbers. Other members of
// an existing document are kept. Status 0 when written; 2 for wrong
// arguments (nothing written); 1 when Redis refused (the error on standard
// error).

#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "library/database/kvlink.hpp"
#include "platform/json_text.hpp"

int main(int argc, char** argv) {
    using json = nlohmann::ordered_json;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::vector<std::string> names = {"node_id", "site_id", "sdn_id"};
    if (args.size() != names.size()) {
        std::cerr << "usage: vesk-credential NODE_ID SITE_ID SDN_ID\n";
        return 2;
    }
    std::vector<long long> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto id =
            platform::json_text::canonical_decimal(args[i], 1, std::numeric_limits<long long>::max());
        if (!id) {
            std::cerr << "vesk-credential: " << names[i] << " must be a whole number from 1, not "
                      << json(args[i]).dump() << "\n";
            return 2;
        }
        ids.push_back(*id);
    }
    try {
        auto redis = library::database::kvlink::RedisClient("config").connection();
        json document = redis.json_get("credential");
        if (document.is_null()) document = json::object();
        if (!document.is_object()) {
            std::cerr << "vesk-credential: the credential document in Redis database 1 is not a JSON object;"
                         " left as it is\n";
            return 1;
        }
        for (std::size_t i = 0; i < names.size(); ++i) document[names[i]] = ids[i];
        redis.json_set("credential", ".", document);
    } catch (const std::exception& error) {
        std::cerr << "vesk-credential: " << error.what() << "\n";
        return 1;
    }
    std::cout << "vesk-credential: the credential document holds node_id " << ids[0] << ", site_id " << ids[1]
              << ", sdn_id " << ids[2] << "\n";
    return 0;
}
