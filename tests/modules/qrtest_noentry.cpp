// A plug-in without the entry point its name calls for, for the loader's
// tests.
extern "C" int qrtest_noentry_start() { return 1; }
