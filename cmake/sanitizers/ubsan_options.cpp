// UndefinedBehaviorSanitizer reports and goes on by default, so a test that meets undefined
// behaviour would still pass. In the sanitizer builds the first report ends the program, with
// the stack that led to it.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
