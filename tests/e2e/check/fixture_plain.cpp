// A shared library that is no authorization-data module (no table): the
// Kerberos library loads it from its plug-in directory and passes over it.
extern "C" __attribute__((visibility("default"))) int qrl_fixture_plain() {
  return 0;
}
