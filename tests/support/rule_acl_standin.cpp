// A stand-in of the proxy's rule ACL helper, built as
// <build>/tests/support-bin/zelto-squid-external-rule-acl (never installed).
//
//   zelto-squid-external-rule-acl [RECORD_FILE] [ANY WORDS...]
//
// RECORD_FILE (first argument; else the environment variable
// VESK_ACL_STANDIN_RECORD; else no record) gets one line appended per event,
// each written with one write(2) in O_APPEND mode:
//   "ready <pid>"   once the signal handlers are in place (wait for it before
//                   signalling the process);
//   "USR2 <pid>"    for each SIGUSR2 received;
//   "USR1 <pid>"    for each SIGUSR1 received (the same program started
//                   under the SSL-exemption helper's name records that one);
//   "TERM <pid>"    on SIGTERM, after which the program exits with status 0.
// Further arguments are ignored, so tests can tell copies apart by their
// command lines. Standard input is not read.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t usr1 = 0;
volatile sig_atomic_t usr2 = 0;
volatile sig_atomic_t term = 0;

void on_signal(int number) {
    if (number == SIGUSR1) usr1 = usr1 + 1;
    if (number == SIGUSR2) usr2 = usr2 + 1;
    if (number == SIGTERM) term = 1;
}

void record(const char* file, const std::string& event) {
    if (file == nullptr || *file == '\0') return;
    const int fd = ::open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string line = event + " " + std::to_string(::getpid()) + "\n";
    [[maybe_unused]] const auto written = ::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
    const char* file = argc > 1 ? argv[1] : std::getenv("VESK_ACL_STANDIN_RECORD");

    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGUSR1);
    sigaddset(&handled, SIGUSR2);
    sigaddset(&handled, SIGTERM);
    // Blocked except while waiting, so no signal slips in between the check
    // and the wait.
    sigset_t before;
    sigprocmask(SIG_BLOCK, &handled, &before);
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGUSR1, SIGUSR2, SIGTERM}) sigaction(number, &action, nullptr);

    record(file, "ready");
    sigset_t waiting = before;
    for (int number : {SIGUSR1, SIGUSR2, SIGTERM}) sigdelset(&waiting, number);
    while (true) {
        while (usr1 == 0 && usr2 == 0 && term == 0) sigsuspend(&waiting);
        // Signals are blocked here: the counters change only in sigsuspend.
        while (usr1 > 0) {
            usr1 = usr1 - 1;
            record(file, "USR1");
        }
        while (usr2 > 0) {
            usr2 = usr2 - 1;
            record(file, "USR2");
        }
        if (term != 0) {
            record(file, "TERM");
            return 0;
        }
    }
}
