/* A library with one function and no static state: the load-cost baseline. */
int mervo_load_baseline(void) { return 0; }
