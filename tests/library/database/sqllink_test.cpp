// Blocks of work on the process's pool, against the sandbox's MariaDB.

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "library/database/sqllink.hpp"
#include "platform/process.hpp"
#include "tests/support/servers.hpp"

namespace {

using json = nlohmann::ordered_json;
using library::database::sqllink::Block;
using library::database::sqllink::Cursor;
using library::database::sqllink::CursorStateError;
using library::database::sqllink::DatabaseError;
using library::database::sqllink::SerialisationError;
using library::database::sqllink::SQLClient;

// Shared by three different situations: nothing executed, a statement without rows, and a block
// that has ended.
constexpr const char* kNoDescription = "cursor.description is None because sql cursor not executed yet";

// Runs one statement in a block of its own. The rows are copied out before the block ends, so the
// connection is free again when the caller gets them.
json select(const std::string& sql, const json& params = json::array()) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(sql, params);
    return block.cursor().json();
}

// Returns the message of what body throws. "no error" makes a comparison with an expected message
// fail when nothing was thrown.
std::string error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

class SqlClient : public vesk::testing::ServersTest {};

TEST_F(SqlClient, RowsAreMapsWithNullsNumbersAndText) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    auto& cursor = block.cursor();
    cursor.execute("INSERT INTO network_interfaces (name, type, ip, data) VALUES (%s, %s, %s, %s)",
                   {"br0", "lan", nullptr, R"({"mtu": 1500})"});
    EXPECT_EQ(cursor.rowcount(), 1);
    // Read before the next execute, because the cursor then describes the new statement.
    const auto id = cursor.lastrowid();
    EXPECT_GT(id, 0);

    cursor.execute("SELECT id, name, ip, data FROM network_interfaces WHERE name = %s", {"br0"});
    EXPECT_EQ(cursor.rowcount(), 1);
    const auto rows = cursor.json();
    // Comparing the text also fixes the order of members, which follows the column list of the
    // SELECT. The data column arrives as a string and is not parsed.
    EXPECT_EQ(
        rows.dump(),
        json::array({{{"id", id}, {"name", "br0"}, {"ip", nullptr}, {"data", R"({"mtu": 1500})"}}}).dump());
    EXPECT_EQ(cursor.json(), json::array()) << "a second read has nothing left";
}

TEST_F(SqlClient, ValuesOfEachColumnKindByBothProtocols) {
    struct Case {
        std::string expression;
        json expected;
    };
    // The unsigned value is 2^64 - 1, too large for a signed 64-bit integer. The FLOAT must read
    // as 0.1 and not as the widened 0.10000000149011612. A comparison yields the number 1, not
    // true.
    const std::vector<Case> cases = {
        {"CAST(-7 AS SIGNED)", -7},
        {"CAST(18446744073709551615 AS UNSIGNED)", 18446744073709551615ULL},
        {"CAST(2.5 AS DOUBLE)", 2.5},
        {"CAST(0.1 AS FLOAT)", 0.1},
        {"'grüße'", "grüße"},
        {"REPEAT('x', 1000)", std::string(1000, 'x')},
        {"NULL", nullptr},
        {"1 = 1", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select("SELECT " + c.expression + " AS v")[0]["v"], c.expected) << c.expression;
        // The additional bound parameter sends the same expression down the path for statements
        // with parameters, which must decode it to the same value.
        EXPECT_EQ(select("SELECT " + c.expression + " AS v, %s AS p", {1})[0]["v"], c.expected)
            << c.expression << " (bound)";
    }
}

TEST_F(SqlClient, ValuesJsonCannotCarryFailTheRows) {
    for (const std::string expression : {"NOW()", "CURDATE()", "CAST('10:00' AS TIME)",
                                         "CAST(1.5 AS DECIMAL(4,2))", "CAST('a' AS BINARY)"}) {
        // The empty list and the one-element list take the two paths again; the placeholder is
        // added only when there is something to bind.
        for (const json& params : {json::array(), json::array({1})}) {
            const std::string sql = "SELECT " + expression + " AS v" + (params.empty() ? "" : ", %s AS p");
            EXPECT_THROW(select(sql, params), SerialisationError) << sql;
        }
    }
    EXPECT_EQ(error_of([] { select("SELECT CAST(1.5 AS DECIMAL(4,2)) AS v"); }),
              "Object of type Decimal is not JSON serializable");
}

TEST_F(SqlClient, RepeatedColumnNameKeepsTheLaterValue) {
    // The member keeps the place of the first id and takes the value of the last.
    EXPECT_EQ(select("SELECT 1 AS id, 'a' AS name, 2 AS id").dump(), R"([{"id":2,"name":"a"}])");
}

TEST_F(SqlClient, EmptyResultIsAnEmptyList) {
    EXPECT_EQ(select("SELECT * FROM vpn WHERE id = %s", {42}), json::array());
}

TEST_F(SqlClient, RowsWithoutAResultSetFailWithTheDescriptionError) {
    SQLClient client;
    // Declared outside the block so that a copy of the cursor outlives it.
    Cursor after_block;
    {
        auto block = client.get_connection_and_cursor();
        EXPECT_EQ(error_of([&] { block.cursor().json(); }), kNoDescription) << "nothing executed yet";
        block.cursor().execute("UPDATE vpn SET ip = %s", {"10.0.0.1"});
        EXPECT_EQ(error_of([&] { block.cursor().json(); }), kNoDescription) << "after UPDATE";
        block.cursor().execute("SELECT 1 AS one");
        // Copied while the SELECT's rows are still unread. Even so, the copy must refuse to read
        // or execute once the block has ended.
        after_block = block.cursor();
    }
    EXPECT_EQ(error_of([&] { after_block.json(); }), kNoDescription) << "after the block ended";
    EXPECT_THROW(after_block.execute("SELECT 1"), DatabaseError);
    // A default-made cursor never belonged to a block and has its own, shorter message.
    EXPECT_EQ(error_of([] { Cursor().json(); }), "sql cursor not executed yet");
    EXPECT_THROW(Cursor().json(), CursorStateError);
}

TEST_F(SqlClient, ParametersAreBoundNeverSpliced) {
    // Holds a quote, a comment sign, both placeholder forms and a backslash, so splicing or a
    // second round of placeholder replacement would change the text or break the statement.
    const std::string hostile = "x'); DROP TABLE vpn; -- %s \\ ?";
    SQLClient client;
    {
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("INSERT INTO vpn (interface_name, purpose) VALUES (%s, %s)", {hostile, true});
    }
    const auto rows = select("SELECT interface_name, purpose FROM vpn WHERE interface_name = %s", {hostile});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["interface_name"], hostile);
    // The bound true was stored in a text column and so comes back as the string "1".
    EXPECT_EQ(rows[0]["purpose"], "1");

    // Too few and too many parameters are told apart by their messages.
    EXPECT_EQ(error_of([] { select("SELECT %s, %s", {1}); }), "Not enough parameters for the SQL statement");
    EXPECT_EQ(error_of([] {
                  select("SELECT %s", {1, 2});
              }),
              "Not all parameters were used in the SQL statement");
    // A JSON object has no SQL counterpart and is refused as a parameter.
    EXPECT_THROW(select("SELECT %s", json::array({json::object()})), DatabaseError);
    EXPECT_THROW(select("SELEC 1"), DatabaseError);
}

TEST_F(SqlClient, ConnectionsGoBackOnEveryPath) {
    SQLClient client;
    // Each round fails in three ways: the caller throws, the statement fails, or the rows cannot
    // be converted. With 25 rounds and ten connections, a leak on just one of these paths would
    // empty the pool.
    for (int i = 0; i < 25; ++i) {
        EXPECT_THROW(
            {
                auto block = client.get_connection_and_cursor();
                block.cursor().execute("SELECT 1");
                throw std::runtime_error("inside the block");
            },
            std::runtime_error);
        EXPECT_THROW(
            {
                auto block = client.get_connection_and_cursor();
                block.cursor().execute("BAD SQL");
            },
            DatabaseError);
        EXPECT_THROW(select("SELECT NOW() AS v"), SerialisationError);
    }
    // All ten can still be held at once.
    std::vector<SQLClient> clients(10);
    // Declared after clients and therefore destroyed before them.
    std::vector<Block> blocks;
    for (auto& each : clients) blocks.push_back(each.get_connection_and_cursor());
    for (auto& block : blocks) {
        block.cursor().execute("SELECT 1 AS one");
        EXPECT_EQ(block.cursor().json()[0]["one"], 1);
    }
}

TEST_F(SqlClient, AnOpenTransactionIsNotLentAgain) {
    {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("START TRANSACTION");
        // The block ends with the transaction open, neither committed nor rolled back by the test.
        block.cursor().execute("INSERT INTO vpn (interface_name) VALUES ('left open')");
    }
    // Holding all ten connections at once makes sure that the one with the open transaction is
    // among those examined.
    std::vector<SQLClient> clients(10);
    std::vector<Block> blocks;
    for (auto& each : clients) {
        blocks.push_back(each.get_connection_and_cursor());
        blocks.back().cursor().execute("SELECT @@autocommit AS a, @@in_transaction AS t");
        // Autocommit is on and no transaction is active, on every connection.
        EXPECT_EQ(blocks.back().cursor().json().dump(), R"([{"a":1,"t":0}])");
    }
    EXPECT_EQ(vesk::testing::mysql("SELECT * FROM vpn").size(), 0u) << "rolled back, not committed";
}

TEST_F(SqlClient, ManyThreadsShareThePool) {
    std::vector<std::future<long long>> results;
    // Twenty threads on ten connections, so lending has to cope with moments when none is free.
    for (int t = 0; t < 20; ++t)
        results.push_back(std::async(std::launch::async, [t] {
            long long sum = 0;
            // Each thread asks for numbers of its own range, so a row handed to the wrong thread
            // would change a sum.
            for (int i = 0; i < 20; ++i)
                sum += select("SELECT %s + 0 AS v", {t * 100 + i})[0]["v"].get<long long>();
            return sum;
        }));
    // The numbers 0 to 19 add up to 190, so thread 3 returns 20 * 300 + 190 = 6190. get() also
    // rethrows an exception from the thread.
    for (int t = 0; t < 20; ++t) EXPECT_EQ(results[t].get(), 20LL * t * 100 + 190);
}

}  // namespace

// The client library opens its sockets without close-on-exec: a command run
// while the pool's connections are open must not hold one of them.
TEST_F(SqlClient, CommandsInheritNoConnection) {
    SQLClient client;
    // Held until the test ends, so a connection is certainly open while the command runs.
    auto block = client.get_connection_and_cursor();
    block.cursor().execute("SELECT 1 AS v", json::array());
    // $$ is the shell's own process number, so the listing shows what the shell inherited. Sockets
    // appear there as links that begin with "socket:".
    const auto listing = platform::process::run_shell("ls -l /proc/$$/fd", 5);
    // A failed listing would contain no socket either and pass the next check, so it stops the
    // test here.
    ASSERT_EQ(listing.status, 0) << listing.err;
    EXPECT_EQ(listing.out.find("socket:"), std::string::npos) << listing.out;
}
