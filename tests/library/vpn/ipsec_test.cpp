// Control of the IKE daemon: the exact commands each operation runs and what
// it answers, against a scripted `ipsec` and a recording `systemctl`.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "library/vpn/ipsec.hpp"
#include "platform/process.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/sandbox.hpp"
#include "tests/support/shim.hpp"

namespace {

using library::vpn::ipsec::IPsec;
using json = nlohmann::ordered_json;
using vesk::testing::Shim;

// These texts have the form in which the shim reports a call: the program's name and its arguments
// joined by blanks. They are compared as whole lines, so an added or missing option fails the
// test.
constexpr const char* kActive = "systemctl is-active --quiet strongswan-starter";
constexpr const char* kStart = "systemctl start strongswan-starter";
constexpr const char* kRestart = "systemctl restart strongswan-starter";
constexpr const char* kUpdate = "ipsec update";
constexpr const char* kReread = "ipsec rereadall";

enum class Op { is_running, start, stop, restart, sync };

// One row of the table: the exit statuses scripted for the two programs, then the operation's
// expected result and the commands in the order they must appear. The id is JSON because callers
// may give a number or a text.
struct Case {
    const char* what;
    Op op;
    json id;
    int active_rc;  // exit status of the status check
    int ipsec_rc;   // of every `ipsec` call except those below
    int update_rc;
    int systemctl_rc;  // of start and restart
    bool result;
    std::vector<std::string> commands;
};

// Maps the table's value to the member call. `is_running` is static and asks about the daemon as a
// whole, so the tunnel object plays no part in it.
bool run(IPsec& tunnel, Op op) {
    switch (op) {
        case Op::is_running: return IPsec::is_running();
        case Op::start: return tunnel.start();
        case Op::stop: return tunnel.stop();
        case Op::restart: return tunnel.restart();
        case Op::sync: return tunnel.sync();
    }
    return false;
}

TEST(IPsecControl, CommandsAndResultsOfEveryOperation) {
    // If this id went through a shell unquoted, the `;` would end the ipsec command and the rest
    // would create the file looked for below.
    const std::string hostile = "tun 7; touch /tmp/ipsec-owned";
    // After the id come the statuses for the check, other ipsec calls, update and systemctl. With
    // 0, 0, 1, 0 the daemon is running and update fails, so sync answers false and never reaches
    // rereadall. A start on a running daemon is one status check followed by the whole sync
    // sequence, which is why the check appears twice there.
    const Case cases[] = {
        {"is_running, active", Op::is_running, 7, 0, 0, 0, 0, true, {kActive}},
        {"is_running, inactive", Op::is_running, 7, 3, 0, 0, 0, false, {kActive}},
        {"start, running: synced, nothing started", Op::start, 7, 0, 0, 0, 0, true, {kActive, kActive, kUpdate, kReread}},
        {"start, running, update fails: no rereadall", Op::start, 7, 0, 0, 1, 0, false, {kActive, kActive, kUpdate}},
        {"start, running, rereadall fails", Op::start, 7, 0, 1, 0, 0, false, {kActive, kActive, kUpdate, kReread}},
        {"start, stopped: started, not synced", Op::start, 7, 3, 0, 0, 0, true, {kActive, kStart}},
        {"start, stopped, start fails", Op::start, 7, 3, 0, 0, 1, false, {kActive, kStart}},
        {"stop, running", Op::stop, 7, 0, 0, 0, 0, true, {kActive, "ipsec stroke down-nb 7"}},
        {"stop, running, stroke fails", Op::stop, "12", 0, 1, 0, 0, false, {kActive, "ipsec stroke down-nb 12"}},
        {"stop, daemon down: no command", Op::stop, 7, 3, 0, 0, 0, true, {kActive}},
        {"stop, an id with blanks and ';' is one word", Op::stop, hostile, 0, 0, 0, 0, true,
         {kActive, "ipsec stroke down-nb " + hostile}},
        {"restart", Op::restart, 7, 0, 0, 0, 0, true, {kRestart}},
        {"restart fails", Op::restart, 7, 3, 0, 0, 1, false, {kRestart}},
        {"sync, running", Op::sync, 7, 0, 0, 0, 0, true, {kActive, kUpdate, kReread}},
        {"sync, running, update fails", Op::sync, 7, 0, 0, 1, 0, false, {kActive, kUpdate}},
        {"sync, stopped: restarted", Op::sync, 7, 3, 0, 0, 0, true, {kActive, kRestart}},
        {"sync, stopped, restart fails", Op::sync, 7, 3, 0, 0, 1, false, {kActive, kRestart}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shim shim;
        shim.on_path({"systemctl", "ipsec"});
        // The exact patterns must win over `*`: with active_rc 3 and systemctl_rc 0 the check has
        // to answer 3 and the start 0.
        shim.answer("systemctl", "is-active --quiet strongswan-starter", c.active_rc);
        shim.answer("systemctl", "*", c.systemctl_rc);
        shim.answer("ipsec", "update", c.update_rc);
        shim.answer("ipsec", "*", c.ipsec_rc);

        IPsec tunnel(c.id);
        EXPECT_EQ(run(tunnel, c.op), c.result);
        EXPECT_EQ(shim.lines(), c.commands);
        // The joined line looks the same whether the id was passed as one argument or split at its
        // blanks, so this row also compares the separate arguments.
        if (c.id == hostile) {
            const auto calls = shim.calls("ipsec");
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].args, (std::vector<std::string>{"stroke", "down-nb", hostile}));
            EXPECT_FALSE(std::filesystem::exists("/tmp/ipsec-owned"));
        }
    }
}

TEST(IPsecControl, TheIdIsKeptAsGiven) {
    // The JSON type is kept, so number 7 and text "7" stay different ids, while `connection_name`
    // turns both into the same plain text without quotes.
    EXPECT_EQ(IPsec(7).id, 7);
    EXPECT_EQ(IPsec("7").id, "7");
    EXPECT_EQ(IPsec(7).connection_name(), "7");
    EXPECT_EQ(IPsec("gre 7").connection_name(), "gre 7");
}

// Without a shell no command runs at all: start turns that into false, the
// other operations pass the failure on.
TEST(IPsecControl, StartIsFalseWhenNoCommandCanRun) {
    // /bin/sh is covered inside a child process, so the tests after this one still have their
    // shell. The findings come back as one string.
    const std::string answer = vesk::testing::run_in_child([] {
        const std::filesystem::path blocker = "/tmp/ipsec-test-no-shell";
        // The file gets no execute bit, and without one even root cannot execute it, so starting
        // the shell fails.
        vesk::testing::write_file(blocker, "not a program\n");
        ::chmod(blocker.c_str(), 0644);
        vesk::testing::bind_privately_over(blocker, "/bin/sh");
        IPsec tunnel(7);
        std::string seen = tunnel.start() ? "start true" : "start false";
        try {
            tunnel.sync();
            seen += ", sync returned";
        } catch (const platform::process::SpawnError&) {
            seen += ", sync raised";
        }
        return seen;
    });
    EXPECT_EQ(answer, "start false, sync raised");
}

}  // namespace
