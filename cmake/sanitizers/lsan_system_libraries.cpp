// Leaks inside system libraries that the process has no handle to free, read by LeakSanitizer
// in the address-sanitizer builds of every program and test. Each line names the narrowest frame
// every such report passes through that owns none of our objects.
extern "C" const char* __lsan_default_suppressions() {
  return
      // libx265 keeps some of its frame encoders' buffers after x265_encoder_close.
      "leak:libx265.so\n"
      // Chromium inside Qt WebEngine leaves objects of its own threads and pages at exit. A page
      // or profile we leaked is still reported: its allocation is in our frames.
      "leak:libQt6WebEngineCore.so\n"
      // Fontconfig keeps the pattern cache Chromium's font look-ups filled until exit.
      "leak:libfontconfig.so\n"
      // With no session bus, GIO's connection attempt under a libsecret clear leaves a few bytes
      // behind; the call hands back only a flag, so nothing of ours is allocated beneath it. GLib
      // is built without frame pointers: the tests that meet this unwind fully.
      "leak:secret_service_clear_sync\n";
}
