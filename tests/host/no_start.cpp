// A module that loads fine but has no Start: the host must refuse it.
#if defined(_WIN32)
extern "C" __declspec(dllexport) int __stdcall NotStart() { return 0; }
#else
extern "C" __attribute__((visibility("default"))) int NotStart() { return 0; }
#endif
