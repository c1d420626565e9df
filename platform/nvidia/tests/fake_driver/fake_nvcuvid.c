/* A stand-in for the NVDEC library in tests: present, with one function only. */
int cuvidGetDecoderCaps(void* caps) { (void)caps; return 0; }
