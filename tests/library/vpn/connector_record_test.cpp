// The tunnel address map (built from a devices configuration and interface
// files of the test's own, stored and read back), the strict IPv4 network
// test, and the connector record file with the object built around it.
// Python's json module is the oracle of the stored bytes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "library/helper/errors.hpp"
#include "library/vpn/connector.hpp"
#include "platform/apply.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace {

using library::vpn::connector::ConnectorHelper;
using library::vpn::connector::ConnectorTunnel;
using library::vpn::connector::ConnectorValueError;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;
using vesk::testing::read_file;
using vesk::testing::write_file;

// What python3's json.dumps writes for the JSON text in `file`.
std::string python_dumps(const fs::path& file, bool sort_keys) {
    // The path travels as argv[1] and not inside the script text, so quotes or blanks in it cannot
    // change the script. json.dumps escapes non-ASCII characters by default, and sys.stdout.write
    // adds no final newline, so the output can be compared byte for byte with a stored file.
    const auto result = platform::process::run_args(
        {"/usr/bin/python3", "-c",
         std::string("import json,sys; v=json.load(open(sys.argv[1], encoding='utf-8')); "
                     "sys.stdout.write(json.dumps(v, indent=4") +
             (sort_keys ? ", sort_keys=True" : "") + "))",
         file.string()},
        30);
    // A failing interpreter is a non-fatal failure here: the caller still gets the partial output
    // and its own comparison then fails as well, with Python's error text already reported.
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
}

// Gives each test a folder named after the process id, so that test processes running side by side
// do not share files, and points the helper's three paths into it.
class MapTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("connector-map-" + std::to_string(::getpid()));
        // Clears what an earlier process with the same id may have left. Only the interface folder
        // is made; the devices file and the stored map are missing until a test writes them.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "interfaces");
        helper_.devices_config = (dir_ / "devices").string();
        helper_.persistent_configs = (dir_ / "interfaces").string();
        helper_.tunnel_ips_path = (dir_ / "connector_tunnel_ips").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    ConnectorHelper helper_;
};

TEST_F(MapTest, BuiltFromDevicesAndInterfaceFiles) {
    const json devices = {
        {"Users",
         {{"u1", {{{"ip", "10.0.0.1"}}, {{"ip", "10.0.0.2"}}, {{"ip", ""}}}},
          {"u2", {{{"ip", nullptr}}, {{"mac", "aa"}}}},
          {"lab", {{{"ip", "10.0.0.9"}}}}}},
        {"Groups", {{"g1", {{{"ip", "10.0.1.1"}}, {{"ip", ""}}, {{"ip", "10.0.1.2"}}}}, {"g2", {{{"ip", ""}}}}}},
        {"Devices",
         {{"active", {{"aa:01", "10.0.2.1"}, {"aa:02", ""}}},
          {"local", {{"aa:01", "10.0.2.9"}}},
          {"guest", json::object()},
          {"bypass", json::object()},
          {"no_inspection", json::object()}}},
        {"Tags", {{"lab", {"10.0.3.0/24", "10.0.3.7"}}, {"t9", json::array()}, {"5", {"x"}}}},
    };
    // One input and its expected map. Without a value in devices the file is not written at all,
    // which differs from a file with empty content.
    struct Case {
        const char* what;
        std::optional<json> devices;
        std::map<std::string, json> files;  // below the interface folder
        json map;
    };
    // In the last case the id 5 first comes from the tag list ["x"] and is then replaced by the
    // interface's network. Interface 6 has an empty network, so it adds eth2 but no entry "6"; its
    // id is text while the id of 5 is a number. x7.config does not start with a digit and 8.conf
    // has the wrong ending, so neither adds anything.
    const Case cases[] = {
        {"no devices file, no interface file", std::nullopt, {}, json::object()},
        {"a user's last address, empty groups, later categories, tags over users",
         devices,
         {},
         // The devices file is written with sorted keys, as its writer does.
         {{"lab", {"10.0.3.0/24", "10.0.3.7"}},
          {"u1", "10.0.0.2"},
          {"g1", {"10.0.1.1", "10.0.1.2"}},
          {"g2", json::array()},
          {"aa:01", "10.0.2.9"},
          {"5", {"x"}},
          {"t9", json::array()}}},
        {"interface files over tags, a sub-folder, names starting with a digit only",
         devices,
         {{"5.config", {{"id", 5}, {"name", "eth1"}, {"ip", "192.168.5.1"}, {"network", "192.168.5.0/24"}}},
          {"sub/deeper/6.config", {{"id", "6"}, {"name", "eth2"}, {"ip", "192.168.6.1"}, {"network", ""}}},
          {"x7.config", {{"id", 7}, {"name", "eth3"}, {"ip", "192.168.7.1"}, {"network", "192.168.7.0/24"}}},
          {"8.conf", {{"id", 8}, {"network", "192.168.8.0/24"}}}},
         {{"u1", "10.0.0.2"},
          {"lab", {"10.0.3.0/24", "10.0.3.7"}},
          {"g1", {"10.0.1.1", "10.0.1.2"}},
          {"g2", json::array()},
          {"aa:01", "10.0.2.9"},
          {"t9", json::array()},
          {"5", "192.168.5.0/24"},
          {"eth1", "192.168.5.1"},
          {"eth2", "192.168.6.1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from an empty folder again, otherwise the interface files and the stored map of
        // the case before would leak into this one.
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "interfaces");
        // The sorted keys decide the order of the result: "lab" comes before "u1" among the users
        // and so leads the expected map, and it keeps that first place when the tag later replaces
        // its value.
        if (c.devices) write_file(helper_.devices_config, platform::json_text::indented(*c.devices, 4, true));
        for (const auto& [name, value] : c.files) {
            // Names such as sub/deeper/6.config need their folders before the file can be written.
            fs::create_directories((dir_ / "interfaces" / name).parent_path());
            write_file(dir_ / "interfaces" / name, platform::json_text::compact(value));
        }
        // Two ordered_json objects with the same entries in another order are unequal, so the case
        // with interface files is compared as plain nlohmann::json, which sorts its keys.
        const json map = helper_.new_tunnel_ips();
        // Key order is part of the map; files come in the search's order.
        if (c.files.empty())
            EXPECT_EQ(platform::json_text::compact(map), platform::json_text::compact(c.map));
        else
            EXPECT_EQ(nlohmann::json(map), nlohmann::json(c.map));

        helper_.write_tunnel_ips(map);
        const std::string stored = read_file(helper_.tunnel_ips_path);
        // Python reads the stored file and writes it anew in the order found, so this line checks
        // only the layout: four blanks of indent, escapes, no final newline. That the content is
        // right follows from reading the map back on the next line.
        EXPECT_EQ(stored, python_dumps(helper_.tunnel_ips_path, false));
        EXPECT_EQ(platform::json_text::compact(helper_.current_tunnel_ips()), platform::json_text::compact(map));
    }
}

TEST_F(MapTest, OfTwoFilesNamingOneInterfaceTheOneListedLaterWins) {
    write_file(dir_ / "interfaces/11.config", R"({"id": 11, "name": "eth1", "ip": "10.1.1.1"})");
    fs::create_directories(dir_ / "interfaces/b");
    write_file(dir_ / "interfaces/b/12.config", R"({"id": 12, "name": "eth1", "ip": "10.1.1.2"})");
    // The order in which find lists entries depends on the file system, so the expected address is
    // worked out from a listing of the same folder and not fixed in the test.
    const auto listing = vesk::testing::sh("find '" + (dir_ / "interfaces").string() + "' -name '[0-9]*.config'");
    // The file whose name stands further back in the listing is read last and overwrites eth1.
    // Neither file has a network, so eth1 is the single entry expected.
    const std::string later = listing.output.find("12.config") > listing.output.find("11.config") ? "10.1.1.2"
                                                                                                   : "10.1.1.1";
    EXPECT_EQ(helper_.new_tunnel_ips(), (json{{"eth1", later}}));
}

TEST_F(MapTest, FailuresThatEndTheBuildAndThoseThatDoNot) {
    // A search that fails (no folder) reads no interface file.
    helper_.persistent_configs = (dir_ / "missing").string();
    // The devices file is missing too, so both sources are empty and the result is an empty
    // object, not null and not an exception.
    EXPECT_EQ(helper_.new_tunnel_ips(), json::object());
    helper_.persistent_configs = (dir_ / "interfaces").string();

    // From text that does not parse to a wrong type in one section: a damaged devices file must
    // stop the build, since a map built from half of it would look complete.
    const std::pair<const char*, std::string> broken[] = {
        {"not JSON", "{\"Users\": "},
        {"no map", "[]"},
        {"no Users", R"({"Groups": {}, "Devices": {}})"},
        {"Tags no map", R"({"Users": {}, "Groups": {}, "Devices": {}, "Tags": []})"},
    };
    for (const auto& [what, text] : broken) {
        SCOPED_TRACE(what);
        write_file(helper_.devices_config, text);
        EXPECT_ANY_THROW(helper_.new_tunnel_ips());
    }
    // With the devices file gone, the exception expected below can come only from the interface
    // folder.
    fs::remove(helper_.devices_config);
    // A folder named like an interface file cannot be read.
    fs::create_directories(dir_ / "interfaces/9.config");
    EXPECT_ANY_THROW(helper_.new_tunnel_ips());

    // The stored map: none is an empty map, an empty file fails.
    EXPECT_EQ(helper_.current_tunnel_ips(), json::object());
    // An existing file of zero bytes is not JSON, so it counts as damaged and is not taken for an
    // empty map.
    write_file(helper_.tunnel_ips_path, "");
    EXPECT_ANY_THROW(helper_.current_tunnel_ips());
}

// The runtime folder lies in /tmp: when another user made it first, nothing
// in it widens the tunnels' selectors, and the map is not written there but
// in a folder of root's that takes its place.
TEST_F(MapTest, AFolderOfAnotherUserIsNeitherReadNorWritten) {
    // The same mode as /tmp: others may create entries here, which the next step needs, as it
    // makes the folder under the user nobody. Switching users and changing owners makes this test
    // depend on running as root.
    fs::permissions(dir_, fs::perms::all | fs::perms::sticky_bit);
    const fs::path shared = dir_ / "runtime";
    const std::string as_nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups ";
    const auto made = vesk::testing::sh(as_nobody + "mkdir '" + shared.string() + "'");
    // The rest of the test rests on the folder belonging to nobody, so it stops here if the folder
    // could not be made.
    ASSERT_EQ(made.status, 0) << made.output;
    // What the folder's owner put there for root to read.
    write_file(shared / "devices",
               R"({"Users": {"u1": [{"ip": "0.0.0.0/0"}]}, "Groups": {}, "Devices": {}})");
    write_file(shared / "connector_tunnel_ips", R"({"u1": "0.0.0.0/0"})");
    // The star stands outside the quotes so that the shell expands it. The files were written by
    // root and have to change owner to look like the other user's own.
    ASSERT_EQ(vesk::testing::sh("chown nobody:nogroup '" + shared.string() + "'/*").status, 0);
    // Shows that the file can be read, so the exceptions below come from the check of the folder
    // and not from a missing file or permission.
    ASSERT_EQ(read_file(shared / "connector_tunnel_ips"), R"({"u1": "0.0.0.0/0"})");
    helper_.devices_config = (shared / "devices").string();
    helper_.tunnel_ips_path = (shared / "connector_tunnel_ips").string();

    EXPECT_THROW(helper_.new_tunnel_ips(), platform::apply::ForeignFolderError);
    EXPECT_THROW(helper_.current_tunnel_ips(), platform::apply::ForeignFolderError);
    // The refused reads have left the other user's file as it was.
    EXPECT_EQ(read_file(shared / "connector_tunnel_ips"), R"({"u1": "0.0.0.0/0"})");
    // The writer puts a folder of root's in its place in one step, and what
    // the other user left there goes with theirs.
    helper_.write_tunnel_ips(json{{"u1", "10.0.0.1"}});
    // lstat does not follow links, so a link put in the folder's place would fail the directory
    // test instead of showing the data of its target.
    struct stat st {};
    ASSERT_EQ(::lstat(shared.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    // The mask takes in the setuid, setgid and sticky bits as well, so none of them may be set:
    // others can enter and list the folder but not write to it.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_FALSE(fs::exists(shared / "devices"));
    EXPECT_EQ(helper_.current_tunnel_ips(), (json{{"u1", "10.0.0.1"}}));
    // The folder is now root's, so the build no longer throws; the planted devices file is gone
    // and the interface folder is empty, which leaves an empty map.
    EXPECT_EQ(helper_.new_tunnel_ips(), json::object());
    // Sets up a folder of nobody's once more, since the writer replaced the first one; it now
    // serves as the target of the links below.
    fs::remove_all(shared);
    ASSERT_EQ(vesk::testing::sh(as_nobody + "mkdir '" + shared.string() + "'").status, 0);
    write_file(shared / "connector_tunnel_ips", R"({"u1": "0.0.0.0/0"})");
    ASSERT_EQ(vesk::testing::sh("chown nobody:nogroup '" + shared.string() + "'/*").status, 0);

    // In a folder of root's, a link in a file's place is no file: nothing is
    // read through it.
    const fs::path own = dir_ / "own";
    fs::create_directories(own);
    fs::create_symlink(shared / "devices", own / "devices");
    fs::create_symlink(shared / "connector_tunnel_ips", own / "connector_tunnel_ips");
    helper_.devices_config = (own / "devices").string();
    helper_.tunnel_ips_path = (own / "connector_tunnel_ips").string();
    // Unlike the foreign folder, which throws, a link in a file's place counts as a missing file
    // and gives an empty map.
    EXPECT_EQ(helper_.new_tunnel_ips(), json::object());
    EXPECT_EQ(helper_.current_tunnel_ips(), json::object());
    // The writer has to replace the link itself. Writing through it would change the file in the
    // other user's folder, which the comparison below would reveal.
    helper_.write_tunnel_ips(json{{"u1", "10.0.0.1"}});
    EXPECT_FALSE(fs::is_symlink(own / "connector_tunnel_ips"));
    EXPECT_EQ(read_file(shared / "connector_tunnel_ips"), R"({"u1": "0.0.0.0/0"})");
    EXPECT_EQ(helper_.current_tunnel_ips(), (json{{"u1", "10.0.0.1"}}));
}

TEST(Networks, StrictIpv4TestAndResolution) {
    const std::pair<json, bool> cases[] = {
        {"0.0.0.0/0", true},           {"10.1.0.0/16", true},         {"192.168.1.1", true},
        {"192.168.1.0/255.255.255.0", true}, {"192.168.1.0/0.0.0.255", true}, {"10.0.0.0/33", false},
        {"192.168.1.1/24", false},     {"192.168.1.0/255.0.255.0", false}, {"abc", false},
        {"", false},                   {nullptr, false},              {json::array({"10.0.0.0/8"}), false},
        {167772160, true},             {4294967295LL, true},          {4294967296LL, false},
        {-1, false},                   {"10.0.0.256", false},         {" 10.0.0.0/8", false},
        {"::1", false},
    };
    for (const auto& [value, valid] : cases) {
        SCOPED_TRACE(value.dump());
        EXPECT_EQ(ConnectorHelper::_is_valid_network(value), valid);
        // Both classes offer the test under the same name, and their answers must not drift apart.
        EXPECT_EQ(ConnectorTunnel::_is_valid_network(value), valid);
    }

    // The last key looks like a network but has host bits set, so it fails the strict test and is
    // found only as an id.
    const json map = {{"g", {"10.0.0.0/24", "10.0.1.0/24"}},
                      {"empty", json::array()},
                      {"u", "10.0.0.5"},
                      {"10.1.2.3/16", "10.1.0.0/16"}};
    const std::pair<json, json> resolved[] = {
        {"192.168.1.0/24", "192.168.1.0/24"},   // a network stands for itself
        {"g", "10.0.0.0/24,10.0.1.0/24"},       // a list joined without blanks
        {"empty", ""},                          // an empty list: no address
        {"u", "10.0.0.5"},
        {"10.1.2.3/16", "10.1.0.0/16"},         // host bits set: looked up as an id
        {"10.9.2.3/16", nullptr},
        {"missing", nullptr},
    };
    // Null and the empty string differ: null means the id is unknown, while the empty string means
    // it is known but has no address at present. Callers must not treat them alike.
    for (const auto& [id, network] : resolved) {
        SCOPED_TRACE(id.dump());
        EXPECT_EQ(ConnectorHelper::id2network(map, id), network);
    }
    // An entry of a list that is not text ends the lookup with an exception; it is neither skipped
    // nor turned into text.
    EXPECT_ANY_THROW(ConnectorHelper::id2network(json{{"bad", {"10.0.0.1", 5}}}, "bad"));
}

// ---------------------------------------------------------------------------
// The record and the object

constexpr int kId = 9407;

// Works on the fixed system paths, since the object forms its record path from the id alone. Each
// test starts with neither a record file nor a stored map.
class RecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Folders of this test's own over the shared ones, so that no other
        // reader of the connector records meets the broken ones made here.
        vesk::testing::private_node_folders();
        // Has to come after the private folders are in place, otherwise the folder and the broken
        // records would land in the shared ones.
        fs::create_directories("/etc/vesk/connector");
        path_ = "/etc/vesk/connector/" + std::to_string(kId) + ".config";
        fs::remove(path_);
        // Taken from a default helper, so that the file removed here is the very one a tunnel
        // built without a map reads.
        map_path_ = ConnectorHelper().tunnel_ips_path;
        fs::create_directories(fs::path(map_path_).parent_path());
        fs::remove(map_path_);
    }
    void TearDown() override {
        fs::remove(path_);
        fs::remove(map_path_);
    }
    static std::vector<std::string> errors() {
        // The log keeps growing over the cases of a test, so callers note its length first and
        // look only at the lines added after that.
        return vesk::testing::log_lines("/var/log/VESK/worker/error.log");
    }

    std::string path_;
    std::string map_path_;
};

TEST_F(RecordTest, StoredSortedIndentedOwnerOnlyWithoutFinalNewline) {
    const json record = {{"name", "hq"},
                         {"tunnels", {{{"phase2", {{"remote_networks", json::array()}, {"enabled", true}}}}}},
                         {"private_interface_id", kId},
                         {"site_id", 3},
                         {"phase1", {{"pre_shared_key", "s3cr\u00e9t"}, {"dh_group", "modp2048"}}},
                         {"parent", {{"payload", json::object()}, {"id", "e-1"}, {"ratio", 1.5}}},
                         {"local_peer", {{"name", "wan0"}, {"id", 5}}}};
    // Record and map are both given, so the constructor needs no file and the write below is the
    // first to touch the path.
    ConnectorTunnel tunnel(kId, record, json{{"x", "10.0.0.1"}});
    tunnel._write_config(record);
    EXPECT_EQ(read_file(path_), python_dumps(path_, true));
    // The record holds the pre-shared key, so group and others get no access: the mode is 0600.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The object in memory keeps the key order it was given, while the file is sorted. That is why
    // the record read back on the next line is compared without regard to order.
    EXPECT_EQ(tunnel.config, record);
    EXPECT_EQ(nlohmann::json(tunnel._read_config()), nlohmann::json(record));
    // Written again over an existing file: replaced, never appended to.
    json smaller = {{"name", "hq"}};
    tunnel._write_config(smaller);
    EXPECT_EQ(read_file(path_), "{\n    \"name\": \"hq\"\n}");
}

TEST_F(RecordTest, ConstructorTakesTheGivenRecordOrTheStoredOne) {
    const json stored_map = {{"lab", "10.0.3.0/24"}};
    // Stored at the default path, where the objects below look when they get no map or an empty
    // one.
    ConnectorHelper().write_tunnel_ips(stored_map);

    // No file: no record.
    ConnectorTunnel none(kId);
    EXPECT_TRUE(none.config.is_null());
    EXPECT_EQ(none.tunnel_ips, stored_map);
    EXPECT_EQ(none.config_path, path_);
    EXPECT_EQ(none.ipsec_config_path, "/etc/ipsec.d/9407.ipsec.conf");
    EXPECT_EQ(none.secrets_config_path, "/etc/ipsec.d/9407.ipsec.secrets");
    EXPECT_EQ(none.id, kId);

    // A given record reads no file, even an invalid one.
    write_file(path_, "{}");
    const json given = {{"name", "given"}};
    const json map = {{"u", "10.0.0.1"}};
    // The id is passed as text here, yet the object holds it as a number, as the check of id below
    // shows.
    ConnectorTunnel with_record(std::to_string(kId), given, map);
    EXPECT_EQ(with_record.config, given);
    EXPECT_EQ(with_record.tunnel_ips, map);
    EXPECT_EQ(with_record.id, kId);

    // An empty map as record reads the file; an empty map as map takes the
    // stored one.
    write_file(path_, R"({"name": "stored"})");
    ConnectorTunnel from_file(kId, json::object(), json::object());
    EXPECT_EQ(from_file.config, (json{{"name", "stored"}}));
    EXPECT_EQ(from_file.tunnel_ips, stored_map);
}

TEST_F(RecordTest, AnInvalidRecordFileIsLoggedAndRaisesDne) {
    // The first five texts are valid JSON but empty or zero values, which count as no record; the
    // last two do not parse, one cut short and one with a byte that is not UTF-8. A missing file,
    // in contrast, is accepted and leaves the record null.
    for (const std::string text : {"{}", "[]", "null", "0", "\"\"", "{\"name\": ", "{\"name\": \"\xff\"}"}) {
        SCOPED_TRACE(text);
        write_file(path_, text);
        const auto before = errors().size();
        try {
            ConnectorTunnel tunnel(kId);
            // Reached only if the constructor returns, which would mean that the broken record was
            // accepted.
            ADD_FAILURE() << "built";
        } catch (const library::helper::errors::ErrorText& error) {
            EXPECT_EQ(error.code(), "e_dne001");
            EXPECT_EQ(error.text(), path_ + " does not exist");
        }
        const auto lines = errors();
        // Has to be fatal: the search below starts at the old length, and an iterator beyond the
        // end would be undefined behaviour if the log had become shorter.
        ASSERT_GT(lines.size(), before);
        EXPECT_NE(std::find(lines.begin() + static_cast<long>(before), lines.end(),
                            "ERROR | ipsec: ipsec file is not valid !"),
                  lines.end());
        // The broken file stays on disk unchanged and is neither repaired nor deleted.
        EXPECT_EQ(read_file(path_), text);
    }
}

TEST_F(RecordTest, TheInterfaceIdIsAWholeNumberBeforeItFormsAPath) {
    // The id becomes part of file names under /etc, so path parts, blanks, signs, fractions and
    // shell text are refused. "007" is refused too, although it has only digits, so one number
    // cannot lead to two different paths.
    for (const json& id : {json("../1"), json("1 "), json("abc"), json(-1), json(1.5), json("007"), json(nullptr),
                           json("7;rm -rf /"), json::array({7})}) {
        SCOPED_TRACE(id.dump());
        // Record and map are given, so no file is read and the exception can come only from the
        // check of the id.
        EXPECT_THROW(ConnectorTunnel(id, json{{"name", "x"}}, json{{"a", "b"}}), ConnectorValueError);
    }
    EXPECT_EQ(ConnectorTunnel("12", json{{"name", "x"}}, json{{"a", "b"}}).config_path,
              "/etc/vesk/connector/12.config");
}

}  // namespace

// ---------------------------------------------------------------------------
// The static base rule sets (in the test's own namespace)

TEST(StaticRuleSets, JumpIntoTheConnectorChainsAndEmptyThem) {
    // iptables-restore refuses a rule that matches against a set that does not exist, so the sets
    // are made before any file is loaded. The -exist option lets the test run again where they are
    // already there.
    const auto sets = vesk::testing::sh(
        "for s in internalnet vpn_networks internal_gateways bypass bypassall vesk_services"
        " cloud_communication_ips noinspection ha_peers; do ipset create -exist $s hash:net; done");
    ASSERT_EQ(sets.status, 0) << sets.output;
    // Written exactly as iptables-save prints them, without any match, so that the whole traffic
    // of the built-in chain passes through the connector chain.
    const std::vector<std::string> jumps = {
        "-A PREROUTING -j CONNECTOR_ROUTING_MARK",       // mangle
        "-A PREROUTING -j CONNECTORPREROUTE",            // nat, before the port forwards
        "-A POSTROUTING -j CONNECTORPOSTROUTE",
        "-A INPUT -j CONNECTORINPUT",                    // filter
        "-A FORWARD -j CONNECTORINPUT",
        "-A FORWARD -j CONNECTOROUTPUT",
        "-A OUTPUT -j CONNECTOROUTPUT",
    };
    for (const char* name : {"all", "basic", "noips", "no_proxy"}) {
        SCOPED_TRACE(name);
        const std::string file = (vesk::testing::source_dir() / "scripts" /
                                  (std::string(name) + "_static_firewall_rules.rules")).string();
        // A connector's rule before the load is gone after it.
        vesk::testing::sh("iptables -N CONNECTORINPUT; iptables -A CONNECTORINPUT -s 10.0.0.1 -j ACCEPT"
                          " -m comment --comment 7");
        // Without --noflush, iptables-restore empties the tables that the file names before it
        // fills them, which is how the rule added above disappears. The -w option waits for the
        // lock if another iptables call holds it.
        const auto load = vesk::testing::sh("iptables-restore -w < '" + file + "'");
        ASSERT_EQ(load.status, 0) << load.output;
        // Without a table option the output holds the tables one after another, so a single text
        // serves the checks on mangle, nat and filter.
        const std::string saved = vesk::testing::sh("iptables-save").output;
        // The newlines on both sides demand a whole line, so a jump with an extra condition would
        // not pass for the plain one.
        for (const auto& jump : jumps) EXPECT_NE(saved.find("\n" + jump + "\n"), std::string::npos) << jump;
        EXPECT_EQ(saved.find("--comment 7"), std::string::npos);
        // Rules in a chain are tried from the top, so the connector chains must come before the
        // custom ones, whose verdict could otherwise end the walk first.
        EXPECT_LT(saved.find("-A PREROUTING -j CONNECTORPREROUTE"), saved.find("-A PREROUTING -j CUSTOMPREROUTE"));
        EXPECT_LT(saved.find("-A INPUT -j CONNECTORINPUT"), saved.find("-A INPUT -j CUSTOMINPUT"));
        EXPECT_LT(saved.find("-A FORWARD -j CONNECTOROUTPUT"), saved.find("-A FORWARD -j CUSTOMFRWD"));
        // The chains exist for the connectors' rules.
        for (const char* chain : {":CONNECTORINPUT - ", ":CONNECTOROUTPUT - ", ":CONNECTORPOSTROUTE - ",
                                  ":CONNECTORPREROUTE - ", ":CONNECTOR_ROUTING_MARK - "})
            EXPECT_NE(saved.find(chain), std::string::npos) << chain;
        // Flushing comes first because -X cannot delete a chain that still has rules or is the
        // target of a jump. The two policies are reset separately, as neither -F nor -X changes
        // them.
        vesk::testing::sh("for t in filter nat mangle; do iptables -t $t -F; iptables -t $t -X; done;"
                          " iptables -P INPUT ACCEPT; iptables -P FORWARD ACCEPT");
    }
}
