#include <easylogging++.h>

INITIALIZE_EASYLOGGINGPP

#ifndef DORVALE_NO_ENTRY
int main() { return 0; }
#endif
