// The logger's storage, which each program's main.cpp holds, for the tests that run the steps.
#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP
