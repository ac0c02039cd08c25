// The process's one pool: made by the first client, once, under a lock; a
// failed creation leaves none behind. Each case runs in a fresh child process,
// and this parent never makes a pool of its own.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "library/database/sqllink.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using library::database::sqllink::SQLClient;
using vesk::testing::mysql;
using vesk::testing::run_in_child;

// A real file shared by parent and children. A child process isolates the pool but not this file,
// so each case that changes it also restores it inside the child.
constexpr const char* kIni = "/etc/vesk/mysql.ini";

// Counts on the server, over all processes, which is why callers subtract a count taken
// beforehand. The helper delivers the number as text, hence the conversion.
int server_connections_of_vesk() {
    return std::stoi(
        mysql("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE USER = 'vesk'")[0]["n"]
            .get<std::string>());
}

// Children of earlier cases have ended, but the server may not have noticed
// yet that their connections closed.
int settled_connections_of_vesk() {
    // Waits at most 100 times 50 ms, about five seconds. The count returned may still be above
    // zero; callers use it as their starting value.
    for (int i = 0; i < 100 && server_connections_of_vesk() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return server_connections_of_vesk();
}

// Turns the outcome into text, because a child hands its result back to the parent as a string.
// The client is dropped at once, but a pool it made stays in the process.
std::string construct_once() {
    try {
        SQLClient client;
        return "made";
    } catch (const std::exception& error) {
        return error.what();
    }
}

// The original settings with extra lines in the [mysql] section.
void write_ini_with(const std::string& extra) {
    // Starts from the restored file, so extra lines of earlier calls do not pile up. The lines are
    // appended at the end and so belong to the last section.
    vesk::testing::restore_mysql_ini();
    vesk::testing::write_file(kIni, vesk::testing::read_file(kIni) + extra);
}

class SqlPool : public vesk::testing::ServersTest {};

TEST_F(SqlPool, ConcurrentFirstConstructionsMakeOnePoolOfTen) {
    // Taken in the parent before the child starts, so the child's own connections are not part of
    // it.
    const int before = settled_connections_of_vesk();
    const auto answer = run_in_child([&] {
        std::vector<std::thread> threads;
        // Sixteen threads race for the first construction. If each made its own pool of ten, the
        // server would show 160 new connections.
        for (int i = 0; i < 16; ++i) threads.emplace_back([] { SQLClient client; });
        for (auto& thread : threads) thread.join();
        // A construction after the race must find the existing pool and add no connections.
        SQLClient again;
        return std::to_string(server_connections_of_vesk() - before);
    });
    // Ten is the size of one pool, all of it opened at creation.
    EXPECT_EQ(answer, "10");
}

TEST_F(SqlPool, MissingFileFailsEveryTimeAndALaterConstructionRetries) {
    const auto answer = run_in_child([] {
        std::filesystem::remove(kIni);
        std::string seen;
        // The second round shows that the failure is not remembered as a pool: the file is looked
        // for again and the same error appears.
        for (int i = 0; i < 2; ++i) {
            try {
                SQLClient client;
                seen += "made;";
            } catch (const std::filesystem::filesystem_error& error) {
                seen += error.code() == std::errc::no_such_file_or_directory ? "not found;" : "other;";
            }
        }
        // The third construction runs in the same process as the two failures, so its success
        // proves the retry.
        vesk::testing::restore_mysql_ini();
        return seen + construct_once();
    });
    EXPECT_EQ(answer, "not found;not found;made");
}

TEST_F(SqlPool, FailedCreationsLeaveNoPoolAndTheirOwnErrors) {
    struct Case {
        std::string ini;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"[other]\nhost = 127.0.0.1\n",
         R"({"code": "l_sqldb001", "text": "mysql not found in the /etc/vesk/mysql.ini file"})"},
        {"[mysql]\nhost = 127.0.0.1\n[mysql]\n",
         "section 'mysql' given twice in /etc/vesk/mysql.ini at line 3"},
        {"host = 127.0.0.1\n", "option before any section header in /etc/vesk/mysql.ini at line 1"},
    };
    for (const auto& c : cases) {
        // Both constructions share one child. A fresh process for the second would succeed in any
        // case and prove nothing about what the failure left behind.
        const auto answer = run_in_child([&] {
            vesk::testing::write_file(kIni, c.ini);
            const auto first = construct_once();
            vesk::testing::restore_mysql_ini();
            return first + "|" + construct_once();
        });
        EXPECT_EQ(answer, c.error + "|made") << c.ini;
    }
}

TEST_F(SqlPool, ParametersThePoolOrLibraryRefuse) {
    struct Case {
        std::string extra;
        std::string error;
    };
    // pool_name and pool_size are refused even with valid values, since the code sets them itself.
    // The other two cases are an unknown option and a value that cannot be converted.
    const std::vector<Case> cases = {
        {"pool_name = mine\n", "got multiple values for keyword argument 'pool_name'"},
        {"pool_size = 3\n", "got multiple values for keyword argument 'pool_size'"},
        {"colour = blue\n", "Unsupported argument 'colour'"},
        {"connect_timeout = soon\n", "Invalid value 'soon' for argument 'connect_timeout'"},
    };
    for (const auto& c : cases) {
        const auto answer = run_in_child([&] {
            write_ini_with(c.extra);
            const auto first = construct_once();
            vesk::testing::restore_mysql_ini();
            return first + "|" + construct_once();
        });
        EXPECT_EQ(answer, c.error + "|made") << c.extra;
    }
}

TEST_F(SqlPool, UnreachableServerOrWrongPasswordIsTheLibrarysError) {
    for (const std::string extra : {"port = 1\n", "user = nobody\n"}) {
        const int before = settled_connections_of_vesk();
        const auto answer = run_in_child([&] {
            vesk::testing::restore_mysql_ini();
            std::string text = vesk::testing::read_file(kIni);
            // Takes the option's name from the new line: "port = 1\n" gives "port".
            const std::string key = extra.substr(0, extra.find(' '));
            const auto at = text.find(key + " =");
            // Replaces the old line up to and including its newline, which accounts for the + 1;
            // the new text brings its own newline.
            text.replace(at, text.find('\n', at) - at + 1, extra);
            vesk::testing::write_file(kIni, text);
            std::string kind;
            try {
                SQLClient client;
                kind = "made";
            } catch (const library::database::sqllink::DatabaseError& error) {
                kind = "database error " + std::to_string(error.code());
            }
            vesk::testing::restore_mysql_ini();
            // Made after the failure in the same process. Connections left over from the failed
            // attempt would push the difference above ten.
            SQLClient client;
            return kind + "|" + std::to_string(server_connections_of_vesk() - before);
        });
        // "database error " is 15 characters long. The code behind it differs between the two
        // cases and is left unchecked.
        EXPECT_EQ(answer.substr(0, 15), "database error ") << extra << answer;
        EXPECT_EQ(answer.substr(answer.find('|')), "|10") << extra << answer;
    }
}

TEST_F(SqlPool, AutocommitIsOnWhateverTheFileSays) {
    const auto answer = run_in_child([] {
        write_ini_with("autocommit = false\n");
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        // Asks the server for the session's real mode, which must be 1 although the file says
        // false.
        block.cursor().execute("SELECT @@autocommit AS a");
        const auto mode = block.cursor().json()[0]["a"].dump();
        // Never committed by hand, so the row is visible to the other connection only if
        // autocommit took effect.
        block.cursor().execute("INSERT INTO vpn (interface_name) VALUES (%s)", {"tun9"});
        // Seen from another connection without any commit.
        return mode + "|" + std::to_string(mysql("SELECT * FROM vpn WHERE interface_name = 'tun9'").size());
    });
    EXPECT_EQ(answer, "1|1");
}

TEST_F(SqlPool, EmptySectionUsesTheLibraryDefaults) {
    const auto answer = run_in_child([] {
        // No host, user or password is given, so all of them come from the client library.
        vesk::testing::write_file(kIni, "[mysql]\n");
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("SELECT CURRENT_USER() AS who, @@autocommit AS a");
        return block.cursor().json().dump();
    });
    // The library's defaults: the local socket, as the login user (root here).
    EXPECT_EQ(answer, R"([{"who":"root@localhost","a":1}])");
}

}  // namespace
