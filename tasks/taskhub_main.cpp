/*
 * Calls answer_unknown_tasks, then returns the hub command line's exit code.
 */
#include "library/helper/communication.hpp"
#include "tasks/taskhub.hpp"

int main(int argc, char** argv) {
    library::helper::communication::answer_unknown_tasks();
    return tasks::taskhub::main(argc, argv);
}
