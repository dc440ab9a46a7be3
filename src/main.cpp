#include "app.h"

int main() { return parlowick::run(); }
