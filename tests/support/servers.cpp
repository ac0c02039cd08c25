/*
 * Talks to the test Redis and MariaDB servers and puts them back to an empty state before a test.
 * Each Redis or SQL helper opens its own connection and closes it on return, so a SELECT or a
 * session setting lasts for that call alone. Redis replies become text or parsed JSON, SQL results
 * a JSON array of rows. Failed connections throw, while stopping and starting Redis report a bool.
 */
#include "tests/support/servers.hpp"

#include <hiredis/hiredis.h>
#include <mysql.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/redis.hpp"
#include "tests/support/sandbox.hpp"

namespace vesk::testing {
namespace {

constexpr const char* kMysqlSocket = "/run/mysqld/mysqld.sock";
// Has to exist before a ServersTest starts, since copy_file throws without it.
constexpr const char* kSavedIni = "/tmp/vesk-servers/mysql.ini";

// Calls itself for array elements, so nesting is lost: [1, [a, b]] gives `1`, `a` and `b` on three
// lines. An empty array and an empty string both give "".
std::string reply_text(const redisReply* reply) {
    switch (reply->type) {
        case REDIS_REPLY_NIL: return "(nil)";
        case REDIS_REPLY_ERROR: return "(error) " + std::string(reply->str, reply->len);
        case REDIS_REPLY_INTEGER: return std::to_string(reply->integer);
        case REDIS_REPLY_ARRAY: {
            std::string out;
            for (std::size_t i = 0; i < reply->elements; ++i) {
                if (i) out += "\n";
                out += reply_text(reply->element[i]);
            }
            return out;
        }
        // The length is passed because a Redis string may hold zero bytes, where a plain C string
        // would end.
        default: return std::string(reply->str, reply->len);
    }
}

struct MysqlCloser {
    void operator()(MYSQL* m) const { mysql_close(m); }
};

using Context = std::unique_ptr<redisContext, decltype(&redisFree)>;

// A connection signed in as the agent, as the agent's own programs sign in.
Context agent_connection(int port) {
    Context ctx(redisConnect("127.0.0.1", port), &redisFree);
    // hiredis reports most connection failures in err, with a context that is not null, so both
    // are checked.
    if (!ctx || ctx->err) throw std::runtime_error("cannot reach redis on " + std::to_string(port));
    if (const auto login = platform::redis::process_login()) {
        const char* argv[] = {"AUTH", login->user.c_str(), login->password.c_str()};
        // With explicit lengths (4 for AUTH), a blank in the name or password does not split the
        // argument.
        const size_t lens[] = {4, login->user.size(), login->password.size()};
        auto* reply = static_cast<redisReply*>(redisCommandArgv(ctx.get(), 3, argv, lens));
        const bool signed_in = reply != nullptr && reply->type != REDIS_REPLY_ERROR;
        freeReplyObject(reply);
        if (!signed_in) throw std::runtime_error("redis on " + std::to_string(port) + " refused the agent");
    }
    return ctx;
}

}  // namespace

std::string redis(const std::vector<std::string>& args, int port, int db) {
    Context ctx = agent_connection(port);
    // A new connection starts in database 0, so SELECT is sent for other numbers alone.
    if (db != 0) {
        auto* r = static_cast<redisReply*>(redisCommand(ctx.get(), "SELECT %d", db));
        freeReplyObject(r);
    }
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
    // Null means the exchange itself failed; a command the server refuses still has a reply and
    // returns as "(error) ..." text.
    if (reply == nullptr) throw std::runtime_error("redis command failed");
    std::string text = reply_text(reply);
    freeReplyObject(reply);
    return text;
}

std::vector<nlohmann::ordered_json> redis_records(const std::string& key, int port, int db) {
    Context ctx = agent_connection(port);
    if (db != 0) freeReplyObject(redisCommand(ctx.get(), "SELECT %d", db));
    // %b takes a pointer and a length, so the key may hold any bytes. A missing key answers with
    // an empty array and gives no records.
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> reply(
        static_cast<redisReply*>(redisCommand(ctx.get(), "LRANGE %b 0 -1", key.data(), key.size())),
        &freeReplyObject);
    if (!reply || reply->type != REDIS_REPLY_ARRAY) throw std::runtime_error("LRANGE " + key + " failed");
    std::vector<nlohmann::ordered_json> records;
    for (size_t i = 0; i < reply->elements; ++i)
        records.push_back(
            nlohmann::ordered_json::parse(std::string(reply->element[i]->str, reply->element[i]->len)));
    return records;
}

void flush_redis(int port) {
    redis({"FLUSHALL"}, port);
}

bool stop_redis_server(int port) {
    return sh((source_dir() / "tools" / "test-servers").string() + " redis-stop " + std::to_string(port))
               .status == 0;
}

bool start_redis_server(int port) {
    return sh((source_dir() / "tools" / "test-servers").string() + " redis-start " + std::to_string(port))
               .status == 0;
}

void restore_mysql_ini() {
    // Put in place in one rename: programs of other tests read the file
    // meanwhile, and a copy over it shows them a file cut short.
    std::filesystem::create_directories("/etc/vesk");
    // The temporary file lies in the target's folder because a rename cannot cross filesystems;
    // the process id keeps test processes running side by side from sharing it.
    const std::string fresh = "/etc/vesk/.mysql.ini." + std::to_string(::getpid());
    std::filesystem::copy_file(kSavedIni, fresh, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(fresh, "/etc/vesk/mysql.ini");
}

namespace {

std::unique_ptr<MYSQL, MysqlCloser> connect_admin() {
    std::unique_ptr<MYSQL, MysqlCloser> conn(mysql_init(nullptr));
    if (!mysql_real_connect(conn.get(), nullptr, "root", nullptr, "vesk", 0, kMysqlSocket, 0))
        throw std::runtime_error(std::string("mysql: ") + mysql_error(conn.get()));
    return conn;
}

// Values stay strings whatever the column type, and NULL becomes JSON null: `SELECT 1 AS n` gives
// [{"n":"1"}]. Rows are keyed by column name, so of two columns with one name the later value
// remains.
nlohmann::ordered_json query(MYSQL* conn, const std::string& sql) {
    if (mysql_query(conn, sql.c_str()) != 0)
        throw std::runtime_error(std::string("mysql: ") + mysql_error(conn) + " in " + sql);
    auto rows = nlohmann::ordered_json::array();
    MYSQL_RES* res = mysql_store_result(conn);
    // Statements such as SET and TRUNCATE have no result set and return the empty array.
    if (res == nullptr) return rows;
    const unsigned n = mysql_num_fields(res);
    MYSQL_FIELD* fields = mysql_fetch_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        nlohmann::ordered_json item = nlohmann::ordered_json::object();
        for (unsigned i = 0; i < n; ++i)
            item[fields[i].name] = row[i] ? nlohmann::ordered_json(row[i]) : nlohmann::ordered_json();
        rows.push_back(item);
    }
    mysql_free_result(res);
    return rows;
}

}  // namespace

nlohmann::ordered_json mysql(const std::string& sql) {
    // The temporary connection lives until the end of the full expression, so it stays open while
    // query runs.
    return query(connect_admin().get(), sql);
}

void empty_tables() {
    auto conn = connect_admin();
    // TRUNCATE is refused for a table that a foreign key refers to. The setting belongs to this
    // session and ends with conn.
    query(conn.get(), "SET FOREIGN_KEY_CHECKS=0");
    // A table some other session holds fails the test within half a minute,
    // naming the sessions, instead of waiting out the test's time limit.
    query(conn.get(), "SET SESSION lock_wait_timeout = 30");
    try {
        // The column's name depends on the database, so the value is taken by iteration. query has
        // already read the whole list, which leaves conn free for the TRUNCATE statements.
        for (const auto& row : query(conn.get(), "SHOW TABLES"))
            for (const auto& [key, value] : row.items())
                query(conn.get(), "TRUNCATE TABLE `" + value.get<std::string>() + "`");
    } catch (const std::runtime_error& error) {
        std::string sessions;
        // Asked on a new connection while conn is still open, so the list can show the truncating
        // session as well.
        for (const auto& row : query(connect_admin().get(), "SHOW FULL PROCESSLIST"))
            sessions += "\n" + row.dump();
        throw std::runtime_error(std::string(error.what()) + "; the server's sessions:" + sessions);
    }
}

void ServersTest::SetUp() {
    // Both servers must be up here, so a test that stops one has to start it again.
    flush_redis(kRedisPort);
    flush_redis(kSecondRedisPort);
    restore_mysql_ini();
    empty_tables();
}

}  // namespace vesk::testing
