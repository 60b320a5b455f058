/* A library with nothing in it, loaded and unloaded by stacks_beside_loader. */
int stacks_beside_loader_plugin(void) { return 1; }
