/*
 * Runs SQL statements over a process-wide connection pool and turns their results into JSON.
 * Constructing an SQLClient makes sure the pool exists; get_connection_and_cursor then leases a
 * connection and wraps it in a Block, whose cursor executes statements and reads rows. The cursor
 * state is shared between client and Block, so ending the Block also disconnects copies of the
 * cursor held elsewhere. Errors of the underlying MySQL layer are rethrown as DatabaseError, so
 * callers need to know only that type.
 */
#include "library/database/sqllink.hpp"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include "library/helper/errors.hpp"
#include "platform/ini.hpp"
#include "platform/mysql.hpp"

namespace library::database::sqllink {
namespace {

namespace mysql = platform::mysql;

constexpr const char* kSettingsFile = "/etc/vesk/mysql.ini";
constexpr const char* kSection = "mysql";
constexpr const char* kPoolName = "sql_connection_pool";
constexpr std::size_t kPoolSize = 10;

// The process's pool: made once, never torn down (connections may still be
// lent to other threads while the process exits).
std::atomic<mysql::Pool*> connection_pool{nullptr};
std::recursive_mutex connection_pool_lock;

DatabaseError database_error(const mysql::Error& error) {
    return DatabaseError(error.code(), error.what());
}

// The caller owns the returned pool; ensure_pool stores it for the life of the process. A missing
// settings file or section raises its own exception, which is not turned into DatabaseError.
mysql::Pool* make_pool() {
    auto settings = SQLClient::_read_db_config(kSettingsFile);
    // Overrides whatever the file says. Code that needs several statements to succeed or fail
    // together must therefore open a transaction itself.
    settings["autocommit"] = "true";
    try {
        return new mysql::Pool(kPoolName, kPoolSize, mysql::Options(settings.begin(), settings.end()));
    } catch (const mysql::Error& error) {
        throw database_error(error);
    }
}

void ensure_pool() {
    // The fast path takes no lock. The acquire load pairs with the release store below, so a
    // thread that sees the pointer also sees a fully built pool.
    if (connection_pool.load(std::memory_order_acquire) != nullptr) return;
    std::lock_guard lock(connection_pool_lock);
    // Checked again because another thread may have made the pool while this one waited for the
    // lock. If make_pool throws, the pointer stays null and the next client tries again.
    if (connection_pool.load(std::memory_order_relaxed) == nullptr)
        connection_pool.store(make_pool(), std::memory_order_release);
}

// "%s" placeholders become "?"; their number must match the parameters.
std::string with_question_marks(const std::string& sql, std::size_t param_count) {
    std::string out;
    out.reserve(sql.size());
    std::size_t placeholders = 0;
    // Turns "a = %s AND b = %s" into "a = ? AND b = ?" and counts two. The scan knows nothing of
    // SQL quoting, so a "%s" inside a string literal counts as a placeholder too.
    for (std::size_t i = 0; i < sql.size(); ++i) {
        if (sql[i] == '%' && i + 1 < sql.size() && sql[i + 1] == 's') {
            out += '?';
            ++placeholders;
            ++i;
        } else {
            out += sql[i];
        }
    }
    if (placeholders > param_count) throw DatabaseError(0, "Not enough parameters for the SQL statement");
    if (placeholders < param_count)
        throw DatabaseError(0, "Not all parameters were used in the SQL statement");
    return out;
}

mysql::Param to_param(const json& value) {
    switch (value.type()) {
        case json::value_t::null: return nullptr;
        case json::value_t::boolean: return value.get<bool>();
        case json::value_t::number_integer: return value.get<long long>();
        // Kept apart from signed integers so that values above the signed 64-bit maximum are bound
        // unchanged.
        case json::value_t::number_unsigned: return value.get<unsigned long long>();
        case json::value_t::number_float: return value.get<double>();
        case json::value_t::string: return value.get<std::string>();
        // Arrays and objects end here; callers must turn them into JSON text first.
        default:
            throw DatabaseError(
                0, "a " + std::string(value.type_name()) + " cannot be bound as a statement parameter");
    }
}

// Names the kinds that to_json refuses. Its default branch builds a message from the returned
// pointer, so each kind it does not convert needs a name here, and null is left for those it does
// convert.
const char* unserialisable_type(mysql::Kind kind) {
    switch (kind) {
        case mysql::Kind::bytes: return "bytes";
        case mysql::Kind::decimal: return "Decimal";
        case mysql::Kind::date: return "date";
        case mysql::Kind::time: return "timedelta";
        case mysql::Kind::datetime: return "datetime";
        default: return nullptr;
    }
}

json to_json(const mysql::Value& value) {
    switch (value.kind) {
        case mysql::Kind::null: return nullptr;
        case mysql::Kind::integer: return value.integer;
        case mysql::Kind::unsigned_integer: return value.unsigned_integer;
        case mysql::Kind::real: return value.real;
        case mysql::Kind::text: return value.text;
        default:
            throw SerialisationError(std::string("Object of type ") + unserialisable_type(value.kind) +
                                     " is not JSON serializable");
    }
}

}  // namespace

// State behind a cursor, held by shared_ptr from both the client and the Block's cursor. The
// starting rowcount of -1 means that no statement has succeeded yet.
struct Cursor::Impl {
    mysql::Connection* connection = nullptr;  // null once the block ended
    std::optional<mysql::Result> result;
    std::size_t next_row = 0;
    long long rowcount = -1;
    long long lastrowid = 0;

    // Drops the connection and the buffered rows but keeps rowcount and lastrowid, which stay
    // readable after the block ends.
    void close() {
        connection = nullptr;
        result.reset();
        next_row = 0;
    }
};

void Cursor::execute(const std::string& sql, const nlohmann::ordered_json& params) {
    if (!impl_) throw CursorStateError("sql cursor not executed yet");
    if (impl_->connection == nullptr) throw DatabaseError(0, "Cursor is not connected");
    if (!params.is_array()) throw DatabaseError(0, "statement parameters must be given as a list");
    // The old rows go before the new statement runs, so a failed statement leaves nothing stale
    // for json(). The two counters are set only on success and keep their earlier values after a
    // failure.
    impl_->result.reset();
    impl_->next_row = 0;
    try {
        // Without parameters the text is sent exactly as written, so a "%s" in it is neither
        // replaced nor counted.
        if (params.empty()) {
            impl_->result = impl_->connection->query(sql);
        } else {
            std::vector<mysql::Param> bound;
            bound.reserve(params.size());
            for (const auto& param : params) bound.push_back(to_param(param));
            impl_->result = impl_->connection->execute(with_question_marks(sql, bound.size()), bound);
        }
    } catch (const mysql::Error& error) {
        throw database_error(error);
    }
    impl_->rowcount = static_cast<long long>(impl_->result->rowcount);
    impl_->lastrowid = static_cast<long long>(impl_->result->insert_id);
}

long long Cursor::rowcount() const {
    return impl_ ? impl_->rowcount : -1;
}

long long Cursor::lastrowid() const {
    return impl_ ? impl_->lastrowid : 0;
}

nlohmann::ordered_json Cursor::json() {
    using json = nlohmann::ordered_json;
    if (!impl_) throw CursorStateError("sql cursor not executed yet");
    // A statement such as UPDATE succeeds without a result set, so asking for its rows fails here
    // rather than giving an empty list.
    if (!impl_->result || !impl_->result->has_result_set)
        throw CursorStateError("cursor.description is None because sql cursor not executed yet");
    const auto& result = *impl_->result;
    auto rows = json::array();
    // The position is kept between calls: a second call after the same statement returns an empty
    // array. It moves on before the row is converted, so a row that raises SerialisationError is
    // not offered again.
    while (impl_->next_row < result.rows.size()) {
        const auto& values = result.rows[impl_->next_row++];
        auto row = json::object();
        const std::size_t width = std::min(values.size(), result.columns.size());
        // A repeated column name keeps its first place and the later value.
        for (std::size_t i = 0; i < width; ++i) row[result.columns[i]] = to_json(values[i]);
        rows.push_back(std::move(row));
    }
    return rows;
}

// Members are destroyed in reverse order, the cursor before the lease.
struct Block::Impl {
    mysql::Lease lease;
    Cursor cursor;
};

// A moved-from block holds a null pointer, so its destructor returns at once and the connection is
// given back only once.
Block::Block(Block&&) noexcept = default;

Block::~Block() {
    if (!impl_) return;
    // Closing comes before the lease is released. Otherwise a copied cursor could still use a
    // connection already lent to another thread.
    if (impl_->cursor.impl_) impl_->cursor.impl_->close();
    impl_.reset();
}

Cursor& Block::cursor() {
    return impl_->cursor;
}

SQLClient::SQLClient() {
    ensure_pool();
}

Block SQLClient::get_connection_and_cursor() {
    // Never null here, because the constructor either made the pool or threw.
    mysql::Pool* pool = connection_pool.load(std::memory_order_acquire);
    auto lease = [&] {
        try {
            return pool->acquire();
        } catch (const mysql::Error& error) {
            throw database_error(error);
        }
    }();
    // Each call gets fresh cursor state, so a block still open from an earlier call keeps its own.
    cursor_ = std::make_shared<Cursor::Impl>();
    // The address is taken before the lease is moved into the block, so it must stay valid across
    // that move.
    cursor_->connection = &lease.connection();
    Block block;
    block.impl_ = std::unique_ptr<Block::Impl>(new Block::Impl{std::move(lease), Cursor{}});
    block.impl_->cursor.impl_ = cursor_;
    return block;
}

std::map<std::string, std::string> SQLClient::_read_db_config(const std::string& file_name) {
    // Tested separately so that a missing file gives a message saying what it must hold, distinct
    // from the error for a file without the section.
    if (!std::filesystem::exists(file_name))
        throw std::filesystem::filesystem_error(
            "the MySQL settings file is missing: it must hold a [mysql] section with host, port, user, "
            "password and database (/opt/control.setvesk/deploy/bin/vesk-make-database makes it)",
            file_name, std::make_error_code(std::errc::no_such_file_or_directory));
    const auto document = platform::ini::read_file(file_name);
    const auto section = document.find(kSection);
    if (section == document.end())
        throw helper::errors::ErrorText("l_sqldb001",
                                        std::string(kSection) + " not found in the " + file_name + " file");
    return section->second;
}

}  // namespace library::database::sqllink
