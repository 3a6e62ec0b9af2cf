/*
 * Entry point: passes argc and argv to pd::cmd::Execute and returns its exit code.
 */
#include "cmd/root.h"

int main(int argc, char** argv) { return pd::cmd::Execute(argc, argv); }
