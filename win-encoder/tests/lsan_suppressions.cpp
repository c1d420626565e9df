// libx265 keeps some of its frame encoders' buffers after x265_encoder_close; none of our frames
// are on those stacks. Read by LeakSanitizer in the sanitizer builds, unused otherwise.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
