/*
 * Lends MySQL/MariaDB connections from a fixed set and turns their results into plain rows of
 * typed values. Option text is parsed into settings once, when a connection object is made, and
 * each connect applies those settings to a fresh handle. A lease takes a connection from the idle
 * list, where it is checked or reconnected first, and its destructor sends it back through a
 * tidy-up that ends a leftover transaction. Statements run either over the text protocol or as
 * prepared statements, and both paths share one mapping from column type to value kind. Errors
 * that mean a lost server mark the connection broken, which makes the next lease reconnect it. A
 * process-wide set of pools lets a fork handler detach inherited connections in the child.
 */
#include "platform/mysql.hpp"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>

#include <pthread.h>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace platform::mysql {
namespace {

// A connection idle for longer than this is pinged before it is lent. A shorter idle time skips
// the ping and its round trip, so a link lost in that span shows up as an error of the next
// statement.
constexpr auto kIdleBeforeCheck = std::chrono::seconds(60);
// Bytes reserved per text-like column of a prepared result. A longer value costs a second fetch of
// that column, so raising this trades memory for fewer of those.
constexpr unsigned long kInlineBuffer = 256;
// The character set number that the server reports for binary strings. BLOB and TEXT columns share
// their type codes, so this number is what tells them apart.
constexpr unsigned kBinaryCharset = 63;

// Parameters the Python client takes that change nothing for this library.
const std::set<std::string> kIgnoredOptions = {
    "autocommit",      "use_unicode", "use_pure", "get_warnings", "raise_on_warnings",
    "consume_results", "buffered",    "raw",      "auth_plugin",
};
// These are refused rather than ignored, because the pool's name and size come from its
// constructor arguments.
const std::set<std::string> kPoolOwnOptions = {"pool_name", "pool_size", "pool_reset_session"};

// Gives text such as "1062 (23000): Duplicate entry ...". The SQLSTATE is left out when it is
// null, empty or "00000", the state that stands for no error.
std::string error_text(unsigned code, const char* sqlstate, const char* message) {
    std::string text = std::to_string(code);
    if (sqlstate != nullptr && *sqlstate != '\0' && std::strcmp(sqlstate, "00000") != 0)
        text += std::string(" (") + sqlstate + ")";
    return text + ": " + message;
}

// Only these client-side codes condemn a connection. An error from the statement itself, such as a
// duplicate key, leaves the connection usable, so it is not reconnected.
bool connection_lost(unsigned code) {
    return code == CR_SERVER_GONE_ERROR || code == CR_SERVER_LOST || code == CR_CONNECTION_ERROR ||
           code == CR_CONN_HOST_ERROR || code == CR_SERVER_LOST_EXTENDED;
}

// Only the listed spellings count, case included: "True" is accepted, while "YES" raises
// ArgumentError.
bool parse_bool(const std::string& name, const std::string& value) {
    static const std::set<std::string> yes = {"1", "true", "True", "TRUE", "yes", "on"};
    static const std::set<std::string> no = {"0", "false", "False", "FALSE", "no", "off"};
    if (yes.count(value)) return true;
    if (no.count(value)) return false;
    throw ArgumentError("Invalid value '" + value + "' for argument '" + name + "'");
}

unsigned parse_unsigned(const std::string& name, const std::string& value) {
    unsigned number = 0;
    // from_chars takes no sign, no leading space and no locale. "3306" gives 3306; "-1" and an
    // empty value set ec; "3306x" stops early, which the check on end catches; a number too large
    // for unsigned sets ec as well.
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size())
        throw ArgumentError("Invalid value '" + value + "' for argument '" + name + "'");
    return number;
}

// Values that go into SET statements at connect time must be plain words.
std::string checked_word(const std::string& name, const std::string& value) {
    // The value ends up between single quotes in a SET statement, so a quote, a backslash or a
    // space must not get through. "+02:00" and "STRICT_TRANS_TABLES,NO_ZERO_DATE" pass, while
    // "a'b" raises ArgumentError.
    for (const char c : value)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',' || c == ':' || c == '+' ||
              c == '-' || c == '/'))
            throw ArgumentError("Invalid value '" + value + "' for argument '" + name + "'");
    return value;
}

// The connection settings, checked once when the pool is made.
struct Settings {
    // An unset optional reaches the client library as a null pointer, or as no call at all, and so
    // leaves the library's default in force. That differs from an option given as empty text.
    std::optional<std::string> host, user, password, database, unix_socket, charset;
    // Zero tells the client library to use its default port.
    unsigned port = 0;
    std::optional<unsigned> connect_timeout;
    std::optional<std::string> ssl_ca, ssl_cert, ssl_key;
    std::optional<bool> ssl_verify_cert;
    bool ssl_disabled = false;
    bool compress = false;
    bool local_infile = false;
    // Run by the client library on each new connection, in this order, so a reconnected session
    // gets the same settings as the first one.
    std::vector<std::string> init_commands;
};

using Setter = std::function<void(Settings&, const std::string& name, const std::string& value)>;

// Takes a pointer to the member to fill, so one lambda serves all plain text settings and aliases
// such as "user" and "username" can share a field.
Setter text(std::optional<std::string> Settings::*field) {
    return [field](Settings& s, const std::string&, const std::string& value) { s.*field = value; };
}

Setter flag(bool Settings::*field) {
    return [field](Settings& s, const std::string& name, const std::string& value) {
        s.*field = parse_bool(name, value);
    };
}

// `variable` is put into the SQL unquoted and unchecked, so it must stay a literal from the table
// below; only the value passes through checked_word.
Setter on_connect(const std::string& variable) {
    return [variable](Settings& s, const std::string& name, const std::string& value) {
        s.init_commands.push_back("SET " + variable + " = '" + checked_word(name, value) + "'");
    };
}

// Every connection parameter the pool takes, by the Python client's names.
const std::map<std::string, Setter>& setters() {
    // Built once, on first use, and read-only from then on, so pools made on several threads can
    // share it.
    static const std::map<std::string, Setter> table = {
        {"host", text(&Settings::host)},
        {"user", text(&Settings::user)},
        {"username", text(&Settings::user)},
        {"password", text(&Settings::password)},
        {"passwd", text(&Settings::password)},
        {"database", text(&Settings::database)},
        {"db", text(&Settings::database)},
        {"unix_socket", text(&Settings::unix_socket)},
        {"charset", text(&Settings::charset)},
        {"ssl_ca", text(&Settings::ssl_ca)},
        {"ssl_cert", text(&Settings::ssl_cert)},
        {"ssl_key", text(&Settings::ssl_key)},
        {"ssl_disabled", flag(&Settings::ssl_disabled)},
        {"compress", flag(&Settings::compress)},
        {"allow_local_infile", flag(&Settings::local_infile)},
        {"collation", on_connect("collation_connection")},
        {"sql_mode", on_connect("sql_mode")},
        {"time_zone", on_connect("time_zone")},
        {"port",
         [](Settings& s, const std::string& n, const std::string& v) { s.port = parse_unsigned(n, v); }},
        {"connection_timeout", [](Settings& s, const std::string& n,
                                  const std::string& v) { s.connect_timeout = parse_unsigned(n, v); }},
        {"connect_timeout", [](Settings& s, const std::string& n,
                               const std::string& v) { s.connect_timeout = parse_unsigned(n, v); }},
        {"ssl_verify_cert", [](Settings& s, const std::string& n,
                               const std::string& v) { s.ssl_verify_cert = parse_bool(n, v); }},
    };
    return table;
}

Settings read_settings(const Options& options) {
    Settings s;
    // Options is a sorted map, so when two aliases of one setting are given, the name that sorts
    // later wins: "username" over "user", "password" over "passwd", "db" over "database". The same
    // order decides the sequence of the SET commands.
    for (const auto& [name, value] : options) {
        if (kPoolOwnOptions.count(name))
            throw ArgumentError("got multiple values for keyword argument '" + name + "'");
        if (kIgnoredOptions.count(name)) continue;
        const auto setter = setters().find(name);
        // An unknown name raises instead of being dropped, so that a misspelt option is noticed
        // when the connection object is made.
        if (setter == setters().end()) throw ArgumentError("Unsupported argument '" + name + "'");
        setter->second(s, name, value);
    }
    return s;
}

// The pointer belongs to the optional's string and is valid only while that string lives
// unchanged.
const char* or_null(const std::optional<std::string>& value) {
    return value ? value->c_str() : nullptr;
}

// Must run after mysql_init and before mysql_real_connect, since these options take effect while
// connecting. A new handle carries none of them, which is why connect() calls this each time.
void apply_settings(MYSQL* handle, const Settings& s) {
    if (s.charset) mysql_optionsv(handle, MYSQL_SET_CHARSET_NAME, s.charset->c_str());
    if (s.connect_timeout) mysql_optionsv(handle, MYSQL_OPT_CONNECT_TIMEOUT, &*s.connect_timeout);
    for (const auto& command : s.init_commands) mysql_optionsv(handle, MYSQL_INIT_COMMAND, command.c_str());
    if (!s.ssl_disabled && (s.ssl_ca || s.ssl_cert || s.ssl_key))
        mysql_ssl_set(handle, or_null(s.ssl_key), or_null(s.ssl_cert), or_null(s.ssl_ca), nullptr, nullptr);
    if (s.ssl_verify_cert) {
        my_bool verify = *s.ssl_verify_cert;
        mysql_optionsv(handle, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    }
    if (s.compress) mysql_optionsv(handle, MYSQL_OPT_COMPRESS, nullptr);
    // Set even when false, so that LOAD DATA LOCAL depends on this setting and not on the default
    // the client library was built with.
    unsigned local_infile = s.local_infile ? 1 : 0;
    mysql_optionsv(handle, MYSQL_OPT_LOCAL_INFILE, &local_infile);
}

// Both protocols use this mapping, so a column gets the same kind from query() and from execute().
// The type is tested before the character set because numeric and temporal columns may carry the
// binary character set too.
Kind kind_of(const MYSQL_FIELD& field) {
    const bool is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
    switch (field.type) {
        case MYSQL_TYPE_NULL: return Kind::null;
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONGLONG: return is_unsigned ? Kind::unsigned_integer : Kind::integer;
        // The server flags YEAR columns as unsigned; naming the type here keeps them plain
        // integers all the same.
        case MYSQL_TYPE_YEAR: return Kind::integer;
        case MYSQL_TYPE_BIT: return Kind::unsigned_integer;
        case MYSQL_TYPE_FLOAT:
        case MYSQL_TYPE_DOUBLE: return Kind::real;
        case MYSQL_TYPE_DECIMAL:
        // Decimals travel on as text, so no digit is lost to a double.
        case MYSQL_TYPE_NEWDECIMAL: return Kind::decimal;
        case MYSQL_TYPE_DATE:
        case MYSQL_TYPE_NEWDATE: return Kind::date;
        case MYSQL_TYPE_TIME: return Kind::time;
        case MYSQL_TYPE_DATETIME:
        case MYSQL_TYPE_TIMESTAMP: return Kind::datetime;
        // What remains is strings, blobs and types such as JSON or ENUM; the character set decides
        // between bytes and text.
        default: return field.charsetnr == kBinaryCharset ? Kind::bytes : Kind::text;
    }
}

// BIT values come as big-endian bytes.
unsigned long long bits_value(const char* data, unsigned long length) {
    unsigned long long value = 0;
    // The two bytes 0x02 0x01 give (2 << 8) | 1 = 513. Without the unsigned char cast, a byte of
    // 0x80 or more could be sign-extended and overwrite the higher bits.
    for (unsigned long i = 0; i < length; ++i) value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

Value value_from_text(const MYSQL_FIELD& field, const char* data, unsigned long length) {
    Value value;
    // A null pointer is how a row marks SQL NULL; the default Value already has Kind::null. An
    // empty string has a valid pointer and length 0, and keeps its column's kind.
    if (data == nullptr) return value;
    value.kind = kind_of(field);
    // Built from the length, not from a terminator, because the data may contain zero bytes.
    const std::string text(data, length);
    switch (value.kind) {
        case Kind::integer: value.integer = std::stoll(text); break;
        case Kind::unsigned_integer:
            value.unsigned_integer =
                field.type == MYSQL_TYPE_BIT ? bits_value(data, length) : std::stoull(text);
            break;
        case Kind::real: value.real = std::stod(text); break;
        default: value.text = text; break;
    }
    return value;
}

using StatementPtr = std::unique_ptr<MYSQL_STMT, decltype(&mysql_stmt_close)>;
using ResultPtr = std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)>;

// Storage behind the MYSQL_BIND array of a statement's parameters.
struct ParamBinds {
    // The entries point into the vectors below and into the caller's strings. The vectors are
    // sized once in the constructor and must not grow afterwards, and the parameters must outlive
    // the execution of the statement.
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> integers;
    std::vector<double> reals;
    std::vector<unsigned long> lengths;

    explicit ParamBinds(const std::vector<Param>& params)
        : binds(params.size()), integers(params.size()), reals(params.size()), lengths(params.size()) {
        for (std::size_t i = 0; i < params.size(); ++i) bind(i, params[i]);
    }

    void bind(std::size_t i, const Param& param) {
        MYSQL_BIND& b = binds[i];
        // Zeroing the entry leaves the null indicator and the signedness at their defaults, so
        // each branch sets just what differs.
        std::memset(&b, 0, sizeof b);
        if (std::holds_alternative<std::nullptr_t>(param)) {
            b.buffer_type = MYSQL_TYPE_NULL;
        } else if (const auto* flag = std::get_if<bool>(&param)) {
            integers[i] = *flag ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &integers[i];
        } else if (const auto* number = std::get_if<long long>(&param)) {
            integers[i] = *number;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &integers[i];
        } else if (const auto* unsigned_number = std::get_if<unsigned long long>(&param)) {
            // The same 64 bits are stored in the signed slot, and is_unsigned tells the library
            // how to read them: 18446744073709551615 is kept as -1 and still sent as the large
            // number.
            integers[i] = static_cast<long long>(*unsigned_number);
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = 1;
            b.buffer = &integers[i];
        } else if (const auto* real = std::get_if<double>(&param)) {
            reals[i] = *real;
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &reals[i];
        } else {
            const auto& text = std::get<std::string>(param);
            lengths[i] = text.size();
            b.buffer_type = MYSQL_TYPE_STRING;
            // The string is not copied. The const_cast is there because MYSQL_BIND has one buffer
            // type for both directions; an input buffer is only read.
            b.buffer = const_cast<char*>(text.data());
            b.buffer_length = text.size();
            b.length = &lengths[i];
        }
    }
};

// Storage behind the MYSQL_BIND array of a statement's result columns:
// integers and doubles natively, everything else as text.
struct ResultBinds {
    // One slot per column, overwritten by each fetch, so a row's values must be taken out before
    // the next row is fetched. As with the parameters, the vectors must keep their size once the
    // pointers are set.
    std::vector<MYSQL_BIND> binds;
    std::vector<long long> integers;
    std::vector<double> reals;
    std::vector<float> floats;
    std::vector<std::vector<char>> buffers;
    std::vector<unsigned long> lengths;
    std::vector<my_bool> nulls;

    ResultBinds(const MYSQL_FIELD* fields, unsigned count)
        : binds(count),
          integers(count),
          reals(count),
          floats(count),
          buffers(count),
          lengths(count),
          nulls(count) {
        for (unsigned i = 0; i < count; ++i) bind(i, fields[i]);
    }

    void bind(unsigned i, const MYSQL_FIELD& field) {
        MYSQL_BIND& b = binds[i];
        std::memset(&b, 0, sizeof b);
        b.is_null = &nulls[i];
        b.length = &lengths[i];
        const Kind kind = kind_of(field);
        // BIT is kept out although its kind is an unsigned integer: it is fetched as raw bytes and
        // decoded by bits_value, as in the text protocol.
        if ((kind == Kind::integer || kind == Kind::unsigned_integer) && field.type != MYSQL_TYPE_BIT) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = kind == Kind::unsigned_integer;
            b.buffer = &integers[i];
        } else if (field.type == MYSQL_TYPE_DOUBLE) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &reals[i];
        } else if (field.type == MYSQL_TYPE_FLOAT) {
            b.buffer_type = MYSQL_TYPE_FLOAT;
            b.buffer = &floats[i];
        } else {
            buffers[i].resize(kInlineBuffer);
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = buffers[i].data();
            b.buffer_length = kInlineBuffer;
        }
    }

    // Valid only after a successful fetch of the current row, and before the next one. The
    // statement is needed because a long column may have to be fetched again.
    Value value(MYSQL_STMT* stmt, const MYSQL_FIELD& field, unsigned i) {
        Value value;
        if (nulls[i]) return value;
        value.kind = kind_of(field);
        const MYSQL_BIND& b = binds[i];
        if (b.buffer_type == MYSQL_TYPE_LONGLONG) {
            // Both integer members get the same bits here, so a caller has to choose by kind: an
            // unsigned 18446744073709551615 reads as -1 in `integer`.
            value.integer = integers[i];
            value.unsigned_integer = static_cast<unsigned long long>(integers[i]);
        } else if (b.buffer_type == MYSQL_TYPE_DOUBLE) {
            value.real = reals[i];
        } else if (b.buffer_type == MYSQL_TYPE_FLOAT) {
            // The shortest text of the float, read as a double: 0.1f gives 0.1.
            char text[32];
            const auto end = std::to_chars(text, text + sizeof text, floats[i]).ptr;
            value.real = std::stod(std::string(text, end));
        } else {
            const std::string raw = column_text(stmt, i);
            value = value_from_text(field, raw.data(), raw.size());
        }
        return value;
    }

    std::string column_text(MYSQL_STMT* stmt, unsigned i) {
        // The fetch stores the full length of the value even when the buffer was too small. A
        // length of 256 is taken from the buffer; a length of 300 means that only the first 256
        // bytes are there, so the whole column is fetched again from offset 0 into a string of 300
        // bytes.
        if (lengths[i] <= kInlineBuffer) return std::string(buffers[i].data(), lengths[i]);
        std::string whole(lengths[i], '\0');
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long length = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = whole.data();
        b.buffer_length = whole.size();
        b.length = &length;
        mysql_stmt_fetch_column(stmt, &b, i, 0);
        return whole;
    }
};

std::once_flag library_ready;

// The client library opens its socket without close-on-exec: no command or
// daemon this process starts may inherit the connection.
void keep_from_children(int fd) {
    // The present flags are read first so that setting FD_CLOEXEC keeps the others. The flag acts
    // at exec; a plain fork() still shares the socket, which the pool's fork handler deals with.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0)
        throw Error(CR_UNKNOWN_ERROR,
                    std::string("cannot mark the connection close-on-exec: ") + std::strerror(errno));
}

}  // namespace

// Defined here so that the header needs none of the client library's types.
struct Connection::Native {
    Settings settings;
    MYSQL* handle = nullptr;
    ~Native() {
        if (handle != nullptr) mysql_close(handle);
    }
};

Connection::Connection(const Options& options) : options_(options), native_(std::make_unique<Native>()) {
    // Settings are parsed before anything touches the network, so a bad option raises
    // ArgumentError without opening a connection.
    native_->settings = read_settings(options);
}

// Defaulted here and not in the header, because unique_ptr can destroy Native only where the type
// is complete.
Connection::~Connection() = default;

void Connection::connect() {
    // A handle is not reused for a second connect: the old one is closed and a new one set up.
    // After a fork the handle is null, so the session shared with the parent is not closed here.
    if (native_->handle != nullptr) mysql_close(native_->handle);
    native_->handle = mysql_init(nullptr);
    if (native_->handle == nullptr) throw Error(CR_OUT_OF_MEMORY, "mysql_init failed");
    const Settings& s = native_->settings;
    apply_settings(native_->handle, s);
    // CLIENT_FOUND_ROWS makes affected rows count the rows matched: an UPDATE that finds 5 rows
    // and alters 2 of them reports 5.
    if (mysql_real_connect(native_->handle, or_null(s.host), or_null(s.user), or_null(s.password),
                           or_null(s.database), s.port, or_null(s.unix_socket), CLIENT_FOUND_ROWS) == nullptr)
        fail();
    keep_from_children(mysql_get_socket(native_->handle));
    if (mysql_autocommit(native_->handle, 1) != 0) fail();
    // Cleared only after all steps have succeeded. If a reconnect throws on the way, the flag is
    // still set and the next lease tries again.
    broken_ = false;
    last_used_ = std::chrono::steady_clock::now();
}

void Connection::fail() {
    // The error is read from the handle, so this has to be called right after the failing call,
    // before another one replaces the code and message.
    const unsigned code = mysql_errno(native_->handle);
    if (connection_lost(code)) broken_ = true;
    throw Error(code, error_text(code, mysql_sqlstate(native_->handle), mysql_error(native_->handle)));
}

void Connection::make_ready_for_lending() {
    // Back for 30 seconds: lent without a ping. Back for 61 seconds: pinged first, and reconnected
    // if the ping fails.
    const bool idle_long = std::chrono::steady_clock::now() - last_used_ > kIdleBeforeCheck;
    if (!broken_ && idle_long && mysql_ping(native_->handle) != 0) broken_ = true;
    if (broken_ || native_->handle == nullptr) connect();
}

void Connection::tidy_after_use() {
    last_used_ = std::chrono::steady_clock::now();
    // A broken connection is left alone; there is no session worth tidying, and the next lease
    // replaces it.
    if (broken_ || native_->handle == nullptr) return;
    unsigned status = 0;
    // The status is the one the client kept from the server's last reply, so the usual clean
    // return costs no round trip.
    mariadb_get_infov(native_->handle, MARIADB_CONNECTION_SERVER_STATUS, &status);
    const bool clean = (status & SERVER_STATUS_AUTOCOMMIT) && !(status & SERVER_STATUS_IN_TRANS);
    if (clean) return;
    // The reset rolls back an open transaction and puts autocommit back to the server's default,
    // hence the second call to turn it on again. A failure is not thrown, since this runs from a
    // lease's destructor; the connection is marked broken instead.
    if (mysql_reset_connection(native_->handle) != 0 || mysql_autocommit(native_->handle, 1) != 0)
        broken_ = true;
}

Result Connection::query(const std::string& sql) {
    MYSQL* handle = native_->handle;
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) fail();
    Result result;
    result.insert_id = mysql_insert_id(handle);
    // Reads the whole result into client memory, so no rows of it are left unread on the
    // connection while they are copied.
    ResultPtr res(mysql_store_result(handle), &mysql_free_result);
    if (!res) {
        // No result is normal for statements such as UPDATE. A field count above zero means that
        // columns were expected, so the result was lost to an error.
        if (mysql_field_count(handle) != 0) fail();
        result.rowcount = mysql_affected_rows(handle);
        return result;
    }
    result.has_result_set = true;
    const unsigned count = mysql_num_fields(res.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    for (unsigned i = 0; i < count; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
        const unsigned long* lengths = mysql_fetch_lengths(res.get());
        auto& values = result.rows.emplace_back();
        values.reserve(count);
        for (unsigned i = 0; i < count; ++i) values.push_back(value_from_text(fields[i], row[i], lengths[i]));
    }
    result.rowcount = result.rows.size();
    return result;
}

Result Connection::execute(const std::string& sql, const std::vector<Param>& params) {
    // Declared first and so destroyed last, after the metadata and the bind buffers that belong to
    // it.
    StatementPtr stmt(mysql_stmt_init(native_->handle), &mysql_stmt_close);
    if (!stmt) fail();
    // Statement calls report errors on the statement and not on the connection, so fail() would
    // read the wrong place. It throws each time, and the code after each call relies on that.
    auto stmt_fail = [&]() {
        const unsigned code = mysql_stmt_errno(stmt.get());
        if (connection_lost(code)) broken_ = true;
        throw Error(code, error_text(code, mysql_stmt_sqlstate(stmt.get()), mysql_stmt_error(stmt.get())));
    };
    if (mysql_stmt_prepare(stmt.get(), sql.data(), sql.size()) != 0) stmt_fail();
    // Checked before binding, because the library reads as many array entries as the statement has
    // placeholders: two placeholders with one parameter would read past the end of the array.
    if (mysql_stmt_param_count(stmt.get()) != params.size())
        throw Error(CR_PARAMS_NOT_BOUND, "statement takes " +
                                             std::to_string(mysql_stmt_param_count(stmt.get())) +
                                             " parameters, " + std::to_string(params.size()) + " given");
    ParamBinds param_binds(params);
    if (!params.empty() && mysql_stmt_bind_param(stmt.get(), param_binds.binds.data()) != 0) stmt_fail();
    if (mysql_stmt_execute(stmt.get()) != 0) stmt_fail();

    Result result;
    result.insert_id = mysql_stmt_insert_id(stmt.get());
    ResultPtr meta(mysql_stmt_result_metadata(stmt.get()), &mysql_free_result);
    // No metadata means that the statement yields no result set, so the affected rows are the
    // count to report.
    if (!meta) {
        result.rowcount = mysql_stmt_affected_rows(stmt.get());
        return result;
    }
    result.has_result_set = true;
    const unsigned count = mysql_num_fields(meta.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());
    for (unsigned i = 0; i < count; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
    ResultBinds binds(fields, count);
    if (mysql_stmt_bind_result(stmt.get(), binds.binds.data()) != 0) stmt_fail();
    if (mysql_stmt_store_result(stmt.get()) != 0) stmt_fail();
    for (int rc = mysql_stmt_fetch(stmt.get()); rc != MYSQL_NO_DATA; rc = mysql_stmt_fetch(stmt.get())) {
        // 1 is the error return. MYSQL_DATA_TRUNCATED is let through on purpose: it says that some
        // column did not fit its buffer, and column_text fetches that one again.
        if (rc == 1) stmt_fail();
        auto& values = result.rows.emplace_back();
        values.reserve(count);
        for (unsigned i = 0; i < count; ++i) values.push_back(binds.value(stmt.get(), fields[i], i));
    }
    result.rowcount = result.rows.size();
    return result;
}

// The source is emptied so that only the new lease gives the connection back.
Lease::Lease(Lease&& other) noexcept : pool_(other.pool_), connection_(other.connection_) {
    other.pool_ = nullptr;
    other.connection_ = nullptr;
}

Lease::~Lease() {
    // Uses the pool, so the pool must outlive its leases.
    if (pool_ != nullptr && connection_ != nullptr) pool_->give_back(connection_);
}

// Kept behind a pointer so that a forked child can swap in a fresh lock, condition and list in one
// go.
struct Pool::State {
    std::mutex mutex;
    std::condition_variable returned;
    // Pointers into the pool's own connections, which keep their addresses for the pool's life.
    // Guarded by the mutex.
    std::vector<Connection*> idle;
};

namespace {

// The pools of this process, so that a child of fork() can take its pools'
// connections out of use before anything runs there.
std::mutex pools_mutex;
// Never deleted, so the set stays usable for the fork handler and for pools destroyed late, during
// process exit.
std::set<Pool*>& pools() {
    static auto* all = new std::set<Pool*>;
    return *all;
}
// Fork handlers cannot be taken back, so they are registered once per process and not once per
// pool.
std::once_flag fork_guard_ready;

}  // namespace

// A child of fork() shares its parent's sockets to the server: a statement
// sent on one of them, or a reply read there, would mix with the parent's
// (or a killed sibling's half-read reply). The child therefore forgets every
// inherited connection without closing it (closing would send the server a
// quit for the parent's session) and connects afresh at its next lease. Its
// pool's lock may have been held by a parent thread the child lacks: the
// child gets a new one. What is forgotten stays reachable, so nothing reads
// as a leak.
void Pool::forget_connections_after_fork() noexcept {
    static auto* abandoned = new std::vector<std::unique_ptr<State>>;
    static auto* abandoned_handles = new std::vector<MYSQL*>;
    // Moved aside and not destroyed: destroying a mutex that may be locked is undefined.
    abandoned->push_back(std::move(state_));
    state_ = std::make_unique<State>();
    for (auto& connection : all_) {
        if (connection->native_->handle != nullptr) abandoned_handles->push_back(connection->native_->handle);
        // With a null handle, the next connect() skips mysql_close and thus sends nothing on the
        // shared socket.
        connection->native_->handle = nullptr;
        connection->broken_ = true;
        state_->idle.push_back(connection.get());
    }
}

Pool::Pool(std::string name, std::size_t size, const Options& options)
    : name_(std::move(name)), state_(std::make_unique<State>()) {
    // Has to come before the first mysql_init, whose own implicit library setup is not meant to be
    // run by several threads at once.
    std::call_once(library_ready, [] { mysql_library_init(0, nullptr, nullptr); });
    std::call_once(fork_guard_ready, [] {
        ::pthread_atfork([] { pools_mutex.lock(); }, [] { pools_mutex.unlock(); },
                         [] {
                             // The handler that runs before the fork took pools_mutex, so the
                             // child sees a complete set and owns the lock it releases after this
                             // loop.
                             for (Pool* pool : pools()) pool->forget_connections_after_fork();
                             pools_mutex.unlock();
                         });
    });
    for (std::size_t i = 0; i < size; ++i) {
        // Plain new, because make_unique cannot reach the private constructor. The pool owns the
        // connection before connect() runs, so a throw there frees it and the earlier ones.
        all_.push_back(std::unique_ptr<Connection>(new Connection(options)));
        all_.back()->connect();
        state_->idle.push_back(all_.back().get());
    }
    // Registered last: if a connect throws, the destructor does not run, and a pointer added
    // earlier would be left behind in the set.
    const std::lock_guard lock(pools_mutex);
    pools().insert(this);
}

Pool::~Pool() {
    const std::lock_guard lock(pools_mutex);
    // Taken out of the set before the members are destroyed, so a fork cannot reach a pool that is
    // half gone.
    pools().erase(this);
}

Lease Pool::acquire(std::chrono::milliseconds wait) {
    Connection* connection = nullptr;
    {
        std::unique_lock lock(state_->mutex);
        // The predicate is tested before waiting and after each wake-up, so a wait of 0 still
        // succeeds when a connection is idle, and a spurious wake-up does no harm.
        if (!state_->returned.wait_for(lock, wait, [&] { return !state_->idle.empty(); }))
            throw Error(0, "Failed getting connection; pool exhausted");
        // Takes the connection returned last, which is the least likely to have been idle long
        // enough to need a ping.
        connection = state_->idle.back();
        state_->idle.pop_back();
    }
    // The lease is made before the check, so if reconnecting throws, its destructor puts the
    // connection back in the pool. The check runs outside the lock, so a slow reconnect does not
    // hold up other threads.
    Lease lease(this, connection);
    connection->make_ready_for_lending();
    return lease;
}

void Pool::give_back(Connection* connection) noexcept {
    // May talk to the server, so it runs before the lock is taken; the connection becomes
    // available to others only once it is in the idle list.
    connection->tidy_after_use();
    {
        std::lock_guard lock(state_->mutex);
        state_->idle.push_back(connection);
    }
    // One connection came back, so waking one waiter is enough. Notifying after the lock is
    // released spares that thread an immediate wait for the mutex.
    state_->returned.notify_one();
}

}  // namespace platform::mysql
