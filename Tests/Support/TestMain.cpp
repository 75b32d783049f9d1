#include <gtest/gtest.h>

#ifdef HUSHWALL_LSAN_SUPPRESSIONS
// A sanitizer build: the defaults of every test program and of the processes
// it starts again (rule engines, children by role). LeakSanitizer takes the
// suppressions of leaks inside system libraries; undefined behaviour says
// where it was. The environment's *SAN_OPTIONS still win.
extern "C" const char* __lsan_default_options() { return "suppressions=" HUSHWALL_LSAN_SUPPRESSIONS; }
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:halt_on_error=1:suppressions=" HUSHWALL_UBSAN_SUPPRESSIONS;
}
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
