/*
 * Runs the application; the process exits with 0 once run() returns.
 */
#include "app/run.hpp"

int main() { qelto_tools_lib::run(); }
