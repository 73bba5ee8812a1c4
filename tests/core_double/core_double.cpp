// placeholder; replaced by the test Core double
int main() { return 0; }
