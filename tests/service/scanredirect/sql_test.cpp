// The redirector's asynchronous SQL access against the sandbox's MariaDB.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

#include "platform/ini.hpp"
#include "reader_support.hpp"
#include "service/scanredirect.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/servers.hpp"

namespace {

using service::scanredirect::SQLConnect;
using json = service::scanredirect::json;
using namespace scanredirect_test;

// Makes the callback interface usable in straight-line tests: each helper starts one operation and
// then runs `io` until its callback has come. SQLConnect objects are made by the tests on this
// same loop and must be closed with leave() before they go.
class SqlAccess : public vesk::testing::ServersTest {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        // Starts a fresh record of the log lines. Tests call capture() again where they want to
        // count from zero.
        lines = capture();
        vesk::testing::mysql("DROP TABLE IF EXISTS scanredirect_probe");
        vesk::testing::mysql(
            "CREATE TABLE scanredirect_probe (id INT PRIMARY KEY, name VARCHAR(100), day DATE)");
    }
    void TearDown() override { vesk::testing::mysql("DROP TABLE IF EXISTS scanredirect_probe"); }

    // The null exception stands for a normal end; the pool is closed when the callback has run,
    // not when the call returns.
    void leave(SQLConnect& sql) {
        bool left = false;
        sql.leave(nullptr, [&](std::exception_ptr) { left = true; });
        run_until(left, "the pool's close");
    }
    std::optional<json> select(SQLConnect& sql, const std::string& query,
                               std::optional<std::vector<platform::mysql::Param>> values = std::nullopt) {
        // Two layers: the outer one is unset until the callback has come, the inner one is unset
        // when the statement failed. A single optional could not tell "no answer yet" from
        // "failed".
        std::optional<std::optional<json>> rows;
        sql.select(query, std::move(values), [&](std::optional<json> got) { rows = std::move(got); });
        run_until([&] { return rows.has_value(); }, query);
        return *rows;
    }
    // The callback carries no result, so a failed insert ends this helper like a good one and
    // shows only in the log.
    void insert(SQLConnect& sql, const std::string& query, std::vector<platform::mysql::Param> values) {
        bool done = false;
        sql.insert(query, std::move(values), [&] { done = true; });
        run_until(done, query);
    }

    // Runs the loop until `done`; a statement the server never answers fails
    // the test, naming it, well before the test's own time limit.
    void run_until(const std::function<bool()>& done, const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("no answer within 30 s: " + what);
            // Waits at most 100 ms for one handler, so that the deadline is looked at even when
            // nothing happens on the loop.
            io.run_one_for(std::chrono::milliseconds(100));
        }
        // A loop that ran out of work is stopped and would return at once the next time; this
        // makes it ready for the next operation.
        io.restart();
    }
    // The flag is held by reference, because the callback changes it while the loop runs.
    void run_until(const bool& flag, const std::string& what) {
        run_until([&flag] { return flag; }, what);
    }

    boost::asio::io_context io;
    std::shared_ptr<Lines> lines;
};

TEST_F(SqlAccess, SettingsFromTheFile) {
    // The sandbox's working settings serve as the base, so that each variant written below can
    // still connect.
    const auto original = platform::ini::read_file("/etc/vesk/mysql.ini").at("mysql");
    const auto file = vesk::testing::sandbox_dir() / "scanredirect-mysql.ini";
    struct Case {
        const char* name;
        bool capitals;
        bool with_database;
    };
    for (const Case& c :
         {Case{"as written", false, true}, Case{"capitals", true, true}, Case{"no database", false, false}}) {
        SCOPED_TRACE(c.name);
        std::string text = "[mysql]\n";
        for (const auto& [name, value] : original) {
            if (name == "database" && !c.with_database) continue;
            std::string written = name;
            // Only the option names are raised, not the values. The checks below look the names up
            // as they were, so reading must bring them back to small letters.
            if (c.capitals) std::transform(written.begin(), written.end(), written.begin(), ::toupper);
            text += written + " = " + value + "\n";
        }
        vesk::testing::write_file(file, text);
        SQLConnect sql(io);
        sql.configuration_file = file.string();
        sql.enter();
        ASSERT_TRUE(sql.configuration.has_value());
        // The file's "database" is handed on under the key "db". Without it in the file the key is
        // still there, with no value, so the connection opens with no database chosen.
        EXPECT_EQ(sql.configuration->count("database"), 0u);
        ASSERT_EQ(sql.configuration->count("db"), 1u);
        EXPECT_EQ(sql.configuration->at("db"),
                  c.with_database ? std::optional<std::string>(original.at("database")) : std::nullopt);
        for (const auto& [name, value] : original)
            if (name != "database") {
                EXPECT_EQ(sql.configuration->at(name), value) << name;
            }
        // A query that needs no database, so it works in all three cases.
        EXPECT_EQ(select(sql, "SELECT 1 AS one"), json::parse(R"([{"one": 1}])"));
        leave(sql);
        EXPECT_EQ(sql.pool, nullptr);
    }
}

// Follows one pool through good and failing statements; the order matters, as the later checks
// rely on the row inserted first.
TEST_F(SqlAccess, StatementsAndTheirFailures) {
    SQLConnect sql(io);
    sql.enter();
    // No rows give an empty array, which differs from the nullopt of a failure.
    EXPECT_EQ(select(sql, "SELECT * FROM scanredirect_probe"), json::array());
    // Contains a quote, a second statement and a comment mark. Passed as a parameter it must be
    // stored and found again letter for letter.
    const std::string hostile = "x'); DROP TABLE scanredirect_probe; -- \"q\"";
    insert(sql, "INSERT INTO scanredirect_probe (id, name) VALUES (?, ?)", {1LL, hostile});
    EXPECT_EQ(select(sql, "SELECT id, name FROM scanredirect_probe WHERE name = ?",
                     std::vector<platform::mysql::Param>{hostile}),
              json::array({json{{"id", 1}, {"name", hostile}}}));
    EXPECT_TRUE(lines->taken().empty());

    // A duplicate key: logged, and every connection is free again.
    insert(sql, "INSERT INTO scanredirect_probe (id, name) VALUES (?, ?)", {1LL, std::string("again")});
    EXPECT_EQ(lines->count("SQL INSERT FAILED: "), 1u);
    int answered = 0;
    // Twice as many statements as the pool has connections, so half of them must wait for one to
    // come free. Only answers with rows are counted, so a failed select would leave the count
    // short and end in the time limit.
    for (std::size_t i = 0; i < SQLConnect::pool_size * 2; ++i)
        sql.select("SELECT SLEEP(0.05) AS s", std::nullopt,
                   [&](std::optional<json> rows) { answered += rows.has_value(); });
    run_until([&] { return answered == static_cast<int>(SQLConnect::pool_size * 2); },
              "the sleeping selects");

    // Two columns of one name leave one key, and the later value wins: a is 2.
    EXPECT_EQ(select(sql, "SELECT 1 AS a, 2 AS a"), json::parse(R"([{"a": 2}])"));
    struct Failing {
        const char* query;
    };
    // The server accepts both statements; it is the turning into JSON that fails, for a date value
    // and for a statement that returns no result set. Each gives nullopt and exactly one log line.
    for (const Failing& f : {Failing{"SELECT CURDATE() AS day"}, Failing{"DO 1"}}) {
        SCOPED_TRACE(f.query);
        lines = capture();
        EXPECT_EQ(select(sql, f.query), std::nullopt);
        EXPECT_EQ(lines->count("SQL TO JSON CONVERSION FAILED: "), 1u);
        EXPECT_EQ(lines->taken().size(), 1u);
    }
    lines = capture();
    EXPECT_EQ(select(sql, "SELECT * FROM no_such_table"), std::nullopt);
    EXPECT_EQ(lines->count("SQL SELECT FAILED: "), 1u);
    EXPECT_EQ(SQLConnect::sql_to_json(nullptr), std::nullopt);
    // Still the one line of the failed select: a null result gives nullopt without a line of its
    // own.
    EXPECT_EQ(lines->taken().size(), 1u);
    leave(sql);
    // The table and its one row, stored as data, are still there.
    const auto stored = vesk::testing::mysql("SELECT name FROM scanredirect_probe");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["name"], json(hostile));
}

// Both failures end the process inside enter(), so each case runs in a child whose exit status and
// log output come back to the test.
TEST_F(SqlAccess, AMissingFileOrSectionEndsTheProcess) {
    const auto folder = vesk::testing::sandbox_dir();
    vesk::testing::write_file(folder / "scanredirect-nosection.ini", "[client]\nhost = localhost\n");
    struct Case {
        std::string file;
        std::string line;
    };
    for (
        const Case& c :
        {Case{(folder / "scanredirect-none.ini").string(), "Unable to connect to mysql server: "},
         Case{
             (folder / "scanredirect-nosection.ini").string(),
             R"(Unable to connect to mysql server: {"code": "l_sqldb001", "text": "mysql not found in the /etc/vesk/mysql.ini file"})"}}) {
        SCOPED_TRACE(c.file);
        // The log goes to the descriptor, which becomes end.output. The loop is never run here:
        // enter() reports the failure by itself.
        const auto end = vesk::testing::run_to_exit([&](int fd) {
            vesk::testing::log_to_descriptor(kLogger, fd);
            boost::asio::io_context loop;
            SQLConnect sql(loop);
            sql.configuration_file = c.file;
            sql.enter();
        });
        EXPECT_EQ(end.status, 1);
        const std::string& output = end.output;
        // Compares the first line only. With no line break find gives npos, and substr then takes
        // the whole output.
        EXPECT_EQ(output.substr(0, output.find('\n')), c.line) << output;
    }
}

}  // namespace
