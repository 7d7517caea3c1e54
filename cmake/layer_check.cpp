// The program of the layer link checks (CMakeLists.txt): it does nothing; linking the whole
// of a layer's library with it is the check.
int main() {
  return 0;
}
