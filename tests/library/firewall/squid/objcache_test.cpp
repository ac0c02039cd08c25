// The web cache's settings store: the file in the site settings' layout,
// what a load keeps of a bad file, the fetch of the site's web-cache section
// (tested before anything is kept), and the proxy's configuration rendered
// from stored settings as the real "squid -k parse -f" judges it.

#include "library/firewall/objcache.hpp"

#include "library/helper/errors.hpp"
#include "library/helper/product.hpp"
#include "squid_fixture.hpp"

namespace squid_test {
namespace {

using library::firewall::objcache::ObjCache;
using library::helper::errors::ErrorText;

constexpr const char* kStore = kObjcacheSettings;

// The settings an ObjCache holds when no file exists. Tests copy this, change the members they
// expect to differ and compare the whole, so an unintended change in another member shows up too.
json defaults_json() {
    return json{{"cache_mode", "always"},           {"cache_memory", 256},
                {"max_object_size_in_memory", 512}, {"memory_replacement", "lru"},
                {"cache_replacement", "lru"},       {"min_object_size", 0},
                {"max_object_size", 4096}};
}

// Files are compared with this text byte for byte, so a change in indentation fails a test even
// when the values are right.
std::string layout(const json& value) {
    return platform::json_text::indented(value, 4, true);
}

class ObjCacheStore : public SquidTest {
protected:
    // Removing the file gives each test the defaults as its starting point, whatever an earlier
    // run left behind.
    void SetUp() override {
        SquidTest::SetUp();
        fs::remove(kStore);
    }
    // The store is an ordinary file that outlives the test. Left in place, it would change the
    // settings seen by tests that count on the defaults, such as those of the template context.
    void TearDown() override {
        fs::remove(kStore);
        SquidTest::TearDown();
    }
    // Wraps the given sections the way the site answer carries them, under "configurations". A
    // later call replaces the earlier answer, which lets one test play several states of the site.
    void site_answer(const json& configurations) {
        cloud_.on("GET", "/sites/12", CannedReply{200, json{{"configurations", configurations}}.dump()});
    }
    std::vector<std::string> new_errors() const { return new_lines(kWorkerErrors); }
};

TEST_F(ObjCacheStore, StoresInTheSiteLayoutAndKeepsUnknownMembers) {
    {
        // The block ends this object's life, so the values checked further down can only come from
        // the file.
        ObjCache cache;  // no file: the defaults
        EXPECT_EQ(cache.to_json(), defaults_json());
        cache.cache_mode = "dist";
        cache.max_object_size = 8192;
        EXPECT_TRUE(cache.save_settings());
    }
    json expected = defaults_json();
    expected["cache_mode"] = "dist";
    expected["max_object_size"] = 8192;
    EXPECT_EQ(read_file(kStore), layout(expected));
    // The expected mode is 0644: the owner writes, everyone reads. The mask drops the set-id and
    // sticky bits from the comparison.
    EXPECT_EQ(
        fs::status(kStore).permissions() & fs::perms::all,
        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(ObjCache().to_json(), expected);

    // A single setting rewrites its own member only; members the object does
    // not know stay, and so does the list the site settings fetch may write.
    write_file(kStore, layout(json::array({{{"cache_mode", "network"}, {"zone", "x"}}, {{"other", 1}}})));
    ObjCache cache;
    EXPECT_EQ(cache.cache_mode, "network");
    // Two settings change in memory but one setter is called. The file must show 64 for
    // cache_memory and still "network" for cache_mode, until set_cache_mode stores that one as
    // well.
    cache.cache_memory = 64;
    cache.cache_mode = "always";
    EXPECT_TRUE(cache.set_cache_memory());
    EXPECT_EQ(read_file(kStore),
              layout(json::array(
                  {{{"cache_memory", 64}, {"cache_mode", "network"}, {"zone", "x"}}, {{"other", 1}}})));
    EXPECT_TRUE(cache.set_cache_mode());
    EXPECT_EQ(json::parse(read_file(kStore))[0]["cache_mode"], "always");

    // The first store over the fetch's empty section.
    write_file(kStore, layout(json::array({json::object()})));
    ObjCache fresh;
    // The stored section ends up with this one member. A setter does not fill in the defaults of
    // the others, so they stay absent from the file.
    fresh.min_object_size = 2;
    EXPECT_TRUE(fresh.set_min_object_size());
    EXPECT_EQ(read_file(kStore), layout(json::array({{{"min_object_size", 2}}})));
    EXPECT_TRUE(new_errors().empty());
}

// A member the proxy's configuration cannot take keeps its default, with an
// error line naming it; the others are loaded.
TEST_F(ObjCacheStore, BadStoredMembersKeepTheirDefaults) {
    // Each value fails for its own reason: wrong letter case, a negative size, 2^40 + 1 (one above
    // the largest size), two blanks in a policy name, a map in place of text, digits given as
    // text, and a fraction type even though 64.0 is a whole number.
    write_file(kStore, layout(json{{"cache_mode", "Always"},
                                   {"cache_memory", -1},
                                   {"max_object_size_in_memory", 1099511627777LL},
                                   {"memory_replacement", "heap  LRU"},
                                   {"cache_replacement", {{"a", 1}}},
                                   {"min_object_size", "64"},
                                   {"max_object_size", 64.0}}));
    EXPECT_EQ(ObjCache().to_json(), defaults_json());
    const auto errors = new_errors();
    for (const char* name : {"cache_mode", "cache_memory", "max_object_size_in_memory", "memory_replacement",
                             "cache_replacement", "min_object_size", "max_object_size"}) {
        // The blank after the name matters. Without it a line about max_object_size_in_memory
        // would also satisfy the search for max_object_size.
        const bool named = std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
            return line.find("setting " + std::string(name) + " ") != std::string::npos;
        });
        EXPECT_TRUE(named) << name;
    }

    // Good and bad members side by side: 1099511627776 is exactly 2^40 and still accepted, and 0
    // is a valid size, while cache_memory falls back to 256 on its own.
    write_file(kStore, layout(json{{"cache_mode", "network"},
                                   {"cache_memory", true},
                                   {"min_object_size", 0},
                                   {"max_object_size", 1099511627776LL},
                                   {"cache_replacement", "heap GDSF"}}));
    json expected = defaults_json();
    expected["cache_mode"] = "network";
    expected["cache_replacement"] = "heap GDSF";
    expected["max_object_size"] = 1099511627776LL;
    EXPECT_EQ(ObjCache().to_json(), expected);  // true is no size the file takes

    // Text that is no JSON, a list whose first element is no map, and a bare string: loading any
    // of them yields the defaults and does not throw.
    for (const char* text : {"not json", "[1, 2]", "\"text\""}) {
        write_file(kStore, text);
        EXPECT_EQ(ObjCache().to_json(), defaults_json()) << text;
    }
}

TEST_F(ObjCacheStore, FetchStoresTheSiteSectionAndHoldsIt) {
    // "site_note" is a member ObjCache does not know and must reach the file. memory_replacement
    // is left out, so it is expected at its default below.
    const json section = {{"cache_mode", "network"},
                          {"cache_memory", 128},
                          {"cache_replacement", "heap LFUDA"},
                          {"site_note", "kept"}};
    // The section may arrive as a map, as text that contains JSON, or as a list holding the map.
    for (const json& given : {section, json(section.dump()), json::array({section})}) {
        SCOPED_TRACE(given.dump());
        fs::remove(kStore);
        site_answer({{"objcache", given}, {"proxy", "{}"}});
        ObjCache cache;
        EXPECT_TRUE(cache.request_webacache_options());
        // Text is parsed before it is stored, so the file holds the map and not a quoted string. A
        // list is stored as the list it was.
        const json stored = given.is_string() ? section : given;
        EXPECT_EQ(read_file(kStore), layout(stored));
        EXPECT_EQ(cache.cache_mode, "network");
        EXPECT_EQ(cache.cache_memory, 128);
        EXPECT_EQ(cache.cache_replacement, "heap LFUDA");
        EXPECT_EQ(cache.memory_replacement, "lru");
        // A fresh load agrees with the object that did the fetch, so what is held in memory is
        // what the file says.
        EXPECT_EQ(ObjCache().to_json(), cache.to_json());
    }
    const auto requests = cloud_.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().path, "/sites/12");
    EXPECT_EQ(requests.back().header("Authorization"), "Bearer tok-1");

    // A setter's value, then a refresh: the cloud's value wins.
    ObjCache cache;
    cache.cache_mode = "dist";
    cache.set_cache_mode();
    site_answer({{"objcache", {{"cache_mode", "always"}}}});
    EXPECT_TRUE(cache.request_webacache_options());
    EXPECT_EQ(cache.cache_mode, "always");
    EXPECT_EQ(ObjCache().cache_mode, "always");

    // What the new section leaves out is held at its default, as every fresh
    // load of the file holds it; so a later setter of the earlier value is no
    // "unchanged" short cut.
    cache.cache_memory = 64;
    cache.min_object_size = 9;
    cache.set_cache_memory();
    cache.set_min_object_size();
    site_answer({{"objcache", {{"cache_mode", "dist"}}}});
    EXPECT_TRUE(cache.request_webacache_options());
    EXPECT_EQ(cache.to_json(), ObjCache().to_json());
    EXPECT_EQ(cache.cache_memory, 256);
    EXPECT_EQ(cache.min_object_size, 0);
    EXPECT_EQ(cache.cache_mode, "dist");

    // A size the proxy's configuration cannot take fails the fetch with the
    // setters' error, as they refuse it: nothing is stored or held.
    const std::string before = read_file(kStore);
    // The two values lie just outside the accepted range on either side: a negative one, and 2^40
    // + 1, whose predecessor is still a valid size.
    for (const json& size : {json(-4), json((std::int64_t{1} << 40) + 1)}) {
        SCOPED_TRACE(size.dump());
        // cache_mode is valid here and stands before the bad size. It must not be taken over
        // either, hence the check that "dist" is still held.
        site_answer({{"objcache", {{"cache_mode", "network"}, {"min_object_size", size}}}});
        try {
            cache.request_webacache_options();
            ADD_FAILURE() << "accepted";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), "m_objcache009");
        }
        EXPECT_EQ(read_file(kStore), before);
        EXPECT_EQ(cache.cache_mode, "dist");
        EXPECT_EQ(cache.min_object_size, 0);
    }
}

TEST_F(ObjCacheStore, FetchWithoutSettingsIsFalseAndAFailedRequestRaises) {
    // "dist" is not the default mode, so finding it afterwards tells an untouched store from one
    // that was reset.
    write_file(kStore, layout(json{{"cache_mode", "dist"}}));
    const std::string before = read_file(kStore);
    struct Case {
        const char* name;
        CannedReply reply;
    };
    // All of these are successful replies that carry no settings, and the result is false without
    // an exception. An empty section counts as none in each of its three forms: map, text and
    // list.
    for (const Case& c :
         {Case{"empty answer", CannedReply{200, ""}}, Case{"null", CannedReply{200, "null"}},
          Case{"no configurations", CannedReply{200, R"({"id": 12})"}},
          Case{"no section", CannedReply{200, R"({"configurations": {"proxy": {}}})"}},
          Case{"empty map", CannedReply{200, R"({"configurations": {"objcache": {}}})"}},
          Case{"empty text", CannedReply{200, R"({"configurations": {"objcache": "{}"}})"}},
          Case{"empty list", CannedReply{200, R"({"configurations": {"objcache": [{}]}})"}}}) {
        SCOPED_TRACE(c.name);
        cloud_.on("GET", "/sites/12", c.reply);
        ObjCache cache;
        EXPECT_FALSE(cache.request_webacache_options());
        EXPECT_EQ(read_file(kStore), before);
        EXPECT_EQ(cache.cache_mode, "dist");
    }
    cloud_.on("GET", "/sites/12", CannedReply{500, R"({"detail": "down"})"});
    EXPECT_ANY_THROW(ObjCache().request_webacache_options());
    // A section that is present but is a number is an error, unlike the empty sections above,
    // which merely give false.
    cloud_.on("GET", "/sites/12", CannedReply{200, R"({"configurations": {"objcache": 5}})"});
    EXPECT_ANY_THROW(ObjCache().request_webacache_options());
    EXPECT_EQ(read_file(kStore), before);

    // Without a site id nothing is asked.
    library::database::kvlink::RedisClient("config").connection().json_set("credential", ".", json::object());
    // Clearing drops the requests recorded so far, so the empty list below speaks for this last
    // call alone.
    cloud_.clear();
    EXPECT_ANY_THROW(ObjCache().request_webacache_options());
    EXPECT_TRUE(cloud_.requests().empty());
}

// Fetched values reach squid.conf: each one is refused with its code before
// anything is stored or held.
TEST_F(ObjCacheStore, HostileFetchedValuesAreRefusedWithTheirCodes) {
    write_file(kStore, layout(json{{"cache_mode", "dist"}}));
    const std::string before = read_file(kStore);
    struct Case {
        const char* key;
        json value;
        const char* code;
    };
    // Text settings have two codes, one for a wrong type and one for a refused value: cache_mode 1
    // gives 001 and "Always" gives 002. Sizes have one code for both. A line break matters most,
    // because what follows it would become a directive of its own in squid.conf. The last value is
    // 2^64 - 1, which read as a signed 64-bit number would turn into -1.
    const std::vector<Case> cases = {
        {"cache_mode", "always\nexternal_acl_type x /bin/sh", "m_objcache002"},
        {"cache_mode", "$(id)", "m_objcache002"},
        {"cache_mode", "-k", "m_objcache002"},
        {"cache_mode", "Always", "m_objcache002"},
        {"cache_mode", 1, "m_objcache001"},
        {"cache_memory", 64.0, "m_objcache003"},
        {"cache_memory", "64", "m_objcache003"},
        {"cache_memory", json::object({{"a", 1}}), "m_objcache003"},
        {"max_object_size_in_memory", "-1", "m_objcache004"},
        {"memory_replacement", "heap  LRU", "m_objcache006"},
        {"memory_replacement", json::array({"lru"}), "m_objcache005"},
        {"cache_replacement", "lru\ncache_dir ufs /", "m_objcache008"},
        {"cache_replacement", false, "m_objcache007"},
        {"min_object_size", "1e3", "m_objcache009"},
        {"max_object_size", 18446744073709551615ULL, "m_objcache010"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump());
        // A good value before the bad one is not kept either.
        json section = {{"min_object_size", 7}};
        // Replaces the 7 when the case is about min_object_size itself; in the other cases the
        // section holds one good and one bad member.
        section[c.key] = c.value;
        site_answer({{"objcache", section}});
        ObjCache cache;
        try {
            cache.request_webacache_options();
            ADD_FAILURE() << "accepted";
        } catch (const ErrorText& error) {
            EXPECT_EQ(error.code(), c.code);
        }
        EXPECT_EQ(read_file(kStore), before);
        EXPECT_EQ(cache.cache_mode, "dist");
        EXPECT_EQ(cache.min_object_size, 0);  // not held either
    }
}

TEST_F(ObjCacheStore, StoredSettingsRenderAFileSquidTakes) {
    // Squid's check loads the certificate named in the configuration, so a usable CA has to exist
    // before the file is judged.
    write_file(kPem, make_ca(30));
    const std::string domain = library::helper::product::PRODUCT_DOMAIN;
    // The domain is a global that the rendering reads, so the previous value is put back at the
    // end for the tests that follow.
    library::helper::product::PRODUCT_DOMAIN = "vesk.example.com";
    const std::vector<std::string> policies = {"lru", "heap GDSF", "heap LFUDA", "heap LRU"};
    const std::vector<std::string> modes = {"always", "dist", "network"};
    // The modulo pairs four policies with three modes and shifts the second policy by one. For i =
    // 3 that gives "heap LRU" in memory, mode "always" and "lru" for cache_replacement, so every
    // policy is tried in both settings.
    for (std::size_t i = 0; i < policies.size(); ++i) {
        const std::string mode = modes[i % modes.size()];
        const std::string policy = policies[i];
        SCOPED_TRACE(mode + " / " + policy);
        write_file(kStore, layout(json{{"cache_mode", mode},
                                       {"cache_memory", 32},
                                       {"max_object_size_in_memory", 256},
                                       {"memory_replacement", policy},
                                       {"cache_replacement", policies[(i + 1) % policies.size()]},
                                       {"min_object_size", 1},
                                       {"max_object_size", 2048}}));
        // Built after the store is written, because the settings to render come from that file.
        Squid squid;
        squid.generate_configuration(json{{"networks", json::object()}});
        const std::string text = read_file(kConf);
        // The line break in the searched text ties the match to the end of the line, so nothing
        // may follow the policy name.
        EXPECT_NE(text.find("memory_replacement_policy " + policy + "\n"), std::string::npos);
        EXPECT_NE(text.find("cache_mem 32 MB\n"), std::string::npos);
        // Squid prints its complaints on the error stream; joining the streams brings them into
        // the failure message.
        const auto result = sh("squid -k parse -f " + std::string(kConf) + " 2>&1");
        // Shows the last 2000 characters. The size is compared first because the subtraction is
        // unsigned and would wrap for shorter output.
        EXPECT_EQ(result.status, 0) << result.output.substr(
            result.output.size() > 2000 ? result.output.size() - 2000 : 0);
    }
    library::helper::product::PRODUCT_DOMAIN = domain;
}

}  // namespace
}  // namespace squid_test
