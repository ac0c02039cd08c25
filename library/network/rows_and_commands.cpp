// The shared helpers of the network module's records (rows_and_commands.hpp).

#include "library/network/rows_and_commands.hpp"

#include "library/database/sqllink.hpp"
#include "library/helper/errors.hpp"
#include "library/helper/helper.hpp"
#include "library/helper/settings.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"

namespace library::network::network::detail {

using library::database::sqllink::SQLClient;

std::string worker_tag() {
    return std::string(library::helper::settings::Paths::Logs::Tags::worker);
}

// Each call opens its own client and connection, so two calls do not share a transaction. A result
// that is no array becomes an empty one, which lets callers loop over it without a test.
json query(const std::string& sql, const json& params) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(sql, params);
    json rows = block.cursor().json();
    return rows.is_array() ? rows : json::array();
}

void execute(const std::string& sql, const json& params) {
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute(sql, params);
}

// Looks up the rows holding the id or the name, at times two different rows, and raises at the
// first whose type differs from `type`. No row found means nothing to protect, and the check
// passes.
void check_row_kind(const json& id, const json& name, const json& type) {
    // The id and the name are keys of every kind of row: an update through
    // either must never turn a row of one kind into another.
    for (const auto& row : query("SELECT `id`, `name`, `type` FROM `network_interfaces` WHERE `id` = %s OR "
                                 "`name` = %s",
                                 json::array({id, name}))) {
        const json held = field(row, "type", nullptr);
        if (held == type) continue;
        const auto text = [](const json& value) {
            // Ids are compared as text, so a stored number 7 and a requested "7" count as the same
            // id.
            return value.is_string() ? value.get<std::string>() : platform::json_text::compact(value);
        };
        // Decides which key the message blames. If a vlan row holds id 7 and a bridge is being
        // written with that id, the text reads "Interface id 7 is held by a vlan interface"; if
        // only the name matched, the name is given instead.
        const bool by_id = !id.is_null() && text(field(row, "id", nullptr)) == text(id);
        throw library::helper::errors::ErrorText(
            "m_network045", filled("Interface %s %s is held by a %s interface",
                                   {by_id ? "id" : "name", text(by_id ? id : name), text_of(held)}));
    }
}

// Builds one INSERT with an ON DUPLICATE KEY UPDATE part from the column list. Column names go
// into the SQL text as they are, so they must be fixed names from code; the values travel as
// parameters.
long long upsert_interface_row(const std::vector<RowColumn>& columns) {
    json id = nullptr;
    json name = nullptr;
    json type = nullptr;
    for (const auto& column : columns) {
        const std::string_view key = column.name;
        if (key == "id") id = column.value;
        if (key == "name") name = column.value;
        if (key == "type") type = column.value;
    }
    // Has to come before the statement: ON DUPLICATE KEY UPDATE would otherwise overwrite a row of
    // another type that holds the same id or name.
    check_row_kind(id, name, type);

    // For the columns `id` (set) and `name` (kept), names becomes "`id`, `name`", marks "%s, %s"
    // and updates "`id` = %s". The values are then id, name, id.
    std::string names, marks, updates;
    json values = json::array();
    json update_values = json::array();
    for (const auto& column : columns) {
        const std::string quoted = "`" + std::string(column.name) + "`";
        names += (names.empty() ? "" : ", ") + quoted;
        marks += marks.empty() ? "%s" : ", %s";
        values.push_back(column.value);
        // A kept column adds neither an update clause nor an update value; skipping just one of
        // them would shift the parameters after it.
        if (column.on_update == RowColumn::OnUpdate::kept) continue;
        updates += updates.empty() ? "" : ", ";
        // COALESCE picks the new value unless it is null, and falls back to the stored column
        // then.
        updates += column.on_update == RowColumn::OnUpdate::unless_null
                       ? quoted + " = COALESCE(%s, " + quoted + ")"
                       : quoted + " = %s";
        update_values.push_back(column.value);
    }
    // Parameters are matched by position, so the update values follow all insert values, in the
    // order of their clauses. A LAN row has 12 insert values and 11 update values, as its name is
    // kept.
    for (auto& value : update_values) values.push_back(std::move(value));
    SQLClient client;
    auto block = client.get_connection_and_cursor();
    block.cursor().execute("INSERT INTO `network_interfaces` (" + names + ") VALUES (" + marks +
                               ") ON DUPLICATE KEY UPDATE " + updates,
                           values);
    // MySQL counts an inserted row as 1 and an updated one as 2 here, so the result is no plain
    // count of rows.
    return block.cursor().rowcount();
}

// Since the name is kept, a row matched by its id retains its stored name even when the record
// carries another one.
long long upsert_lan_row(const LanRow& row, RowColumn::OnUpdate addresses) {
    return upsert_interface_row({{"id", row.id},
                                 {"name", row.name, RowColumn::OnUpdate::kept},
                                 {"version", row.version},
                                 {"type", row.type},
                                 {"static", row.static_text},
                                 {"mac", row.mac},
                                 {"ip", row.ip, addresses},
                                 {"network", row.network, addresses},
                                 {"gateway", row.gateway, addresses},
                                 {"group", row.group, addresses},
                                 {"data", row.data},
                                 {"netmask", row.netmask, addresses}});
}

json description_member(const json& map, const char* key, const json& fallback) {
    if (!map.is_object()) return fallback;
    const auto found = map.find(key);
    return found == map.end() ? fallback : *found;
}

json loggable_description(const json& interface_info) {
    json shown = interface_info;
    // Works on a copy, so the caller's description keeps its encoded `data`. Decoding comes before
    // masking because members inside a JSON text cannot be found by key; a text that does not
    // parse is shown as it was.
    if (shown.is_object() && shown.contains("data") && shown["data"].is_string()) {
        try {
            shown["data"] = json::parse(shown["data"].get<std::string>());
        } catch (const json::exception&) {
        }
    }
    return library::helper::logger::masked(shown);
}

long long delete_request_id(const json& id, const char* refusal) {
    // Only integers and texts holding one are ids ("12abc" is none); maps,
    // lists, fractions and flags never reach a statement.
    const auto number = checks::loose_integer(id);
    if (!platform::json_text::truthy(id) || !number)
        throw library::helper::errors::ErrorText("m_network012", refusal);
    return *number;
}

library::helper::errors::ErrorText no_such_interface(long long id) {
    return library::helper::errors::ErrorText("m_network010",
                                              filled("%s does not exist", {std::to_string(id)}));
}

bool is_text(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

std::string text_of(const json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

json column(const json& row, const char* key) {
    const auto found = row.find(key);
    return found == row.end() ? json(nullptr) : *found;
}

// The fallback covers a missing key only: a key that is present with null gives null.
json field(const json& record, const char* key, const json& fallback) {
    const auto found = record.find(key);
    return found == record.end() ? fallback : *found;
}

std::optional<std::string> checked_word(Log& log, const std::string& name, const std::string& definer) {
    if (platform::ipaddr::is_interface_name(name)) return platform::process::shell_quote(name);
    log.error("Invalid interface name " + platform::json_text::compact(json(name)), definer);
    return std::nullopt;
}

LinkRun ifupdown(Log& log, std::string_view verb, const std::string& name, const std::string& check_definer,
                 std::string_view quiet_when, double timeout) {
    const auto word = checked_word(log, name, check_definer);
    // An unfit name gives done = false with an empty error, which tells the caller that no command
    // ran.
    if (!word) return {};
    const auto run =
        library::helper::helper::Helper::run_process((verb == "up" ? "ifup " : "ifdown ") + *word, timeout);
    if (run.successful) return {true, {}};
    LinkRun failed{false, run.error.value_or("")};
    // The emptiness test is needed because an empty text is found at position 0 of every string,
    // which would silence each failure. A silenced error is still returned to the caller.
    if (quiet_when.empty() || failed.error.find(quiet_when) == std::string::npos)
        log.error(failed.error, name + "." + std::string(verb));
    return failed;
}

bool regenerate_lan_configuration() {
    configure_interfaces();
    const auto [dhcp_config, dns_config] = prepare_dhcp_dns_config();
    bool programmed = false;
    // The outcome arrives through the pointer and is only returned at the end, so a DHCP server
    // that was not programmed does not hold back DNS and ARP.
    configure_dhcp(dhcp_config, nullptr, &programmed);
    configure_dns(dns_config);
    configure_arp();
    return programmed;
}

std::string filled(std::string text, const std::vector<std::string>& values) {
    std::size_t from = 0;
    for (const auto& value : values) {
        const auto at = text.find("%s", from);
        if (at == std::string::npos) break;
        text.replace(at, 2, value);
        // The search goes on behind the inserted value, so a "%s" inside a value is not filled by
        // the next one. Surplus values are ignored, and surplus markers stay in the text.
        from = at + value.size();
    }
    return text;
}

std::string dotted_netmask(const platform::ipaddr::Network& network) {
    namespace ipaddr = platform::ipaddr;
    // Inverting a 128-bit number also sets the bits above an IPv4 address, so the result is cut to
    // 32 bits. For a /26, size_minus_one is 63, and ~63 within 32 bits is 255.255.255.192.
    const ipaddr::uint128 width_mask =
        network.first.version == 4 ? ipaddr::uint128(0xffffffffu) : ~ipaddr::uint128(0);
    return ipaddr::to_string(ipaddr::Address{network.first.version, width_mask & ~network.size_minus_one()});
}

}  // namespace library::network::network::detail
