// R keeps its heap until the process ends and never frees it, so leak
// reports at exit say nothing about this library: leak checking is off.
// Memory growth is checked by the leak test instead.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
