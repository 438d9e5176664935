// The program each server library is linked into whole, with only the libraries below
// it: it is never run, it exists so that the linker rejects a call into a layer above.
int main() { return 0; }
