#pragma once
// GoogleTest fixtures for tests that use the sandbox's servers: Redis on 6379
// and 6378, MariaDB with the project's schema. Each test starts from empty
// Redis databases, empty tables and the original /etc/vesk/mysql.ini.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace vesk::testing {

inline constexpr int kRedisPort = 6379;
inline constexpr int kSecondRedisPort = 6378;

void flush_redis(int port = kRedisPort);
// Stops the sandbox's Redis server on `port` (it no longer answers when this
// returns), or starts it again as the test servers start it; false when that
// did not happen.
bool stop_redis_server(int port);
bool start_redis_server(int port);
// Runs one Redis command (arguments as given, no quoting) and returns the
// reply as text: nil as "(nil)", errors as "(error) <text>", arrays joined by "\n".
std::string redis(const std::vector<std::string>& args, int port = kRedisPort, int db = 0);
// The records a stand-in noted in the Redis list `key`, one JSON text an
// entry, parsed, oldest first.
std::vector<nlohmann::ordered_json> redis_records(const std::string& key, int port = kRedisPort, int db = 0);

void restore_mysql_ini();
void empty_tables();
// Runs SQL on the test database as the admin user; returns the rows.
nlohmann::ordered_json mysql(const std::string& sql);

class ServersTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace vesk::testing
