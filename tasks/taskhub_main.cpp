#include "tasks/taskhub.hpp"

int main(int argc, char** argv) { return tasks::taskhub::main(argc, argv); }
