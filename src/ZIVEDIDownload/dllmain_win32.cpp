// The library's entry routine does no work: loading only runs the static initialisers.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
  (void)module, (void)reason, (void)reserved;
  return 1;
}
