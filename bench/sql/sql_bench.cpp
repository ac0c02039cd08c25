// Pooled SQL round trips per second through the system's SQL client, beside
// the same statements on one bare libmariadb connection.

#include <benchmark/benchmark.h>
#include <mysql.h>

#include <stdexcept>

#include "library/database/sqllink.hpp"
#include "platform/ini.hpp"

namespace {

using library::database::sqllink::SQLClient;

void SelectOne(benchmark::State& state) {
    for (auto _ : state) {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        block.cursor().execute("SELECT 1 AS one");
        benchmark::DoNotOptimize(block.cursor().json());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SelectOne)->UseRealTime()->ThreadRange(1, 8);

// One insert and one select by the new id, both with bound parameters.
void InsertThenSelect(benchmark::State& state) {
    for (auto _ : state) {
        SQLClient client;
        auto block = client.get_connection_and_cursor();
        auto& cursor = block.cursor();
        cursor.execute("INSERT INTO vpn (interface_name, ip, network) VALUES (%s, %s, %s)",
                       {"tun0", "10.8.0.1", "10.8.0.0/24"});
        cursor.execute("SELECT * FROM vpn WHERE id = %s", {cursor.lastrowid()});
        benchmark::DoNotOptimize(cursor.json());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(InsertThenSelect)->UseRealTime()->ThreadRange(1, 8);

// The floor: one connection of the bare library, text protocol, no pool.
void BareLibrarySelectOne(benchmark::State& state) {
    const auto settings = SQLClient::_read_db_config("/etc/vesk/mysql.ini");
    MYSQL* connection = mysql_init(nullptr);
    if (!mysql_real_connect(connection, settings.at("host").c_str(), settings.at("user").c_str(),
                            settings.at("password").c_str(), settings.at("database").c_str(),
                            static_cast<unsigned>(std::stoi(settings.at("port"))), nullptr, 0))
        throw std::runtime_error(mysql_error(connection));
    for (auto _ : state) {
        mysql_query(connection, "SELECT 1 AS one");
        MYSQL_RES* result = mysql_store_result(connection);
        benchmark::DoNotOptimize(mysql_fetch_row(result));
        mysql_free_result(result);
    }
    mysql_close(connection);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareLibrarySelectOne)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
