// A module with one export and nothing else.
#ifdef _WIN32
extern "C" __declspec(dllexport) int BlankModule() { return 0; }
#else
extern "C" __attribute__((visibility("default"))) int BlankModule() { return 0; }
#endif
