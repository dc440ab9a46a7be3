// The executable: all of the app lives in the core library; main only calls run().

#include "app.h"

int main() { return parlowick::run(); }
