// The proxy's configuration: the template context from the network
// inventory, the rewrite of the user and group route rules, the whitelist,
// the rendered file judged by the real "squid -k parse -f", and hostile
// values that must never reach the file.

#include "library/helper/product.hpp"
#include "squid_fixture.hpp"

namespace squid_test {
namespace {

// Builds the document that template_context and generate_configuration take. The networks always
// end up under "networks", and "top" supplies members beside it, such as "vpn" or "ha_links",
// whose place at the top level matters to the result.
json inventory(json networks, json top = json::object()) {
    json data = std::move(top);
    data["networks"] = std::move(networks);
    return data;
}

// Routes are grouped by source type. Each group is present and empty, so a test fills in the ones
// it needs and the rest contribute nothing to the file.
json no_routes() {
    return json{{"no_source", json::array()}, {"ip", json::array()},    {"device", json::array()},
                {"user", json::array()},      {"group", json::array()}, {"interface", json::array()},
                {"network", json::array()}};
}

// Squid reads the file, reports and exits without starting the proxy; the exit status is the
// verdict. The last 3000 characters of its output are printed on a refusal, since the reason would
// otherwise be lost.
bool parses(const std::string& file) {
    const auto result = sh("squid -k parse -f " + file + " 2>&1");
    if (result.status != 0)
        std::cerr << result.output.substr(result.output.size() > 3000 ? result.output.size() - 3000 : 0);
    return result.status == 0;
}

class RenderTest : public SquidTest {
protected:
    // Rendering needs the product domain, and the later check by Squid needs a real CA file, so
    // both are in place before a test builds its first Squid.
    void SetUp() override {
        SquidTest::SetUp();
        write_file(kPem, make_ca(30));
        domain_ = library::helper::product::PRODUCT_DOMAIN;
        library::helper::product::PRODUCT_DOMAIN = "vesk.example.com";
    }
    // The domain is a process-wide global. Restoring it here also covers the test that sets it to
    // a refused value and does not put it back itself.
    void TearDown() override {
        library::helper::product::PRODUCT_DOMAIN = domain_;
        SquidTest::TearDown();
    }
    std::string domain_;
};

TEST_F(RenderTest, ContextFollowsTheInventory) {
    struct Case {
        const char* name;
        json data;
        std::vector<std::pair<std::string, json>> expected;  // JSON pointer into the context, value
    };
    const std::vector<Case> cases = {
        {"ssl_inspection false exempts its network; a list exempts only the listed ones",
         inventory({{"internal_networks",
                     {{{"network", "10.0.0.0/24"}, {"ssl_inspection", false}},
                      {{"network", "10.1.0.0/24"},
                       {"ssl_inspection", false},
                       {"no_inspection_networks", {"10.1.0.128/25"}}},
                      {{"network", "10.2.0.0/24"}, {"ssl_inspection", true}}}}}),
         {{"/network/internal_networks", {"10.0.0.0/24", "10.1.0.0/24", "10.2.0.0/24"}},
          {"/network/non_ssl_inspection_networks", {"10.0.0.0/24", "10.1.0.128/25"}}}},
        {"no key exempts nothing; a null flag exempts; twice listed once exempt",
         inventory({{"internal_networks",
                     {{{"network", "10.0.0.0/24"}},
                      {{"network", "10.3.0.0/24"}, {"ssl_inspection", nullptr}},
                      {{"network", "10.3.0.0/24"}, {"ssl_inspection", false}},
                      {{"network", ""}, {"ssl_inspection", false}}}}}),
         {{"/network/internal_networks", {"10.0.0.0/24", "10.3.0.0/24", "10.3.0.0/24"}},
          {"/network/non_ssl_inspection_networks", {"10.3.0.0/24"}}}},
        {"no gateways: false; absent lists false, empty lists stay",
         inventory({{"internal_gateways", json::array()}, {"edge_networks", json::array()}}),
         {{"/network/gateways", false},
          {"/network/connect_gateways", false},
          {"/network/vpn_networks", false},
          {"/network/edge_networks", json::array()},
          {"/network/internal_networks", json::array()}}},
        {"gateways: internal then connect",
         inventory({{"internal_gateways", {"10.0.0.1"}}, {"connect_gateways", {"100.64.0.1", "100.64.0.2"}}}),
         {{"/network/gateways", {"10.0.0.1", "100.64.0.1", "100.64.0.2"}},
          {"/network/connect_gateways", {"100.64.0.1", "100.64.0.2"}}}},
        {"the HA partners join the node's own addresses, once each",
         inventory({{"internal_gateways", {"10.0.0.1"}}},
                   {{"local_addresses", {"10.0.0.1", "10.82.0.1"}},
                    {"ha_links",
                     {{{"name", "ha0"}, {"ip", "10.82.0.1"}, {"pair_ip", "10.82.0.2"}},
                      {{"name", "ha1"}, {"ip", "10.83.0.1"}, {"pair_ip", nullptr}},
                      {{"name", "ha2"}, {"ip", "10.84.0.1"}, {"pair_ip", "10.82.0.2"}}}}}),
         {{"/network/gateways", {"10.0.0.1", "10.82.0.1", "10.82.0.2"}}}},
        {"VPN data only under networks: vpn false",
         inventory({{"vpn", {{"server", "10.8.0.0/24"}}}}),
         {{"/vpn", false}}},
        {"top-level vpn is passed on",
         inventory(json::object(), {{"vpn", {{"a", 1}}}}),
         {{"/vpn", {{"a", 1}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Squid squid;
        const json context = squid.template_context(c.data);
        // Checks just the listed places of the context. at() throws when a path is missing, so a
        // member that was left out cannot pass for one that is false.
        for (const auto& [pointer, value] : c.expected)
            EXPECT_EQ(context.at(json::json_pointer(pointer)), value) << pointer << " in " << context.dump();
        // These hold for each inventory: the antivirus state and the cache settings come from the
        // Squid object, here with its defaults, and not from the network data.
        EXPECT_EQ(context["antivirus"], true);
        EXPECT_EQ(context["objcache"], json({{"cache_mode", "always"},
                                             {"cache_memory", 256},
                                             {"max_object_size_in_memory", 512},
                                             {"memory_replacement", "lru"},
                                             {"cache_replacement", "lru"},
                                             {"min_object_size", 0},
                                             {"max_object_size", 4096}}));
    }
}

TEST_F(RenderTest, GateAndServicesComeFromTheServiceUrls) {
    const std::string config = cloud_.url() + "/";
    {
        Squid squid;
        const json context = squid.template_context(inventory(json::object()));
        EXPECT_EQ(context["gate"], "https://gate.example.net");
        // The order is part of the expectation: the service URLs first, then the product domain.
        EXPECT_EQ(context["services"], json({config, "https://gate.example.net", "vesk.example.com"}));
    }
    // The null case leaves the key out altogether, the other one stores an empty text. Both mean
    // that there is no gate.
    for (const json& gate : {json(""), json(nullptr)}) {
        json urls = {{"config", config}};
        if (!gate.is_null()) urls["gate"] = gate;
        write_service_urls(urls);
        Squid squid;
        const json context = squid.template_context(inventory(json::object()));
        EXPECT_EQ(context["gate"], false);
        // Without a gate the whole list is false, although the config URL is still set and would
        // have given an entry.
        EXPECT_EQ(context["services"], false);
    }
}

TEST_F(RenderTest, UserAndGroupRoutesNameTheirAddresses) {
    Squid squid;
    // Covers the ways a source can lack an address: an empty text, a record with a mac but no ip,
    // an empty device list, a null ip and an empty record. User 1 has two addresses and group 7
    // names one address twice.
    squid.configuration = {
        {"Users",
         {{"1", {{{"ip", "10.0.0.5"}}, {{"ip", "10.0.0.9"}}}},
          {"2", {{{"ip", ""}}}},
          {"3", {{{"mac", "aa"}}}},
          {"4", json::array()}}},
        {"Groups",
         {{"7", {{{"ip", "10.0.0.5"}}, {{"ip", "10.0.0.6"}}, {{"ip", "10.0.0.5"}}, {{"ip", nullptr}}}},
          {"8", {{{"ip", ""}}, json::object()}}}},
    };
    json routes = no_routes();
    routes["user"] = {{{"rule_id", 1}, {"source_id", "1"}, {"mark", 16}},
                      {{"rule_id", 2}, {"source_id", "2"}, {"mark", 17}},
                      {{"rule_id", 3}, {"source_id", "3"}, {"mark", 18}},
                      {{"rule_id", 4}, {"source_id", "4"}, {"mark", 19}},
                      {{"rule_id", 5}, {"source_id", "99"}, {"mark", 20}},
                      {{"rule_id", 6}, {"source_id", "1"}, {"mark", 21}}};
    // A group stands for all its members: the distinct addresses are joined with blanks in their
    // first order, and the null one is dropped. Groups 8 and 55 yield no address, so rules 8 and 9
    // disappear.
    routes["group"] = {{{"rule_id", 7}, {"source_id", "7"}, {"mark", 22}},
                       {{"rule_id", 8}, {"source_id", "8"}, {"mark", 23}},
                       {{"rule_id", 9}, {"source_id", "55"}, {"mark", 24}}};
    squid.active_route_rules = routes;
    squid.blacklist = {"bad.example", "bad.example", "worse.example"};
    const json context = squid.template_context(inventory(json::object()));
    // Users 2 and 3 have no address, 4 no device, 99 no entry: all four go,
    // and the record after each removal is still examined.
    EXPECT_EQ(context["active_route_rules"]["user"],
              json({{{"rule_id", 1}, {"source_id", "10.0.0.5"}, {"mark", 16}},
                    {{"rule_id", 6}, {"source_id", "10.0.0.5"}, {"mark", 21}}}));
    EXPECT_EQ(context["active_route_rules"]["group"],
              json({{{"rule_id", 7}, {"source_id", "10.0.0.5 10.0.0.6"}, {"mark", 22}}}));
    EXPECT_EQ(squid.active_route_rules, context["active_route_rules"]);  // rewritten in place
    // The doubled site is reduced to one entry, and the object's own list changes, as it does for
    // the routes.
    EXPECT_EQ(squid.blacklist.size(), 2u);
}

TEST_F(RenderTest, RenderedFilesPassSquidsOwnCheck) {
    struct Case {
        const char* name;
        bool antivirus;
        json service_urls;  // null: as the fixture wrote them
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // Marks are written in hexadecimal, so 255 becomes 0xff. A route without a source applies to
    // "all". Mark 0 is a real mark and gives 0x0, whereas the null mark of rule 14 keeps that
    // route out of the file. The second case sets only the config URL; without a gate neither the
    // redirect for devices not logged in nor the services list is written.
    const std::vector<Case> cases = {
        {"antivirus on, gate set",
         true,
         nullptr,
         {"icap_service vesk_av_req reqmod_precache bypass=1 icap://127.0.0.1:1344/squidclamav",
          "deny_info 302:https://gate.example.net vesk_not_logged_in",
          "acl vesk_services url_regex -i vesk.example.com",
          "tcp_outgoing_mark 0xff vesk_route_11",
          "acl vesk_route_11 src 10.0.0.5",
          "acl vesk_route_12 src 10.0.0.5 10.0.0.6",
          "acl vesk_route_13 src 192.168.7.0/24",
          "tcp_outgoing_mark 0x0 all",
          "acl vesk_no_inspection_networks src 10.0.1.0/24",
          "acl vesk_localnet src 10.0.0.0/24",
          "acl vesk_gateways dst 10.0.0.1",
          "cache_mem 256 MB",
          "memory_replacement_policy lru",
          "http_access deny !Safe_ports",
          "http_access deny CONNECT !SSL_ports",
          "http_access deny to_localhost",
          "http_access deny vesk_gateways !vesk_node_pages",
          "acl vesk_node_pages port 80 443 9999",
          "acl vesk_heartbeat_port port 8082",
          "http_access deny vesk_heartbeat_port"},
         {"vesk_route_14", "icap_enable off"}},
        {"antivirus off, no gate",
         false,
         json{{"config", "http://127.0.0.1:1/"}},
         {"icap_enable off"},
         {"icap_service", "deny_info", "url_regex -i vesk.example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written before the Squid object is built, so that the object starts out with the URLs of
        // this case.
        if (!c.service_urls.is_null()) write_service_urls(c.service_urls);
        Squid squid;
        squid.antivirus_state = c.antivirus;
        squid.configuration = {{"Users", {{"1", {{{"ip", "10.0.0.5"}}}}}},
                               {"Groups", {{"2", {{{"ip", "10.0.0.5"}}, {{"ip", "10.0.0.6"}}}}}}};
        json routes = no_routes();
        routes["user"] = {{{"rule_id", 11}, {"source_id", "1"}, {"mark", 255}}};
        routes["group"] = {{{"rule_id", 12}, {"source_id", "2"}, {"mark", 256}}};
        routes["ip"] = {{{"rule_id", 13}, {"source_id", "192.168.7.9/24"}, {"mark", 257}},
                        {{"rule_id", 14}, {"source_id", "192.168.8.0/24"}, {"mark", nullptr}}};
        routes["no_source"] = {{{"rule_id", 15}, {"mark", 0}}};
        routes["device"] = {{{"rule_id", 16}, {"source_id", "aa:bb:cc:dd:ee:ff"}, {"mark", 3}}};
        squid.active_route_rules = routes;
        squid.generate_configuration(inventory({{"internal_networks",
                                                 {{{"network", "10.0.0.0/24"}, {"ssl_inspection", true}},
                                                  {{"network", "10.0.1.0/24"}, {"ssl_inspection", false}}}},
                                                {"internal_gateways", {"10.0.0.1"}},
                                                {"edge_networks", {"172.16.0.0/12"}}}));
        const std::string text = read_file(kConf);
        for (const auto& line : c.present) EXPECT_NE(text.find(line + "\n"), std::string::npos) << line;
        for (const auto& part : c.absent) EXPECT_EQ(text.find(part), std::string::npos) << part;
        EXPECT_TRUE(parses(kConf));
    }
}

TEST_F(RenderTest, SquidRefusesTheFileWithoutAUsableCa) {
    Squid squid;
    squid.generate_configuration(inventory(json::object()));
    // The same file passes with the CA in place. The refusals below can therefore only be due to
    // the PEM file, as the configuration is not rendered again.
    ASSERT_TRUE(parses(kConf));
    // The frame of a certificate around content that is none: the file exists and looks right from
    // outside, but cannot be loaded.
    write_file(kPem, "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n");
    EXPECT_FALSE(parses(kConf));
    fs::remove(kPem);
    EXPECT_FALSE(parses(kConf));
}

TEST_F(RenderTest, WhitelistIsCreatedOnceAndBackupTakenFirst) {
    // Stands for the configuration in force before the run. It must be copied to the backup before
    // the new text replaces it.
    write_file(kConf, "old configuration\n");
    {
        Squid squid;
        squid.generate_configuration(inventory(json::object()));
    }
    // A missing whitelist is created holding a single line break.
    EXPECT_EQ(read_file(kWhitelist), "\n");
    EXPECT_EQ(read_file(kBackup), "old configuration\n");
    // From now on the file has content of its own, and the second run has to leave it as it is.
    // Creating the whitelist on every run would wipe the entries.
    write_file(kWhitelist, "allowed.example\n");
    Squid squid;
    squid.generate_configuration(inventory(json::object()));
    EXPECT_EQ(read_file(kWhitelist), "allowed.example\n");
}

TEST_F(RenderTest, MissingInputsRaiseBeforeTheFileIsWritten) {
    write_file(kConf, "in force\n");
    Squid squid;
    EXPECT_ANY_THROW(squid.generate_configuration(json::object()));  // no networks
    // The network is given as plain text instead of a map with a "network" member, so reading the
    // entry fails.
    EXPECT_ANY_THROW(squid.generate_configuration(inventory({{"internal_networks", {"10.0.0.0/24"}}})));
    EXPECT_EQ(read_file(kConf), "in force\n");
}

TEST_F(RenderTest, HostileValuesNeverReachTheFile) {
    // Starts with a valid network, so a check that looks at the beginning alone would let it
    // through. The line break would turn the rest into a directive.
    const std::string injected = "10.0.0.0/24\nexternal_acl_type evil %SRC /bin/sh";
    struct Case {
        const char* name;
        // Takes both the object and the inventory, because some values reach the file from the
        // network data and others from the object's own members.
        std::function<void(Squid&, json&)> plant;
    };
    // Accepts any JSON value, so the same helper can plant a number as well as text.
    const auto network_entry = [](const json& network) {
        return json{{"internal_networks", {{{"network", network}}}}};
    };
    const std::vector<Case> cases = {
        {"internal network with a directive",
         [&](Squid&, json& d) { d["networks"] = network_entry(injected); }},
        {"internal network $(...)", [&](Squid&, json& d) { d["networks"] = network_entry("$(reboot)"); }},
        {"internal network with a blank",
         [&](Squid&, json& d) { d["networks"] = network_entry("10.0.0.0 /24"); }},
        {"internal network no network", [&](Squid&, json& d) { d["networks"] = network_entry("intranet"); }},
        {"internal network not text", [&](Squid&, json& d) { d["networks"] = network_entry(42); }},
        {"no-inspection network",
         [&](Squid&, json& d) {
             d["networks"] = {{"internal_networks",
                               {{{"network", "10.0.0.0/24"}, {"no_inspection_networks", {injected}}}}}};
         }},
        {"internal gateway",
         [&](Squid&, json& d) {
             d["networks"] = {{"internal_gateways", {"10.0.0.1 all"}}};
         }},
        {"connect gateway",
         [&](Squid&, json& d) {
             d["networks"] = {{"connect_gateways", {"10.0.0.0/8"}}};
         }},
        {"edge network",
         [&](Squid&, json& d) {
             d["networks"] = {{"edge_networks", {injected}}};
         }},
        {"VPN network",
         [&](Squid&, json& d) {
             d["networks"] = {{"vpn_networks", "10.8.0.0/24"}};
         }},
        {"cache mode",
         [&](Squid& s, json&) { s.objcache.cache_mode = "always\nexternal_acl_type x /bin/sh"; }},
        {"cache policy", [&](Squid& s, json&) { s.objcache.memory_replacement = "heap LRU\ncache_dir"; }},
        {"cache size", [&](Squid& s, json&) { s.objcache.cache_memory = -5; }},
        {"service URL",
         [&](Squid& s, json&) {
             // The gate is fine here and the refusal comes from the "log" entry, so URLs other
             // than the gate are tested too.
             s.service_urls = {{"gate", "https://gate.example.net"},
                               {"log", "https://x\nexternal_acl_type e /bin/sh"}};
         }},
        {"gate URL",
         [&](Squid& s, json&) {
             s.service_urls = {{"gate", "https://gate example"}};
         }},
        {"blocked site", [&](Squid& s, json&) { s.blacklist = {"bad.example\nhttp_access allow all"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written anew for every case, so that each one proves for itself that the file in force
        // was not touched.
        write_file(kConf, "in force\n");
        Squid squid;
        // Empty routes leave the planted value as the one thing that can be refused.
        squid.active_route_rules = no_routes();
        json data = inventory(json::object());
        c.plant(squid, data);
        // The exact type is required. A stray JSON exception would mean that the value was
        // stumbled over and not recognised as unfit.
        EXPECT_THROW(squid.generate_configuration(data), library::firewall::squid::ConfigurationError);
        EXPECT_EQ(read_file(kConf), "in force\n");
    }
    // The domain is part of the rendered services and is held to the same rule. TearDown restores
    // it.
    library::helper::product::PRODUCT_DOMAIN = "vesk.example.com\nexternal_acl_type";
    Squid squid;
    EXPECT_THROW(squid.generate_configuration(inventory(json::object())),
                 library::firewall::squid::ConfigurationError);
    EXPECT_EQ(read_file(kConf), "in force\n");
}

// A route whose values the file cannot take is left out on its own, with a
// line naming it: the file is written with every other route, so one stored
// route never stops every later render.
TEST_F(RenderTest, HostileRouteValuesLeaveOutTheirRouteAlone) {
    const std::string injected = "10.70.6.0/24\nhttp_access allow all";
    Squid squid;
    // Groups 3 and 4 each mix a good address with a bad one. The route is then dropped as a whole,
    // not written with the addresses that remain, because it would cover fewer devices than it was
    // meant for.
    squid.configuration = {{"Users", {{"1", {{{"ip", "10.0.0.5\nhttp_access allow all"}}}},
                                      {"2", {{{"ip", "10.0.0.7"}}}}}},
                           {"Groups", {{"3", {{{"ip", "10.0.0.5"}}, {{"ip", "all"}}}},
                                       {"4", {{{"ip", "10.0.0.8"}}, {{"ip", 42}}}}}}};
    json routes = no_routes();
    routes["user"] = {{{"rule_id", 1}, {"source_id", "1"}, {"mark", 1}},
                      {{"rule_id", 20}, {"source_id", "2"}, {"mark", 20}}};
    routes["group"] = {{{"rule_id", 2}, {"source_id", "3"}, {"mark", 2}},
                       {{"rule_id", 3}, {"source_id", "4"}, {"mark", 3}}};
    // The rule id becomes part of the ACL's name, so it is tested like the source: "6 src all"
    // would otherwise add words to the line. The last entry is no map and has no id to report.
    routes["ip"] = {{{"rule_id", 4}, {"source_id", injected}, {"mark", 4}},
                    {{"rule_id", 5}, {"source_id", "$(id)"}, {"mark", 5}},
                    {{"rule_id", "6 src all"}, {"source_id", "10.0.0.1"}, {"mark", 6}},
                    {{"rule_id", 21}, {"source_id", "10.70.7.0/24"}, {"mark", 21}},
                    "not a map"};
    // A mark has to be a whole number that is not negative; text, 1.5 and -1 each cost their route
    // its place, and 22 remains.
    routes["no_source"] = {{{"rule_id", 7}, {"mark", "1 all\nexternal_acl_type"}},
                           {{"rule_id", 8}, {"mark", 1.5}},
                           {{"rule_id", 9}, {"mark", -1}},
                           {{"rule_id", 22}, {"mark", 22}}};
    squid.active_route_rules = routes;
    squid.generate_configuration(inventory(json::object()));

    const std::string text = read_file(kConf);
    // The blank after the number keeps "vesk_route_2 " from matching the good routes 20 and 21,
    // which must be in the file.
    for (const char* part : {"http_access allow all", "$(id)", "vesk_route_1 ", "vesk_route_2 ", "vesk_route_3 ",
                             "vesk_route_4 ", "vesk_route_5 ", "vesk_route_6"})
        EXPECT_EQ(text.find(part), std::string::npos) << part;
    // The ids equal the marks here, so 20, 21 and 22 must show up as 0x14, 0x15 and 0x16.
    for (const char* line : {"acl vesk_route_20 src 10.0.0.7", "acl vesk_route_21 src 10.70.7.0/24",
                             "tcp_outgoing_mark 0x14 vesk_route_20", "tcp_outgoing_mark 0x15 vesk_route_21",
                             "tcp_outgoing_mark 0x16 all"})
        EXPECT_NE(text.find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_TRUE(parses(kConf));

    // Picks the lines about dropped routes out of the error log and cuts off what stands before
    // "route rule", so the rest can be compared from its start.
    std::vector<std::string> left_out;
    for (const auto& line : new_lines(kWorkerErrors))
        if (line.find("library.firewall.squid.generate_configuration: route rule ") != std::string::npos)
            left_out.push_back(line.substr(line.find("route rule ")));
    // The order is that of the examination: user, group, ip and then routes without a source. Ids
    // are written as JSON, so the text id keeps its quotes, and the entry that is no map is
    // reported as null.
    const std::vector<std::string> ids = {"1", "2", "3", "4", "5", "\"6 src all\"", "null", "7", "8", "9"};
    // Stops the test when the counts differ, since the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(left_out.size(), ids.size()) << testing::PrintToString(left_out);
    for (std::size_t n = 0; n < ids.size(); ++n)
        EXPECT_EQ(left_out[n].rfind("route rule " + ids[n] + " left out of the proxy configuration: refused", 0),
                  0u)
            << left_out[n];
}

TEST(SquidFilters, IntToHex) {
    // A negative number is written as a sign and its magnitude, not in two's complement. The
    // smallest 64-bit value is the edge case: its magnitude 2^63 does not fit the signed type, so
    // simply negating it would overflow.
    const std::vector<std::pair<json, std::string>> cases = {
        {255, "0xff"},
        {0, "0x0"},
        {-1, "-0x1"},
        {4096, "0x1000"},
        {json(4294967295U), "0xffffffff"},
        {json(std::numeric_limits<long long>::min()), "-0x8000000000000000"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(Squid::int_to_hex(value), text) << value;
    // Nothing is converted on the way: digits in text, a fraction, null and true are each refused,
    // although a boolean could pass for 1.
    for (const json& bad : {json("12"), json(1.5), json(nullptr), json(true)})
        EXPECT_THROW(Squid::int_to_hex(bad), std::invalid_argument) << bad;
}

TEST(SquidFilters, PurifyUrl) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", ""},
        {"www.example.com", ".example.com"},
        {"http://www.example.com", ".example.com"},
        {"https://www.example.com/path?q=1", ".example.com/path?q=1"},
        {".http://www.example.com", ".example.com"},
        {".https://www.example.com", ".example.com"},
        {"http://example.com:8080", ".example.com:8080"},
        {"https://example.com", ".example.com"},
        {".http://example.com", ".example.com"},
        {".https://example.com", ".example.com"},
        {".example.com", ".example.com"},
        {".www.example.com", ".www.example.com"},
        {"example.com", ".example.com"},
        {"HTTP://example.com", ".HTTP://example.com"},
    };
    for (const auto& [url, expected] : cases)
        EXPECT_EQ(Squid::purify_url(url), expected) << url.value_or("(none)");
}

}  // namespace
}  // namespace squid_test
