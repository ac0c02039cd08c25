#pragma once
// The system's MySQL client: one pool of ten connections per process, made by
// the first SQLClient, from section [mysql] of /etc/vesk/mysql.ini; a scoped
// block of work lends a connection and a buffered cursor.

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace library::database::sqllink {

using json = nlohmann::ordered_json;

// What the MySQL client library reports (connection, syntax, constraint ...).
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(unsigned code, const std::string& message) : std::runtime_error(message), code_(code) {}
    unsigned code() const { return code_; }

private:
    unsigned code_;
};

// A value JSON cannot carry (date, time, decimal, raw bytes) met by json().
class SerialisationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Misuse of a cursor: rows asked of a cursor that never ran a statement, or
// of one whose last statement gave no result set.
class CursorStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SQLClient;
class Block;

class Cursor {
public:
    // Runs one statement. Placeholders are "%s"; `params` (a JSON array) are
    // bound as parameters, never spliced into the text. The whole result is
    // read at once (buffered).
    void execute(const std::string& sql,
                 const nlohmann::ordered_json& params = nlohmann::ordered_json::array());

    long long rowcount() const;
    long long lastrowid() const;

    // The remaining rows of the last statement as maps (column -> value), or
    // null after a MySQL error while fetching; fails when the last statement
    // gave no result set ("cursor.description is None because ...").
    nlohmann::ordered_json json();

private:
    friend class SQLClient;
    friend class Block;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A block of work: holds a pooled connection and the client's cursor; on
// destruction the cursor is closed and the connection goes back to the pool.
class Block {
public:
    Block(Block&&) noexcept;
    ~Block();
    Cursor& cursor();

private:
    friend class SQLClient;
    Block() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class SQLClient {
public:
    // Makes sure the process's pool exists (created once, under a lock).
    SQLClient();

    Block get_connection_and_cursor();

    static std::map<std::string, std::string> _read_db_config(const std::string& file_name);

private:
    std::shared_ptr<Cursor::Impl> cursor_;
};

}  // namespace library::database::sqllink
