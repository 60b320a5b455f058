// A shared library that ends the monitoring session when it is unloaded, as a
// library wrapping a program's CUDA work might.
#include "mervo/mervo.h"

__attribute__((destructor)) static void EndSessionOnUnload() { mervo::shutdown(); }
