// LeakSanitizer looks for leaks when the process ends. A library unloaded before then takes with
// it the data that still pointed at its blocks, and the names of its frames: its blocks then look
// lost and cannot be told apart from ours (Mesa's software GL driver, unloaded when the GL display
// closes, is one). In the address-sanitizer builds no library is unloaded: what a library still
// holds stays reachable, and a block really lost in one is reported with the library's name.
// Loading again is unaffected: a library still loaded is simply handed out again.
extern "C" int dlclose(void*) { return 0; }
