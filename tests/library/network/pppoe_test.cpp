// PPPoE uplinks: loading, saving with the peer and secrets files (golden
// texts, modes, quoting), refusing values that would add pppd options, pppd
// reading the rendered peer file, and the link commands through shims (this
// kernel has no PPP).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "library/database/kvlink.hpp"
#include "library/helper/settings.hpp"
#include "library/network/wan.hpp"
#include "tests/library/network/network_fixture.hpp"

namespace net = library::network::network;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using library::database::kvlink::RedisClient;
using library::helper::settings::Paths;
using vesk::testing::mysql;
using vesk::testing::read_file;
using vesk::testing::sh;
using vesk::testing::Shim;
using vesk::testing::write_file;
using vesk::testing::network::delete_link;
using vesk::testing::network::make_tap;
using vesk::testing::network::PrivateHost;
using vesk::testing::network::RegenerationRecorder;

namespace {

// The two secrets files are compared as whole texts below, because a refused or failed rendering
// has to leave both exactly as they were.
const std::string kPap(Paths::System::pppoe_pap_configuration);
const std::string kChap(Paths::System::pppoe_chap_configuration);

// Each test starts with empty private folders for pppd and the routing tables, freshly installed
// templates and a tap as the carrier, so a file found later was written by that test.
class Pppoe : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        vesk::testing::private_tmpfs(std::string(Paths::System::iproute));
        vesk::testing::private_tmpfs("/etc/ppp");
        vesk::testing::install_templates("templates/network", std::string(Paths::Assets::network));
        // make_tap throws if the name is taken, so a tap left behind goes first; delete_link
        // ignores the failure when there is none.
        delete_link("ptap1");
        make_tap("ptap1");
    }
    void TearDown() override { delete_link("ptap1"); }

    // Answers null for an absent row, so is_null() on the result proves that nothing was stored
    // under that id.
    static json row(int id) {
        const json rows = mysql("SELECT * FROM network_interfaces WHERE id = " + std::to_string(id));
        return rows.empty() ? json() : rows[0];
    }

    // Builds the record in memory only. The constructor loads the row if the id has one, then
    // these four fields replace what it found; nothing is written before save.
    static net::PPPOE uplink(int id, const std::string& name, const json& username, const json& password) {
        net::PPPOE record(id);
        record.name = name;
        record.physical_interface = "ptap1";
        record.username = username;
        record.password = password;
        return record;
    }

    // A file that cannot be read by stat gives mode 0, so a missing file fails the comparison with
    // 0600. The mask drops the file type bits.
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }

    // Members are constructed before SetUp runs, and this one depends on it: PrivateHost enters
    // the private mounts first, and SetUp then places its tmpfs folders inside them.
    PrivateHost host;
    RegenerationRecorder regenerations;
};

TEST_F(Pppoe, Loading) {
    // No row has this id. The constructor does not fail: it clears exists, keeps the id and fills
    // in the defaults that a new uplink starts from.
    const net::PPPOE missing(5);
    EXPECT_FALSE(missing.exists);
    EXPECT_EQ(missing.id, 5);
    EXPECT_TRUE(missing.name.is_null());
    EXPECT_EQ(missing.mac, "");
    EXPECT_EQ(missing.type, "pppoe");
    EXPECT_EQ(missing.mptcp_mode, "on");
    EXPECT_EQ(missing.bond_mode, "on");
    EXPECT_EQ(missing.mtu, 1492);
    EXPECT_TRUE(missing.username.is_null());

    mysql(
        "INSERT INTO network_interfaces (id, name, type, ip, network, gateway, netmask, version, data) "
        "VALUES "
        "(6, 'ppp6', 'pppoe', '1.2.3.4', '1.2.3.0/24', '1.2.3.1', '255.255.255.0', NULL, "
        "'{\"mtu\": null, \"mptcp_mode\": \"backup\"}'), (7, 'ppp7', 'pppoe', NULL, NULL, NULL, NULL, 'v4', "
        "'{}')");
    // Data with any key replaces the defaults as a whole: the explicit null stays null, and
    // bond_mode, which row 6 does not name, is unset instead of "on". The empty object of row 7
    // counts as no data, so there the defaults stand.
    const net::PPPOE with_data(6);
    EXPECT_TRUE(with_data.exists);
    EXPECT_TRUE(with_data.mtu.is_null()) << "null, not 1492";
    EXPECT_FALSE(with_data.bond_mode.has_value());
    // An unset bond_mode is left out of the attributes altogether, not given as null.
    EXPECT_FALSE(with_data.attributes().contains("bond_mode"));
    EXPECT_EQ(with_data.mptcp_mode, "backup");
    EXPECT_TRUE(with_data.version.is_null());
    // Row 6 stores all four addresses, but the record does not take them over. The next test shows
    // the other half of this rule: saving with a null address leaves the stored column as it is.
    for (const auto* address : {&with_data.ip, &with_data.network, &with_data.gateway, &with_data.netmask})
        EXPECT_TRUE(address->is_null());
    const net::PPPOE empty_data(7);
    EXPECT_EQ(empty_data.bond_mode, "on");
    EXPECT_EQ(empty_data.mtu, 1492);
    EXPECT_EQ(empty_data.attributes()["bond_mode"], "on");
}

// Follows one uplink through its life: saved as new, checked in the database, Redis and the files,
// read by pppd, loaded and saved again, and at last destroyed.
TEST_F(Pppoe, SaveWritesRowFilesAndDocument) {
    // A row without data gives no secrets line.
    mysql("INSERT INTO network_interfaces (id, name, type, data) VALUES (9, 'ppp9', 'pppoe', NULL)");
    // Both credentials hold blanks, quotes and backslashes, the characters that have to be escaped
    // in the JSON column as well as in pppd's files.
    auto record = uplink(3, "ppp0", R"(user "q" \b)", R"(pa ss\"word)");
    record.routing_mark = 3;
    record.mtu = 1480;
    record.mac = "02:00:00:00:00:03";
    ASSERT_TRUE(record.save());

    // Compared as text, so the order of the keys and the blanks between them count too. An absent
    // VLAN id is stored as null, while the default bond_mode is not stored at all.
    EXPECT_EQ(row(3)["data"],
              R"({"mptcp_mode": "on", "routing_mark": 3, "username": "user \"q\" \\b", "password": )"
              R"("pa ss\\\"word", "mtu": 1480, "vlan_id": null, "physical_interface": "ptap1"})");
    EXPECT_EQ(row(3)["static"], "false");
    // A backslash is doubled and a quote gets a backslash before it. The password's two characters
    // \" therefore become the four characters \\\" in the file; the literal here doubles them once
    // more for C++.
    const std::string secrets_line = "\"user \\\"q\\\" \\\\b\"\t*\t\"pa ss\\\\\\\"word\"\t*\n";
    EXPECT_EQ(read_file(kPap),
              "# Secrets for authentication using PAP, rewritten from the PPPoE uplinks.\n"
              "# client\tserver\tsecret\tIP addresses\n" +
                  secrets_line);
    EXPECT_EQ(read_file(kChap),
              "# Secrets for authentication using CHAP, rewritten from the PPPoE uplinks.\n"
              "# client\tserver\tsecret\tIP addresses\n" +
                  secrets_line);
    // The passwords stand in these files as plain text, so only the owner may read them.
    EXPECT_EQ(mode_of(kPap), 0600u);
    EXPECT_EQ(mode_of(kChap), 0600u);

    const std::string peer =
        read_file(library::helper::settings::fill(Paths::System::pppoe_configuration, "ppp0"));
    // The carrier follows the nic- prefix, and the record's one MTU is written twice, as mtu and
    // as mru.
    EXPECT_NE(
        peer.find(
            "plugin pppoe.so\nnic-ptap1\nifname ppp0\nuser \"user \\\"q\\\" \\\\b\"\nmtu 1480\nmru 1480\n"),
        std::string::npos)
        << peer;
    EXPECT_EQ(peer.find("pa ss"), std::string::npos) << "no password in the peer file";
    // The table number is the routing mark plus 100: mark 3 gives 103, and mark 7 in a later test
    // gives 107.
    EXPECT_EQ(read_file(std::string(Paths::System::iproute) + "ppp0.conf"), "103 ppp0table");
    // The Redis entry is keyed by the id as text, not by the name, so destroy can be checked under
    // the same key.
    EXPECT_EQ(RedisClient("wan").connection().json_get("3"), (json{{"mark", 3}, {"name", "ppp0"}}));
    EXPECT_EQ(RedisClient("config").connection().get("tunnel_mtu"), "1420") << "PPPoE MTUs do not count";
    EXPECT_EQ(regenerations.names(), (std::vector<std::string>{"configure_interfaces"}));

    // pppd reads the peer file. Its PPPoE plugin loads and takes the carrier,
    // then stops (1) where the kernel has no PPPoE. Without the plugin lines
    // every other option parses, and pppd only misses its device; an unknown
    // option line is refused by name.
    const std::string peer_path = library::helper::settings::fill(Paths::System::pppoe_configuration, "ppp0");
    // With dryrun pppd parses its options and exits without opening a connection.
    const auto full = sh("pppd file " + peer_path + " dryrun");
    EXPECT_TRUE(full.status == 0 ||
                (full.status == 1 && full.output.find("kernel does not support PPPoE") != std::string::npos))
        << full.status << ": " << full.output;
    EXPECT_NE(full.output.find("Plugin pppoe.so loaded"), std::string::npos) << full.output;
    // The nic- line is an option that the plugin brings, so it has to go together with the plugin
    // line or pppd would stop at it.
    write_file("/etc/ppp/peers/options-only", sh("grep -v -e '^plugin ' -e '^nic-' " + peer_path).output);
    const auto options = sh("pppd file /etc/ppp/peers/options-only dryrun");
    EXPECT_EQ(options.status, 2) << options.output;
    EXPECT_NE(options.output.find("no device specified"), std::string::npos) << options.output;
    // The counter-check for the run before: both exit with 2, so only the message tells a missing
    // device from a refused option.
    write_file("/etc/ppp/peers/injected", read_file("/etc/ppp/peers/options-only") + "no-such-option-here\n");
    const auto injected = sh("pppd file /etc/ppp/peers/injected dryrun");
    EXPECT_EQ(injected.status, 2);
    EXPECT_NE(injected.output.find("unrecognized option 'no-such-option-here'"), std::string::npos)
        << injected.output;

    // Saved again from its row: the stored addresses stay, the .config file
    // takes the record's addresses, sorted and indented.
    mysql("UPDATE network_interfaces SET ip = '100.64.0.2', `group` = 'wan' WHERE id = 3");
    // This file is named by the id. The first save has a null address and keeps "old"; the second
    // changes "ip" alone. The key "zeta", which the record does not know, survives both.
    write_file("/etc/vesk/3.config", R"({"zeta": 1, "ip": "old"})");
    net::PPPOE loaded(3);
    EXPECT_EQ(loaded.username, R"(user "q" \b)");
    // MySQL by default reports zero affected rows for an update that changes nothing. Taking that
    // number as the result would make this save look failed.
    ASSERT_TRUE(loaded.save()) << "an unchanged save counts the found row";
    EXPECT_EQ(row(3)["ip"], "100.64.0.2");
    EXPECT_EQ(row(3)["group"], "wan");
    EXPECT_EQ(read_file("/etc/vesk/3.config"), "{\n    \"ip\": \"old\",\n    \"zeta\": 1\n}");
    loaded.ip = "100.64.0.9";
    ASSERT_TRUE(loaded.save());
    EXPECT_EQ(read_file("/etc/vesk/3.config"), "{\n    \"ip\": \"100.64.0.9\",\n    \"zeta\": 1\n}");

    // The row, the peer file, the table file and the Redis entry are kept in separate places, so
    // each is checked on its own to be gone.
    loaded.destroy();
    EXPECT_TRUE(row(3).is_null());
    EXPECT_FALSE(fs::exists(peer_path));
    EXPECT_FALSE(fs::exists(std::string(Paths::System::iproute) + "ppp0.conf"));
    EXPECT_TRUE(RedisClient("wan").connection().get("3").is_null());
}

TEST_F(Pppoe, HostileValuesAreRefused) {
    struct Case {
        std::string what;
        json name, carrier, mark, username, password;
        // Cases that end after the password take this valid mode, so only the last two test the
        // mode itself.
        json mode = "on";
    };
    // Each case spoils one field of an otherwise valid record, so a refusal can come from that
    // field only. Mark 154 would give table 254 (the mark plus 100), which Linux uses as its main
    // table.
    const std::vector<Case> cases = {
        {"name slash", "ppp/0", "ptap1", nullptr, "u", "p"},
        {"name dots", "..", "ptap1", nullptr, "u", "p"},
        {"name option", "-ppp0", "ptap1", nullptr, "u", "p"},
        {"name newline", "ppp0\nx", "ptap1", nullptr, "u", "p"},
        {"carrier newline", "ppp0", "ptap1\nplugin x.so", nullptr, "u", "p"},
        {"carrier missing", "ppp0", nullptr, nullptr, "u", "p"},
        {"mark -1", "ppp0", "ptap1", -1, "u", "p"},
        {"mark 154", "ppp0", "ptap1", 154, "u", "p"},
        {"mark x", "ppp0", "ptap1", "x", "u", "p"},
        // Text a shell would read as octal, or not read at all.
        {"mark 010", "ppp0", "ptap1", "010", "u", "p"},
        {"mark 09", "ppp0", "ptap1", "09", "u", "p"},
        {"mark with a fraction", "ppp0", "ptap1", 10.5, "u", "p"},
        {"user newline", "ppp0", "ptap1", nullptr, "u\nplugin /tmp/evil.so", "p"},
        {"password newline", "ppp0", "ptap1", nullptr, "u", "p\nnoauth"},
        {"password carriage return", "ppp0", "ptap1", nullptr, "u", "p\rx"},
        // pppd would read the secret from the file the rest names.
        {"password naming a file", "ppp0", "ptap1", nullptr, "u", "@/etc/shadow"},
        {"password naming a relative file", "ppp0", "ptap1", nullptr, "u", "@secret"},
        {"MPTCP mode with a capital", "ppp0", "ptap1", nullptr, "u", "p", "Off"},
        {"MPTCP mode with a line end", "ppp0", "ptap1", nullptr, "u", "p", "on\nup reboot"},
    };
    for (const auto& c : cases) {
        net::PPPOE record(4);
        record.name = c.name;
        record.physical_interface = c.carrier;
        record.routing_mark = c.mark;
        record.username = c.username;
        record.password = c.password;
        record.mptcp_mode = c.mode;
        EXPECT_FALSE(record.save()) << c.what;
        // The values are checked before the first write: a refused save must not leave a row
        // behind.
        EXPECT_TRUE(row(4).is_null()) << c.what;
    }
    // One check after the loop is enough, since /etc/ppp started empty and a secrets file written
    // by any of the cases would still be there.
    EXPECT_FALSE(fs::exists(kPap));
    EXPECT_TRUE(regenerations.names().empty());

    // A stored credential with a line break (written past the checks) stops
    // the renderers: neither secrets file changes.
    ASSERT_TRUE(uplink(4, "ppp0", "u", "p").save());
    // The baseline for the rest of the test: the secrets files when uplink 4 with "u" and "p" is
    // the only one in them.
    const std::string pap = read_file(kPap);
    const std::string chap = read_file(kChap);
    // The four backslashes become two for MySQL and one in the stored JSON, where \n then decodes
    // to a line break inside the user name.
    mysql(
        "INSERT INTO network_interfaces (id, name, type, data) VALUES (8, 'ppp8', 'pppoe', "
        "'{\"username\": \"a\\\\nnoauth\", \"password\": \"b\"}')");
    // The secrets files are rendered from all the PPPoE rows, whichever record the call is made
    // on, so row 8 makes this call on uplink 4 fail.
    EXPECT_FALSE(net::PPPOE(4).recreate_secret_files());
    EXPECT_EQ(read_file(kPap), pap);
    EXPECT_EQ(read_file(kChap), chap);

    // ... and a save writes its row and files but answers that.
    {
        // The record itself is valid, so its row is stored before row 8 stops the secrets files. A
        // false from save therefore does not prove that nothing was written; here the row has "p2"
        // while the PAP file still has "p".
        auto changed = uplink(4, "ppp0", "u", "p2");
        EXPECT_FALSE(changed.save());
        EXPECT_NE(row(4)["data"].get<std::string>().find("\"p2\""), std::string::npos);
        EXPECT_EQ(read_file(kPap), pap);
    }

    // A stored password that names a file (stored before such passwords
    // were refused) leaves out that row alone, with an error line: the other
    // uplinks' secrets are written, and their saves answer true.
    mysql(
        "UPDATE network_interfaces SET data = '{\"username\": \"a\", \"password\": \"@/etc/shadow\"}' "
        "WHERE id = 8");
    // Equal to the baseline again: uplink 4 is back to its first password, and row 8 adds no line.
    EXPECT_TRUE(uplink(4, "ppp0", "u", "p").save());
    EXPECT_EQ(read_file(kPap), pap);
    EXPECT_EQ(read_file(kChap), chap);
    auto other = uplink(4, "ppp0", "u2", "p2");
    EXPECT_TRUE(other.save());
    EXPECT_NE(read_file(kPap).find("\"u2\"\t*\t\"p2\""), std::string::npos) << read_file(kPap);
    EXPECT_EQ(read_file(kPap).find("shadow"), std::string::npos) << read_file(kPap);
    // The saves answer true although an uplink was left out, so the log line, which names it, is
    // what tells an operator.
    const auto errors = vesk::testing::log_lines("/var/log/VESK/worker/error.log");
    EXPECT_NE(std::find_if(errors.begin(), errors.end(),
                           [](const std::string& line) {
                               return line.find("\"ppp8\" left out of the secrets files") !=
                                      std::string::npos;
                           }),
              errors.end())
        << ::testing::PrintToString(errors);
    // Puts the first credentials back, so the baseline holds again for the comparisons that
    // follow.
    ASSERT_TRUE(uplink(4, "ppp0", "u", "p").save());
    // "@" inside a password is only a character of it.
    mysql("UPDATE network_interfaces SET data = '{\"username\": \"a\", \"password\": \"b@c\"}' WHERE id = 8");
    EXPECT_TRUE(net::PPPOE(4).recreate_secret_files());
    EXPECT_NE(read_file(kPap).find("\"b@c\""), std::string::npos) << read_file(kPap);
    mysql("DELETE FROM network_interfaces WHERE id = 8");
    // The files are rewritten whole, not added to: once row 8 is deleted, its line is gone and the
    // baseline returns.
    ASSERT_TRUE(net::PPPOE(4).recreate_secret_files());
    ASSERT_EQ(read_file(kPap), pap);

    // A missing CHAP template: the PAP file is not rewritten alone.
    mysql("DELETE FROM network_interfaces WHERE id = 8");
    // New credentials in the row make a rewritten PAP file differ from the baseline. Without this
    // change the comparison below would pass even if the file had been written.
    mysql("UPDATE network_interfaces SET data = '{\"username\": \"v\", \"password\": \"w\"}' WHERE id = 4");
    // Removing one template is enough to stop both files. SetUp installs the templates again for
    // the next test.
    fs::remove(fs::path(std::string(Paths::Assets::network)) / "pppoe_chap-secrets.template");
    EXPECT_FALSE(net::PPPOE(4).recreate_secret_files());
    EXPECT_EQ(read_file(kPap), pap);
}

// MTU, VLAN id and mark are converted once, stored and written as numbers:
// pppd reads an MTU "0150" as octal 104.
TEST_F(Pppoe, NumbersAreConvertedOnceAndWrittenAsIntegers) {
    struct Case {
        std::string what;
        json mtu, vlan_id;
        bool saved;
    };
    // The limits are tried one step outside: 67 is below IPv4's smallest MTU of 68, 65536 does not
    // fit into 16 bits, and VLAN id 4095 is reserved by 802.1Q. Text passes only as plain decimal
    // digits, and a float only without a fraction.
    const std::vector<Case> cases = {
        {"texts", "1480", "12", true},
        {"floats without a fraction", 1480.0, 12.0, true},
        {"MTU with a leading zero", "0150", nullptr, false},
        {"MTU below 68", 67, nullptr, false},
        {"MTU above 65535", 65536, nullptr, false},
        {"MTU with blanks", " 1480", nullptr, false},
        {"VLAN id with a leading zero", 1480, "012", false},
        {"VLAN id 4095", 1480, 4095, false},
    };
    for (const auto& c : cases) {
        // All cases use id 5. A row left by an accepted case would be loaded into the next record
        // and would make a refused case look stored.
        vesk::testing::empty_tables();
        auto record = uplink(5, "ppp5", "u", "p");
        record.mtu = c.mtu;
        record.vlan_id = c.vlan_id;
        // Given as text in each case, so the conversion of the mark is checked along with the
        // other two.
        record.routing_mark = "7";
        EXPECT_EQ(record.save(), c.saved) << c.what;
        if (!c.saved) {
            EXPECT_TRUE(row(5).is_null()) << c.what;
            continue;
        }
        // The JSON library treats 1480.0 and 1480 as equal, so these comparisons catch a number
        // stored as text but not one stored as a float. The peer file is compared as text and
        // shows the difference for the MTU.
        const json data = json::parse(row(5)["data"].get<std::string>());
        EXPECT_EQ(data["mtu"], 1480) << c.what;
        EXPECT_EQ(data["vlan_id"], 12) << c.what;
        EXPECT_EQ(data["routing_mark"], 7) << c.what;
        const std::string peer =
            read_file(library::helper::settings::fill(Paths::System::pppoe_configuration, "ppp5"));
        EXPECT_NE(peer.find("mtu 1480\nmru 1480\n"), std::string::npos) << c.what << peer;
        EXPECT_EQ(read_file(std::string(Paths::System::iproute) + "ppp5.conf"), "107 ppp5table") << c.what;
    }
}

// Over a VLAN the uplink dials on the sub-interface, whether the carrier is
// given as the sub-interface's full name or as the port with the VLAN id
// beside it: the link commands, the peer file's device and the stanza's
// pre-up all name "<carrier>.<vlan_id>", never the untagged port.
TEST_F(Pppoe, LinkCommandsOverAVlanCarrier) {
    // The shims record each command in place of running it. "ip link show" is given no answer on
    // purpose: the stanza's command further down makes the link only if that look fails.
    Shim shim;
    shim.on_path({"ifup", "ifdown", "ip"});
    shim.answer("ip", "link add *", 0);
    shim.answer("ip", "link delete *", 0);
    shim.answer("ifup", "*", 0);
    struct Case {
        std::string what;
        json carrier, vlan_id;
        std::string device;  // "": refused, nothing run
    };
    // The VLAN id is added to a port name but not a second time to a name that already ends in it.
    // Linux allows 15 characters for an interface name: "ptap1234567890" has 14 and would fit, but
    // with ".100" it has 18.
    const std::vector<Case> cases = {
        {"full sub-interface name", "ptap1.100", 100, "ptap1.100"},
        {"port and VLAN id", "ptap1", 100, "ptap1.100"},
        {"port and VLAN id as text", "ptap1", "100", "ptap1.100"},
        {"sub-interface name too long", "ptap1234567890", 100, ""},
    };
    for (const auto& c : cases) {
        auto record = uplink(11, "ppp1", "user", "secret");
        record.physical_interface = c.carrier;
        record.vlan_id = c.vlan_id;
        shim.clear_calls();
        // up and remove_vlan are both run before the calls are compared, so the list shows their
        // order: the sub-interface is made, the uplink raised on it, and the link deleted last. In
        // the refused case both answer false without running a command.
        EXPECT_EQ(record.up(), !c.device.empty()) << c.what;
        EXPECT_EQ(record.remove_vlan(), !c.device.empty()) << c.what;
        const std::vector<std::string> expected =
            c.device.empty()
                ? std::vector<std::string>{}
                : std::vector<std::string>{"ip link add link ptap1 name " + c.device + " type vlan id 100",
                                           "ifup ppp1", "ip link delete " + c.device};
        EXPECT_EQ(shim.lines(), expected) << c.what;
        if (c.device.empty()) continue;

        // up and remove_vlan worked from the record in memory. The save is what writes the peer
        // file and has the interfaces file rendered again, and both are read below.
        ASSERT_TRUE(record.save()) << c.what;
        const std::string peer =
            read_file(library::helper::settings::fill(Paths::System::pppoe_configuration, "ppp1"));
        // The line ends on both sides make the whole line match, so the bare port or a name with
        // the id added twice would not pass.
        EXPECT_NE(peer.find("\nnic-" + c.device + "\n"), std::string::npos) << c.what << "\n" << peer;
        // After a boot, or on netplug's ifup, the stanza makes the missing
        // sub-interface before it raises it.
        const std::string interfaces = read_file(PrivateHost::fixture());
        // The look in front of the add lets the stanza be raised again while the sub-interface
        // exists; an add alone would then fail.
        const std::string make = "ip link show dev " + c.device +
                                 " >/dev/null 2>&1 || ip link add link ptap1 name " + c.device +
                                 " type vlan id 100";
        EXPECT_NE(
            interfaces.find("    pre-up " + make + "\n    pre-up ip link set dev " + c.device + " up\n"),
            std::string::npos)
            << c.what << "\n"
            << interfaces;
        // The full path goes past the ifup shim, so the real ifupdown parses the rendered file.
        // --no-act keeps it from running the commands, and --force makes it ignore its record of
        // what is already up.
        const auto planned = vesk::testing::sh("/usr/sbin/ifup --no-act --force -i " +
                                               PrivateHost::fixture().string() + " ppp1 2>&1");
        const auto made = planned.output.find(make);
        const auto raised = planned.output.find("ip link set dev " + c.device + " up");
        EXPECT_NE(made, std::string::npos) << c.what << "\n" << planned.output;
        EXPECT_LT(made, raised) << c.what << "\n" << planned.output;
        // Run as ifupdown runs it, on a host without the sub-interface: the
        // link is made (the shim stands in for the kernel's VLAN support).
        shim.clear_calls();
        EXPECT_EQ(vesk::testing::sh(make).status, 0) << c.what;
        const auto ran = shim.lines();
        EXPECT_NE(std::find(ran.begin(), ran.end(),
                            "ip link add link ptap1 name " + c.device + " type vlan id 100"),
                  ran.end())
            << c.what << testing::PrintToString(ran);
        // Removes what the save stored, so the next case starts again from a record without a row.
        record.destroy(false);
    }

    net::PPPOE record(11);
    record.name = "ppp1";
    record.physical_interface = "ptap1";
    shim.clear_calls();
    // Without a VLAN id there is no sub-interface to make or remove, so the expected calls are
    // ifdown and ifup alone.
    record.vlan_id = nullptr;
    // ifdown fails in this way for an interface that is not up. refresh has to go on regardless,
    // or it could not bring back an uplink that is already down.
    shim.answer("ifdown", "*", 1, "", "ifdown: interface ppp1 not configured");
    EXPECT_TRUE(record.refresh()) << "up runs at once after a failed down";
    EXPECT_EQ(shim.lines(), (std::vector<std::string>{"ifdown ppp1", "ifup ppp1"}));
    // The ifup shim answered success, yet the result is false: is_up looks at the host and does
    // not rely on the last command.
    EXPECT_FALSE(record.is_up()) << "the host has no ppp1";

    // destroy with a VLAN and no removal asked: neither down nor a delete.
    shim.clear_calls();
    // The VLAN id is set again because without one there would be no sub-interface to delete, and
    // the check below would prove nothing.
    record.vlan_id = 100;
    record.destroy(false);
    for (const auto& line : shim.lines())
        EXPECT_EQ(line.rfind("ip link delete", 0), std::string::npos) << line;
    EXPECT_EQ(shim.lines("ifdown").size(), 0u);
}

}  // namespace
